// The real parser and linter of the Prometheus text format, for tests of scrapes: `promtool check
// metrics` (Debian package prometheus, installed by scripts/setup).
#pragma once

#include <string>
#include <string_view>

namespace tools::testing {

// Whether `program` is found on the PATH.
bool OnPath(std::string_view program);

// promtool's verdict on a text scrape as "<status>: <remarks>": "0: " for a clean scrape, status 3
// with the linter's remarks for one that parses but draws some, 1 for one that does not parse.
std::string PromtoolCheck(std::string_view scrape);

}  // namespace tools::testing
