/*
 * Turns a registration's JSON text into a shared, read-only block of labels, or into an error text
 * for the client that names the first rule broken. ParseLabels checks the form, the count, each
 * key and value and lastly the total size, then moves the entries into a Labels. That allocates a
 * block only when there are entries, so a null pointer stands for no labels.
 */
#include "src/app_models/labels.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/json/json.h"

namespace discovery::app_models {
namespace {

tools::Error LabelsError(std::string_view what) {
  return tools::errors::New(fmt::format("\"labels\": {}", what));
}

// A key as JSON text, quotes included, for a message.
std::string QuotedLabelKey(std::string_view key) {
  std::string out;
  tools::json::AppendString(out, key);
  return out;
}

}  // namespace

// The record of every module holds one: a module without labels pays for a pointer only.
static_assert(sizeof(Labels) == sizeof(void*));

Labels::Labels(std::vector<Entry> entries) {
  if (entries.empty()) return;
  // The block is filled through a pointer to non-const and then moved into the pointer to const,
  // so holders that share it can only read it.
  auto block = boost::intrusive_ptr<Block>(new Block);
  block->entries = std::move(entries);
  block_ = std::move(block);
}

std::span<const Labels::Entry> Labels::Entries() const {
  if (!block_) return {};
  return block_->entries;
}

bool Labels::operator==(const Labels& other) const {
  // One shared block, or two null pointers, settles equality without reading any text. Otherwise
  // the entries are compared in sequence, which relies on both sides being in key order.
  if (block_ == other.block_) return true;
  return std::ranges::equal(Entries(), other.Entries());
}

bool ValidLabelKey(std::string_view key) {
  // Plain ASCII ranges do not depend on the locale, and they refuse the bytes of a letter such as
  // "é".
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (key.empty() || !letter(key.front())) return false;
  return std::all_of(key.begin() + 1, key.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

tools::Result<Labels> ParseLabels(std::string_view json) {
  auto parsed = tools::json::Parse(json);
  if (!parsed) return tools::Fail(LabelsError("not a JSON document"));
  const nlohmann::json& doc = *parsed;
  if (doc.is_null()) return Labels();
  if (!doc.is_object()) {
    return tools::Fail(LabelsError(fmt::format("expected an object, got {}", doc.type_name())));
  }
  if (doc.size() > kMaxLabels) {
    return tools::Fail(
        LabelsError(fmt::format("{} labels, at most {} are allowed", doc.size(), kMaxLabels)));
  }
  std::vector<Labels::Entry> entries;
  entries.reserve(doc.size());
  size_t bytes = 0;
  // nlohmann's objects iterate in key order, which the entries keep.
  for (const auto& [key, value] : doc.items()) {
    if (!ValidLabelKey(key)) {
      return tools::Fail(LabelsError(
          fmt::format("key {} does not match [a-zA-Z_][a-zA-Z0-9_]*", QuotedLabelKey(key))));
    }
    if (!value.is_string()) {
      return tools::Fail(LabelsError(
          fmt::format("the value of {} is {}, not text", QuotedLabelKey(key), value.type_name())));
    }
    const auto& text = value.get_ref<const std::string&>();
    // Sizes are those of the decoded text, without JSON quotes or escapes: key "a" with 16383
    // bytes of value counts 16384 and still passes.
    bytes += key.size() + text.size();
    entries.emplace_back(key, text);
  }
  if (bytes > kMaxLabelBytes) {
    return tools::Fail(LabelsError(
        fmt::format("{} bytes of keys and values, at most {} are allowed", bytes, kMaxLabelBytes)));
  }
  return Labels(std::move(entries));
}

}  // namespace discovery::app_models
