#include "tools/json/json.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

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

namespace {

// The reader's description without the "[json.exception.parse_error.101] " in front, which says
// nothing to a client.
Error ReaderError(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (size_t close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
  return errors::New(std::string(text));
}

// nlohmann::json's exception number for a number that a double cannot hold.
constexpr int kNumberOverflow = 406;

bool StartsNumber(char c) { return c == '-' || (c >= '0' && c <= '9'); }
bool InNumber(char c) { return StartsNumber(c) || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Whether `token` is a number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view token) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i > start;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < token.size() && token[i] == '.' && (++i, !digits())) return false;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// A number token that a double cannot hold: which number of the document it is (counted from 0
// in document order) and where its text lies.
struct Overflow {
  size_t ordinal;
  size_t start;
  size_t size;
};

// Numbers are the tokens outside strings that begin with "-" or a digit; the reader takes a
// number the same way (strtod) and refuses it when the result is infinite.
std::vector<Overflow> FindOverflows(std::string_view text) {
  std::vector<Overflow> found;
  size_t ordinal = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (!StartsNumber(c)) continue;
    size_t end = i;
    while (end < text.size() && InNumber(text[end])) ++end;
    std::string token(text.substr(i, end - i));
    // A token that is no JSON number ("05e999") stays as it is, for the reader to refuse.
    if (IsJsonNumber(token) && std::isinf(std::strtod(token.c_str(), nullptr))) {
      found.push_back({ordinal, i, end - i});
    }
    ++ordinal;
    i = end - 1;
  }
  return found;
}

// `text` with each such number written as 0.
std::string WithoutOverflows(std::string_view text, const std::vector<Overflow>& found) {
  std::string replaced;
  replaced.reserve(text.size());
  size_t copied = 0;
  for (const Overflow& number : found) {
    replaced.append(text.substr(copied, number.start - copied));
    replaced += '0';
    copied = number.start + number.size;
  }
  replaced.append(text.substr(copied));
  return replaced;
}

// The reader's callback: drops the containers that open deeper than `max_depth` (and says so in
// `too_deep`), and reads the numbers of `found` (whose text `original` holds) as binary values
// with that text.
auto Reading(std::string_view original, const std::vector<Overflow>& found, int max_depth,
             bool& too_deep) {
  return [original, &found, max_depth, &too_deep, ordinal = size_t{0}, next = size_t{0}](
             int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) mutable {
    using Event = nlohmann::json::parse_event_t;
    if ((event == Event::object_start || event == Event::array_start) && depth >= max_depth) {
      too_deep = true;
    }
    if (event == Event::value && parsed.is_number()) {
      if (next < found.size() && found[next].ordinal == ordinal) {
        std::string_view number = original.substr(found[next].start, found[next].size);
        parsed = nlohmann::json::binary(std::vector<uint8_t>(number.begin(), number.end()));
        ++next;
      }
      ++ordinal;
    }
    return !too_deep;
  };
}

}  // namespace

Result<nlohmann::json> Parse(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::out_of_range& e) {
    if (e.id != kNumberOverflow) return Fail(ReaderError(e));
  } catch (const nlohmann::json::exception& e) {
    return Fail(ReaderError(e));
  }
  // Read again, only now that a number was too large.
  std::vector<Overflow> found = FindOverflows(text);
  bool too_deep = false;
  try {
    return nlohmann::json::parse(WithoutOverflows(text, found),
                                 Reading(text, found, std::numeric_limits<int>::max(), too_deep));
  } catch (const nlohmann::json::exception& e) {
    return Fail(ReaderError(e));
  }
}

Result<nlohmann::json> ParseBounded(std::string_view text, int max_depth) {
  const std::vector<Overflow> none;
  bool too_deep = false;
  auto document = nlohmann::json::parse(text, Reading(text, none, max_depth, too_deep),
                                        /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    // Read again, only now that the text was refused, in case a number was too large.
    if (std::vector<Overflow> found = FindOverflows(text); !found.empty()) {
      too_deep = false;
      document = nlohmann::json::parse(WithoutOverflows(text, found),
                                       Reading(text, found, max_depth, too_deep),
                                       /*allow_exceptions=*/false);
    }
  }
  if (document.is_discarded()) return Fail(ErrInvalid());
  if (too_deep) return Fail(ErrTooDeep());
  return document;
}

std::optional<std::string_view> OutOfRangeNumber(const nlohmann::json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace tools::json
