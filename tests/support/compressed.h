// The `q` parameter of a list as clients build it: LZ-String in its URI-component encoding.
#pragma once

#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace discovery::testing {

// `text` compressed with the npm lz-string package, as clients build `q`.
inline std::string Compressed(const std::string& text) {
  std::string module =
      std::string(DISCOVERY_SOURCE_DIR) + "/third_party_assets/node_modules/lz-string";
  std::string command = fmt::format(
      "node -e "
      "'process.stdout.write(require(\"{}\").compressToEncodedURIComponent(process.argv[1]))' '{}'",
      module, text);
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

}  // namespace discovery::testing
