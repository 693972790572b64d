/*
 * Turns an Accept-Language header into tags ordered by preference and reduces a tag to its
 * language part. The parser cuts the header at commas, checks each tag's form and reads its
 * weight. The first bad entry fails the whole header, so a caller gets a full list or an error.
 */
#include "tools/rest/rest_service/accept_language.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "tools/text/text.h"

namespace tools::rest_service {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return IsAlpha(c) || (c >= '0' && c <= '9'); }

// Subtags of 1 to 8 letters or digits joined by "-" (or "_"); the first one, the language, of
// 2 to 8 letters, or a single "x" or "i" that opens a private or legacy tag.
bool WellFormedTag(std::string_view tag) {
  bool first = true;
  while (true) {
    // Without a separator the find gives npos, which min turns into the tag's size. "en-GB" yields
    // "en" (end 2), then "GB" (end equals size).
    size_t end = std::min(tag.find_first_of("-_"), tag.size());
    std::string_view subtag = tag.substr(0, end);
    if (subtag.empty() || subtag.size() > 8 ||
        !std::all_of(subtag.begin(), subtag.end(), first ? IsAlpha : IsAlnum)) {
      return false;
    }
    if (first && subtag.size() == 1 && subtag != "x" && subtag != "X" && subtag != "i" &&
        subtag != "I") {
      return false;
    }
    first = false;
    // A trailing separator does not end here: "en-" leaves an empty subtag, refused on the next
    // pass.
    if (end == tag.size()) return true;
    tag.remove_prefix(end + 1);
  }
}

Error SyntaxError(std::string_view entry) {
  return errors::New(fmt::format("language: tag is not well-formed: \"{}\"", entry));
}

}  // namespace

Result<std::vector<WeightedLanguage>> ParseAcceptLanguage(std::string_view header) {
  std::vector<WeightedLanguage> out;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view entry = text::TrimOws(header.substr(0, comma));
    // The npos case needs its own branch: npos + 1 wraps to 0, and the loop would read the same
    // header forever.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (entry.empty()) continue;
    size_t semicolon = entry.find(';');
    std::string_view tag = text::TrimOws(entry.substr(0, semicolon));
    if (tag != "*" && !WellFormedTag(tag)) return Fail(SyntaxError(tag));
    double weight = 1;
    if (semicolon != std::string_view::npos) {
      std::string_view w = text::TrimOws(entry.substr(semicolon + 1));
      bool ok = !w.empty() && w.front() == 'q';
      if (ok) w = text::TrimOws(w.substr(1));
      ok = ok && !w.empty() && w.front() == '=';
      if (ok) w = text::TrimOws(w.substr(1));
      const char* end = w.data() + w.size();
      if (ok) {
        auto [ptr, ec] = std::from_chars(w.data(), end, weight);
        // The number must fill the rest of the entry, so "q=0.8x" fails.
        ok = !w.empty() && ec == std::errc() && ptr == end;
      }
      if (!ok) return Fail(errors::New(fmt::format("language: invalid weight in \"{}\"", entry)));
      if (weight <= 0) continue;
    }
    out.push_back({std::string(tag), weight});
  }
  // Stability keeps header order among equal weights: "en;q=0.8, da, fr;q=0.8" gives da, en, fr.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.weight > b.weight; });
  return out;
}

std::string BaseLanguage(std::string_view tag) {
  if (tag == "*") return "";
  return text::AsciiLower(tag.substr(0, tag.find_first_of("-_")));
}

}  // namespace tools::rest_service
