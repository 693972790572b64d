#include "tools/rest/rest_service/url_query.h"

#include <fmt/format.h>

namespace tools::rest_service {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Fail(errors::New(
            fmt::format("invalid URL escape \"{}\"", text.substr(i, std::min<size_t>(3, text.size() - i)))));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view raw) {
  ParsedQuery parsed;
  auto note = [&](Error err) {
    if (!parsed.error) parsed.error = std::move(err);
  };
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.find(';') != std::string_view::npos) {
      note(errors::New("invalid semicolon separator in query"));
      continue;
    }
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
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
