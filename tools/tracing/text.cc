/*
 * Decodes percent-escapes into valid UTF-8 and encodes bytes that the caller's `keep` rejects.
 */
#include "tools/tracing/text.h"

#include "tools/text/text.h"

#include <cctype>

namespace tools::tracing {
std::optional<std::string> PercentDecode(std::string_view text) {
  std::optional<std::string> decoded = text::PercentDecode(text);
  if (!decoded) return std::nullopt;
  return text::ToValidUtf8(*decoded);
}

std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char)) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // '%' is escaped whatever `keep` says, or decoding would take it for the start of an escape.
    // Other rejected bytes go singly: 0xC3 becomes "%C3".
    if (b != '%' && keep(b)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 0xF]);
    }
  }
  return out;
}

}  // namespace tools::tracing
