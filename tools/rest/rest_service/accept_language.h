// The Accept-Language header: a list of language tags, each with an optional weight
// ("da, en-GB;q=0.8, en;q=0.7").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/errors/errors.h"

namespace tools::rest_service {

struct WeightedLanguage {
  std::string tag;  // as written, "en-GB"; "*" for any language
  double weight = 1;
};

// The entries most preferred first (a stable sort by weight); entries of weight 0 are left out.
// Fails on a tag that is no well-formed language tag or a weight that is no number.
Result<std::vector<WeightedLanguage>> ParseAcceptLanguage(std::string_view header);

// The primary language subtag in lower case: "en" for "en-US"; "" for "*".
std::string BaseLanguage(std::string_view tag);

}  // namespace tools::rest_service
