#include "tools/query_filters/lz_string.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace tools::query_filters {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
constexpr int kBitsPerChar = 6;

// The six bits that each input byte carries; -1 for bytes outside the alphabet. "$" pads a stream
// to a whole character and carries no set bit; a blank stands for the "+" that query decoding
// turned into it.
constexpr std::array<int8_t, 256> kCharBits = [] {
  std::array<int8_t, 256> bits{};
  bits.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    bits[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  bits['$'] = 0;
  bits[' '] = bits['+'];
  return bits;
}();

// Codes with a fixed meaning; every higher code names a dictionary entry.
constexpr uint32_t kLiteral8 = 0;   // an 8-bit code unit follows
constexpr uint32_t kLiteral16 = 1;  // a 16-bit code unit follows
constexpr uint32_t kEndOfStream = 2;
constexpr uint32_t kFirstEntry = 3;

constexpr std::string_view kEmptyInput = "lz-string: empty input";
constexpr std::string_view kBadCharacter = "lz-string: character outside the alphabet";
constexpr std::string_view kTruncated = "lz-string: input ends before the end-of-stream code";
constexpr std::string_view kUnknownCode = "lz-string: code {} names no dictionary entry";
constexpr std::string_view kTooLong = "lz-string: decompressed text longer than {} code units";

// Hands out the stream's bits: a value's bits come lowest first, and each character gives its six
// bits highest first. Past the end of the input it reads zero bits, as a padded final character
// would; Exhausted() says when the input's own bits are used up.
class BitReader {
 public:
  explicit BitReader(std::string_view input) : input_(input) {}

  uint32_t Read(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (left_ == 0) {
        current_ = next_ < input_.size() ? kCharBits[static_cast<uint8_t>(input_[next_])] : 0;
        ++next_;
        left_ = kBitsPerChar;
      }
      --left_;
      value |= static_cast<uint32_t>((current_ >> left_) & 1) << i;
    }
    return value;
  }

  bool Exhausted() const { return next_ > input_.size() || (next_ == input_.size() && left_ == 0); }

 private:
  std::string_view input_;
  size_t next_ = 0;  // the next character to load
  int current_ = 0;  // bits of the loaded character
  int left_ = 0;     // bits of it not yet read
};

// A dictionary entry. Every entry is a stretch of the output written so far (a literal is written
// as it enters the dictionary; a new phrase is the previous phrase plus the first unit after it),
// so the dictionary holds positions instead of copies and costs 8 bytes an entry.
struct Slice {
  uint32_t start;
  uint32_t size;
};

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Utf16ToUtf8(const std::vector<char16_t>& units) {
  constexpr char32_t kReplacement = 0xFFFD;
  auto is_high = [](char16_t u) { return u >= 0xD800 && u <= 0xDBFF; };
  auto is_low = [](char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (is_high(u) && i + 1 < units.size() && is_low(units[i + 1])) {
      char16_t low = units[++i];
      AppendUtf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{low} - 0xDC00));
    } else if (is_high(u) || is_low(u)) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

}  // namespace

Result<std::string> DecompressFromEncodedURIComponent(std::string_view input) {
  if (input.empty()) return Fail(errors::New(std::string(kEmptyInput)));
  for (char c : input) {
    if (kCharBits[static_cast<uint8_t>(c)] < 0) {
      return Fail(errors::New(std::string(kBadCharacter)));
    }
  }

  BitReader bits(input);
  std::vector<char16_t> out;
  std::vector<Slice> dictionary(kFirstEntry);  // the fixed codes take the first places
  // Codes start 3 bits wide and grow by one bit whenever the dictionary outgrows the width; the
  // dictionary's size is bounded by the output's, so the width stays far below 32.
  int width = 3;
  uint32_t enlarge_in = 4;
  auto entry_added = [&] {
    if (--enlarge_in == 0) {
      enlarge_in = uint32_t{1} << width;
      ++width;
    }
  };
  auto too_long = [&](size_t more) { return out.size() + more > kMaxDecompressedUnits; };
  auto too_long_error = [] {
    return Fail(errors::New(fmt::format(kTooLong, kMaxDecompressedUnits)));
  };
  auto append_literal = [&](uint32_t code) {
    auto unit = static_cast<char16_t>(bits.Read(code == kLiteral8 ? 8 : 16));
    dictionary.push_back({static_cast<uint32_t>(out.size()), 1});
    out.push_back(unit);
  };
  auto append_copy = [&](Slice from) {
    size_t at = out.size();
    out.resize(at + from.size);
    std::copy_n(out.begin() + from.start, from.size, out.begin() + at);
  };

  // The first code is 2 bits wide and can only be a literal or the end of an empty text.
  uint32_t code = bits.Read(2);
  if (code == kEndOfStream) return std::string();
  if (code != kLiteral8 && code != kLiteral16) {
    return Fail(errors::New(fmt::format(kUnknownCode, code)));
  }
  append_literal(code);
  Slice previous = dictionary.back();

  while (true) {
    if (bits.Exhausted()) return Fail(errors::New(std::string(kTruncated)));
    code = bits.Read(width);
    if (code == kEndOfStream) break;

    Slice entry;
    if (code == kLiteral8 || code == kLiteral16) {
      if (too_long(1)) return too_long_error();
      append_literal(code);
      entry = dictionary.back();
      entry_added();
    } else if (code < dictionary.size()) {
      Slice known = dictionary[code];
      if (too_long(known.size)) return too_long_error();
      entry = {static_cast<uint32_t>(out.size()), known.size};
      append_copy(known);
    } else if (code == dictionary.size()) {
      // The entry that this very step defines: the previous phrase and its own first unit.
      entry = {static_cast<uint32_t>(out.size()), previous.size + 1};
      if (too_long(entry.size)) return too_long_error();
      append_copy(previous);
      out.push_back(out[previous.start]);
    } else {
      return Fail(errors::New(fmt::format(kUnknownCode, code)));
    }
    // The previous phrase extended by the first unit of this one. `previous` and `entry` are where
    // the two phrases were just written, so the new entry is one stretch of the output.
    dictionary.push_back({previous.start, previous.size + 1});
    entry_added();
    previous = entry;
  }
  return Utf16ToUtf8(out);
}

}  // namespace tools::query_filters
