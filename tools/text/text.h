// Byte-level text helpers shared by the URL, header, log and configuration code: percent-decoding,
// UTF-8 sequence checks, trimming, ASCII case folding and HTTP tokens.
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

// Without leading and trailing ASCII white space of any kind (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

// ASCII letters folded to one case and every other byte kept, whatever the locale: header names,
// keywords and settings are ASCII, and a UTF-8 sequence must come out whole.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

// Whether `c` may appear in an HTTP token (a method, a header name, a baggage key): an ASCII
// letter or digit or one of !#$%&'*+-.^_`|~.
bool IsTokenChar(char c);
// A non-empty run of token characters.
bool IsToken(std::string_view s);

// `s` with every byte that does not start a well-formed UTF-8 sequence replaced by U+FFFD, for
// writers that must emit valid UTF-8 (JSON, YAML).
std::string ToValidUtf8(std::string_view s);

}  // namespace tools::text
