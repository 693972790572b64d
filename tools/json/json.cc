#include "tools/json/json.h"

#include <nlohmann/json.hpp>

#include "tools/text/text.h"

namespace tools::json {

const Error& ErrInvalid() {
  static const Error* const err = new Error(errors::New("invalid JSON"));
  return *err;
}

const Error& ErrTooDeep() {
  static const Error* const err = new Error(errors::New("JSON nests too deep"));
  return *err;
}

Result<nlohmann::json> ParseBounded(std::string_view text, int max_depth) {
  using nlohmann::json;
  bool too_deep = false;
  auto bound = [&](int depth, json::parse_event_t event, json&) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && depth >= max_depth) too_deep = true;
    return !too_deep;
  };
  json document = json::parse(text, bound, /*allow_exceptions=*/false);
  if (document.is_discarded()) return Fail(ErrInvalid());
  if (too_deep) return Fail(ErrTooDeep());
  return document;
}

namespace {

// The escape of a byte below 0x20, `"` or `\`.
void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view value) {
  const size_t start = out.size();
  out.push_back('"');
  size_t plain = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < value.size();) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      const size_t length = text::Utf8SequenceLength(value, i);
      if (length == 0) {
        // How many replacement characters a broken sequence gets, and which of its bytes are
        // read again, is nlohmann's decoder's choice; it writes these rare values itself.
        out.resize(start);
        out += nlohmann::json(std::string(value))
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
      }
      i += length;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(value.data() + plain, i - plain);
    AppendEscape(out, c);
    plain = ++i;
  }
  out.append(value.data() + plain, value.size() - plain);
  out.push_back('"');
}

}  // namespace tools::json
