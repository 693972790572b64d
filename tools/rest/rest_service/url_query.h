// URL query strings in the form encoding of HTML forms: "a=1&b=x+y&a=2".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/errors/errors.h"

namespace tools::rest_service {

struct ParsedQuery {
  // Decoded pairs in their order; a key may repeat.
  std::vector<std::pair<std::string, std::string>> values;
  // The first malformed pair's error; the pairs that were well formed are still in `values`.
  std::optional<Error> error;

  // Every value given for `key`, in order.
  std::vector<std::string> Values(std::string_view key) const;
};

// Splits on "&", skips empty pieces, splits each piece at its first "=" (no "=": empty value)
// and percent-decodes key and value with "+" read as a blank. A piece that holds ";" or a
// malformed percent escape is left out and reported in `error`.
ParsedQuery ParseQuery(std::string_view raw);

// Percent-decodes one query component, "+" read as a blank.
Result<std::string> QueryUnescape(std::string_view text);

}  // namespace tools::rest_service
