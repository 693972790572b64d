// Decompression of LZ-String data in its URI-component encoding, the form in which clients send a
// compressed query parameter (what the npm package lz-string's compressToEncodedURIComponent
// writes).
//
// The compressed stream is a sequence of LZW-style codes of growing width over UTF-16 code units,
// six bits to a character of the alphabet A-Z a-z 0-9 "+" "-" ("$" is padding and reads as zero
// bits). The decompressed UTF-16 text is returned as UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tools/errors/errors.h"

namespace tools::query_filters {

// The largest decompressed text, in UTF-16 code units: 2 MiB as UTF-16, at most 3 MiB as UTF-8.
// A few hundred characters of input can describe megabytes of output, so a longer text is
// refused before it is written. Peak memory of one call stays within a few times this figure (the
// dictionary refers to the output instead of copying it).
inline constexpr size_t kMaxDecompressedUnits = size_t{1} << 20;

// Decompresses `input` into UTF-8 text. A blank reads as "+": decoding a query string turns every
// "+" of the raw URL into a blank. Characters after the end-of-stream code are not read.
//
// Fails on an empty input, a character outside the alphabet, a code that names no dictionary
// entry, an input that ends before the end-of-stream code, and an output longer than
// kMaxDecompressedUnits. Unpaired surrogates of the UTF-16 text become U+FFFD.
Result<std::string> DecompressFromEncodedURIComponent(std::string_view input);

}  // namespace tools::query_filters
