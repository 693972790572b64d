/*
 * Turns a "baggage" header into an ordered list of members and back, and carries that list in a
 * Context. Parsing first cuts the header to its limits, then splits it at commas and hands each
 * piece to ParseMember; one malformed piece among those read fails the whole header. Formatting
 * goes through FormatMember, with ForEachFitting deciding which members fit. Member values are
 * decoded on the way in and encoded on the way out, while property values pass through unchanged.
 */
#include "tools/tracing/baggage.h"

#include <algorithm>
#include <unordered_map>

#include "tools/tracing/text.h"

namespace tools::tracing {
namespace {

// Printable ASCII except space, '"', ',', ';' and '\'.
bool IsBaggageOctet(unsigned char c) {
  return c >= 0x21 && c <= 0x7E && c != '"' && c != ',' && c != ';' && c != '\\';
}

bool IsValue(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return IsBaggageOctet(static_cast<unsigned char>(c)); });
}

// Returns at least one part, even for empty text, so ParseMember may read parts[0] unchecked.
// Empty parts are kept: "a;;b" gives "a", "" and "b". The parts are views and live only as long as
// the text behind `s`.
std::vector<std::string_view> Split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

std::optional<BaggageMember> ParseMember(std::string_view text) {
  std::vector<std::string_view> parts = Split(text, ';');
  size_t eq = parts[0].find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = TrimOws(parts[0].substr(0, eq));
  std::string_view raw_value = TrimOws(parts[0].substr(eq + 1));
  // The octet check has to see the raw text: decoding can yield characters it refuses, such as the
  // space from "%20".
  if (!text::IsToken(key) || !IsValue(raw_value)) return std::nullopt;
  auto value = PercentDecode(raw_value);
  if (!value) return std::nullopt;
  BaggageMember member{.key = std::string(key), .value = std::move(*value)};
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view property = TrimOws(parts[i]);
    size_t peq = property.find('=');
    if (peq == std::string_view::npos) {
      // A property without "=" keeps a nullopt value, which tells FormatMember to write no "=", so
      // "p" and "p=" stay distinct.
      if (!text::IsToken(property)) return std::nullopt;
      member.properties.push_back({.key = std::string(property)});
      continue;
    }
    std::string_view pkey = TrimOws(property.substr(0, peq));
    std::string_view pvalue = TrimOws(property.substr(peq + 1));
    if (!text::IsToken(pkey) || !IsValue(pvalue)) return std::nullopt;
    member.properties.push_back({.key = std::string(pkey), .value = std::string(pvalue)});
  }
  return member;
}

std::string FormatMember(const BaggageMember& member) {
  std::string out = member.key;
  out += '=';
  out += PercentEncode(member.value, IsBaggageOctet);
  for (const auto& property : member.properties) {
    out += ';';
    out += property.key;
    if (property.value) {
      out += '=';
      out += *property.value;
    }
  }
  return out;
}

// Calls `use` with each member and its formatted text, leaving out members that would take the
// comma-joined text past kMaxBaggageBytes.
template <typename Use>
void ForEachFitting(const Baggage& baggage, Use use) {
  // `size` is the length of the joined text so far, counting a comma before each member but the
  // first. A member that does not fit is skipped without ending the loop: at 8000 bytes a 300-byte
  // member is passed over (8301 > 8192), yet a 100-byte one after it still goes in (8101).
  size_t size = 0;
  bool first = true;
  for (const auto& member : baggage.members()) {
    std::string text = FormatMember(member);
    size_t added = text.size() + (first ? 0 : 1);
    if (size + added > kMaxBaggageBytes) continue;
    size += added;
    first = false;
    use(member, std::move(text));
  }
}

}  // namespace

// The pointer leads into members_, so a later Set or Remove can leave it dangling.
const BaggageMember* Baggage::Find(std::string_view key) const {
  auto it = std::find_if(members_.begin(), members_.end(),
                         [&](const BaggageMember& m) { return m.key == key; });
  return it == members_.end() ? nullptr : &*it;
}

void Baggage::Set(BaggageMember member) {
  auto it = std::find_if(members_.begin(), members_.end(),
                         [&](const BaggageMember& m) { return m.key == member.key; });
  if (it != members_.end()) {
    *it = std::move(member);
  } else {
    members_.push_back(std::move(member));
  }
}

void Baggage::Remove(std::string_view key) {
  std::erase_if(members_, [&](const BaggageMember& m) { return m.key == key; });
}

std::optional<Baggage> ParseBaggage(std::string_view header) {
  // The limits come first: a member cut by the byte limit is dropped whole, and nothing past the
  // limits is parsed or compared.
  if (header.size() > kMaxBaggageBytes) {
    // The search includes index kMaxBaggageBytes itself, because a comma there means that the
    // member before it ends exactly at the limit. With no comma up to there even the first member
    // is too long, and the result is empty baggage rather than a failure.
    size_t cut = header.rfind(',', kMaxBaggageBytes);
    if (cut == std::string_view::npos) return Baggage();
    header = header.substr(0, cut);
  }
  Baggage parsed;
  std::unordered_map<std::string, size_t> position;  // of each key in parsed.members_
  size_t start = 0;
  for (size_t read = 0; read < kMaxBaggageMembers; ++read) {
    // For the last member find gives npos, which min turns into the end of the header. An empty
    // piece, as from an empty header, has no "=" and so gives nullopt.
    size_t end = std::min(header.find(',', start), header.size());
    auto member = ParseMember(TrimOws(header.substr(start, end - start)));
    if (!member) return std::nullopt;
    // A repeated key replaces the earlier member in its place.
    auto [at, added] = position.try_emplace(member->key, parsed.members_.size());
    if (added) {
      parsed.members_.push_back(std::move(*member));
    } else {
      parsed.members_[at->second] = std::move(*member);
    }
    if (end == header.size()) break;
    start = end + 1;
  }
  return parsed;
}

std::string FormatBaggage(const Baggage& baggage) {
  std::string out;
  ForEachFitting(baggage, [&](const BaggageMember&, std::string text) {
    if (!out.empty()) out += ',';
    out += text;
  });
  return out;
}

Context ContextWithBaggage(const Context& parent, Baggage baggage) {
  return context::WithValue(parent, std::string(kBaggageKey), std::move(baggage));
}

Baggage BaggageFromContext(const Context& ctx) {
  if (const auto* baggage = ctx.ValueAs<Baggage>(kBaggageKey)) return *baggage;
  return {};
}

}  // namespace tools::tracing
