// W3C Baggage: application key/value pairs that travel with a request in the "baggage" header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/context/context.h"

namespace tools::tracing {

struct BaggageProperty {
  std::string key;
  std::optional<std::string> value;  // as written in the header (not decoded)

  friend bool operator==(const BaggageProperty&, const BaggageProperty&) = default;
};

struct BaggageMember {
  std::string key;
  std::string value;  // percent-decoded
  std::vector<BaggageProperty> properties;

  friend bool operator==(const BaggageMember&, const BaggageMember&) = default;
};

// Members in header order; a key appears once (a later member replaces an earlier one).
class Baggage {
 public:
  const std::vector<BaggageMember>& members() const { return members_; }
  bool empty() const { return members_.empty(); }
  const BaggageMember* Find(std::string_view key) const;
  void Set(BaggageMember member);
  void Remove(std::string_view key);

  friend bool operator==(const Baggage&, const Baggage&) = default;

 private:
  friend std::optional<Baggage> ParseBaggage(std::string_view header);

  std::vector<BaggageMember> members_;
};

// The largest "baggage" text that is read or sent, and the most members read from one header:
// members that do not fit are dropped.
inline constexpr size_t kMaxBaggageBytes = 8192;
inline constexpr size_t kMaxBaggageMembers = 180;

// Parses a "baggage" header value. Only the members that end within its first kMaxBaggageBytes
// bytes, and at most kMaxBaggageMembers of them, are read; the rest of the header is not looked
// at, so the work is bounded however long the header is. Nullopt when a member read breaks the
// grammar (key token, "=", value of baggage octets with valid percent escapes, ";"-separated
// properties).
std::optional<Baggage> ParseBaggage(std::string_view header);
// The header value: members with percent-encoded values, properties as they came; members that
// would take the text past kMaxBaggageBytes are left out.
std::string FormatBaggage(const Baggage& baggage);

inline constexpr std::string_view kBaggageKey = "tools.tracing.baggage";

Context ContextWithBaggage(const Context& parent, Baggage baggage);
// The context's baggage; empty when it has none.
Baggage BaggageFromContext(const Context& ctx);

}  // namespace tools::tracing
