#include "tools/remote/redact.h"

#include <algorithm>

namespace tools::remote {

std::string RedactUrl(std::string_view url) {
  // Every URL with credentials has an "@" in it; most have none.
  if (url.find('@') == std::string_view::npos) return std::string(url);
  const size_t slashes = url.find("//");
  if (slashes == std::string_view::npos) return std::string(url);
  const size_t start = slashes + 2;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return std::string(url);
  std::string out;
  out.reserve(url.size() + kRedactedPassword.size());
  out.append(url.substr(0, start + colon + 1))
      .append(kRedactedPassword)
      .append(url.substr(start + at));
  return out;
}

}  // namespace tools::remote
