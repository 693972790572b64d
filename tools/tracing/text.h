// Small text helpers of header and environment parsing: percent-encoding as the W3C baggage
// header and the resource environment variable use it, and trimming.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/text/text.h"

namespace tools::tracing {

// Decodes %XX escapes (either letter case). Nullopt when a '%' is not followed by two
// hexadecimal digits. Byte sequences that are not valid UTF-8 come out as U+FFFD.
std::optional<std::string> PercentDecode(std::string_view text);

// Escapes '%' and every byte outside the printable ASCII range that `keep` accepts.
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char));

using text::TrimOws;
using text::TrimSpace;

}  // namespace tools::tracing
