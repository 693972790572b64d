// A module's labels: text keys with text values that the module gives at registration and that
// lookups, lists and the Prometheus target list repeat. A module without labels holds a null
// pointer, so labels cost the record of an unlabelled module 8 bytes; a labelled module's
// block is shared, never copied, by the copies of its record that readers take.
//
//   auto labels = app_models::ParseLabels(R"({"team":"billing","tier":"gold"})");
//   if (!labels) return labels.error();   // names the key, the count or the size at fault
//   for (const auto& [key, value] : labels->Entries()) ...   // in key order
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include "tools/errors/errors.h"

namespace discovery::app_models {

// What a registration's labels may hold.
inline constexpr size_t kMaxLabels = 64;
inline constexpr size_t kMaxLabelBytes = 16 * 1024;  // keys and values together

class Labels {
 public:
  using Entry = std::pair<std::string, std::string>;

  Labels() = default;
  // Entries in key order with unique keys (as ParseLabels gives them); none: no labels.
  explicit Labels(std::vector<Entry> entries);

  bool Empty() const { return block_ == nullptr; }
  std::span<const Entry> Entries() const;

  // Equal labels, wherever they are held.
  bool operator==(const Labels& other) const;

 private:
  struct Block : boost::intrusive_ref_counter<Block, boost::thread_safe_counter> {
    std::vector<Entry> entries;
  };
  boost::intrusive_ptr<const Block> block_;
};

// Whether `key` may name a label: [a-zA-Z_][a-zA-Z0-9_]*.
bool ValidLabelKey(std::string_view key);

// The labels of a JSON document that must be an object of texts with valid keys, at most
// kMaxLabels of them and kMaxLabelBytes of keys and values; "null" and "{}" are no labels. The
// error's text says what is wrong, for the client.
tools::Result<Labels> ParseLabels(std::string_view json);

}  // namespace discovery::app_models
