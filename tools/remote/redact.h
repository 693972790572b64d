// URLs as they may be written down: in log lines, error texts, span attributes and metrics. A
// back URL may carry credentials ("http://user:secret@host/"), which the exchange itself sends
// as basic authentication but nothing else may show.
#pragma once

#include <string>
#include <string_view>

namespace tools::remote {

// What stands in for a password.
inline constexpr std::string_view kRedactedPassword = "xxxxx";

// `url` with the password of its user information replaced by kRedactedPassword; the user name
// stays. Works on text that is no valid URL as well (the authority is what follows "//" up to
// the next "/", "?" or "#"), so an error about a malformed URL cannot show the password either.
// Text without a password comes back as it was.
std::string RedactUrl(std::string_view url);

}  // namespace tools::remote
