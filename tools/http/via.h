// The Via field, in which each intermediary that passed a request on names itself (RFC 9110,
// section 7.6.3), read in place.
#pragma once

#include <string_view>

#include "tools/http/message.h"

namespace tools::http {

// The field in which each intermediary that passed a request on names itself (RFC 9110,
// section 7.6.3): entries "<protocol> <received-by> [(comment)]", separated by commas.
inline constexpr std::string_view kVia = "Via";

// Whether an entry of any Via field of `headers` is received by `received_by` (compared without
// regard to letter case). Reads the fields in place: a request without Via costs one pass over
// its field names and no allocation.
bool ViaNames(const Headers& headers, std::string_view received_by);

}  // namespace tools::http
