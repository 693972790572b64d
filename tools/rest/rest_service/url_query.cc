/*
 * Decodes form-encoded queries. ParseQuery cuts the raw text at "&" and "=" before QueryUnescape
 * decodes each half, so an escaped %26 or %3D stays part of its key or value.
 */
#include "tools/rest/rest_service/url_query.h"

#include <fmt/format.h>

#include "tools/text/text.h"

namespace tools::rest_service {

Result<std::string> QueryUnescape(std::string_view text) {
  if (auto decoded = text::PercentDecode(text, {.plus_as_space = true})) return *decoded;
  // Name the first broken escape.
  size_t i = 0;
  while ((i = text.find('%', i)) != std::string_view::npos) {
    // Needs two more characters after the "%", so an escape cut off by the end of the text counts
    // as broken.
    bool ok =
        i + 2 < text.size() && text::HexDigit(text[i + 1]) >= 0 && text::HexDigit(text[i + 2]) >= 0;
    if (!ok) break;
    i += 3;
  }
  return Fail(errors::New(fmt::format("invalid URL escape \"{}\"",
                                      text.substr(i, std::min<size_t>(3, text.size() - i)))));
}

ParsedQuery ParseQuery(std::string_view raw) {
  ParsedQuery parsed;
  // Later errors are dropped, so parsed.error names the first bad piece while the loop goes on.
  auto note = [&](Error err) {
    if (!parsed.error) parsed.error = std::move(err);
  };
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Checked before decoding, so an escaped %3B is allowed.
    if (piece.find(';') != std::string_view::npos) {
      note(errors::New("invalid semicolon separator in query"));
      continue;
    }
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    // Without "=" eq is npos, and substr then takes the whole piece as the key.
    auto key = QueryUnescape(piece.substr(0, eq));
    if (!key) {
      note(key.error());
      continue;
    }
    auto value = QueryUnescape(eq == std::string_view::npos ? "" : piece.substr(eq + 1));
    if (!value) {
      note(value.error());
      continue;
    }
    parsed.values.emplace_back(std::move(*key), std::move(*value));
  }
  return parsed;
}

std::vector<std::string> ParsedQuery::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : values) {
    if (k == key) out.push_back(v);
  }
  return out;
}

}  // namespace tools::rest_service
