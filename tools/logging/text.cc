#include "tools/logging/text.h"

#include "tools/text/text.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <iterator>

namespace tools::logging {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

namespace {

// Per byte: 1 when it may stand in a bare value, 2 when it may be copied into a quoted value as it
// is, 0 when it needs an escape or a look at the bytes after it (non-ASCII).
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0x20; c < 0x7F; ++c) table[c] = 2;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = 1;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = 1;
  for (int c = '0'; c <= '9'; ++c) table[c] = 1;
  for (char c : std::string_view("-./_@^+")) table[static_cast<unsigned char>(c)] = 1;
  table['"'] = 0;
  table['\\'] = 0;
  return table;
}();

bool IsBare(unsigned char c) { return kClass[c] == 1; }
bool IsPlainInQuotes(unsigned char c) { return kClass[c] != 0; }

// Code points above ASCII that are not written as they are: controls (C1 controls such as CSI
// start terminal escapes, NEL breaks lines), format characters (zero-width and bidirectional
// marks hide or reorder text), separators other than the ASCII space (line and paragraph
// separators break lines), private-use code points and noncharacters. Sorted, inclusive.
struct Range {
  char32_t first, last;
};
constexpr Range kNotPrintable[] = {
    {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},      {0x61C, 0x61C},
    {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},      {0x8E2, 0x8E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool IsPrintable(char32_t c) {
  // Latin, Greek, Cyrillic, Armenian and Hebrew without a search.
  if (c < 0x600) return c > 0xA0 && c != 0xAD;
  if ((c & 0xFFFE) == 0xFFFE) return false;  // the last two code points of every plane
  auto after = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), c,
                                [](char32_t v, const Range& r) { return v < r.first; });
  return after == std::begin(kNotPrintable) || c > std::prev(after)->last;
}

// The code point of a well-formed sequence of `n` bytes.
char32_t DecodeUtf8(std::string_view s, size_t n) {
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = static_cast<unsigned char>(s[0]) & kLeadMask[n];
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return c;
}

constexpr char kHex[] = "0123456789abcdef";

// \u plus four or \U plus eight lower-case hexadecimal digits.
void AppendUnicodeEscape(std::string& out, char32_t c) {
  const bool wide = c > 0xFFFF;
  out.append(wide ? "\\U" : "\\u");
  for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
}

}  // namespace

void AppendValue(std::string& out, std::string_view value) {
  size_t i = 0;
  while (i < value.size() && IsBare(static_cast<unsigned char>(value[i]))) ++i;
  if (i == value.size()) {
    out.append(value);
    return;
  }
  out.push_back('"');
  for (i = 0; i < value.size(); ++i) {
    // Copy a run of characters that need nothing in one go.
    size_t run = i;
    while (run < value.size() && IsPlainInQuotes(static_cast<unsigned char>(value[run]))) ++run;
    out.append(value.data() + i, run - i);
    i = run;
    if (i == value.size()) break;
    auto c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\a':
        out.append("\\a");
        continue;
      case '\b':
        out.append("\\b");
        continue;
      case '\f':
        out.append("\\f");
        continue;
      case '\v':
        out.append("\\v");
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else if (size_t n = text::Utf8SequenceLength(value, i)) {
      std::string_view sequence = value.substr(i, n);
      char32_t code_point = DecodeUtf8(sequence, n);
      if (IsPrintable(code_point)) {
        out.append(sequence);  // printable non-ASCII text stays as it is
      } else {
        AppendUnicodeEscape(out, code_point);
      }
      i += n - 1;
    } else {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

void DefaultLog(Level level, std::string_view message) {
  if (static_cast<uint32_t>(level) > static_cast<uint32_t>(Level::kInfo)) return;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[40];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string time(stamp, n);
  // RFC 3339 writes the zone as Z or +hh:mm.
  if (time.ends_with("+0000")) {
    time.resize(time.size() - 5);
    time.push_back('Z');
  } else if (time.size() >= 5) {
    char minutes[2] = {time[time.size() - 2], time[time.size() - 1]};
    time.resize(time.size() - 2);
    time.push_back(':');
    time.append(minutes, 2);
  }
  std::string line = "time=";
  AppendValue(line, time);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendValue(line, message);
  line += '\n';
  // One write per line, so lines of different threads never interleave.
  for (size_t written = 0; written < line.size();) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (w <= 0) break;
    written += static_cast<size_t>(w);
  }
}

}  // namespace tools::logging
