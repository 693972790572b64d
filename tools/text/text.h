// Byte-level text helpers shared by the URL, header, log and configuration code: percent-decoding,
// UTF-8 sequence checks and trimming.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tools::text {

// The value of a hexadecimal digit of either letter case; -1 for any other character.
int HexDigit(char c);

struct PercentDecodeOptions {
  bool plus_as_space = false;  // form encoding of URL queries
};

// Decodes %XX escapes (either letter case). Nullopt when a '%' is not followed by two
// hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view text, PercentDecodeOptions options = {});

// The length of the well-formed UTF-8 sequence that starts at `i` (no overlong forms, no
// surrogates, nothing above U+10FFFF); 0 when there is none. ASCII bytes have length 1.
size_t Utf8SequenceLength(std::string_view s, size_t i);

// Without leading and trailing spaces and tabs (the "optional white space" of HTTP headers).
std::string_view TrimOws(std::string_view s);

// `s` with every byte that does not start a well-formed UTF-8 sequence replaced by U+FFFD, for
// writers that must emit valid UTF-8 (JSON, YAML).
std::string ToValidUtf8(std::string_view s);

}  // namespace tools::text
