// Fuzz target for the configuration loader: a JSON or YAML file (and one environment value)
// merged into a record of every setting type, then printed in the three forms of `echo`.
// Besides crashes, leaks and hangs, an exception that escapes the loader or the printing is a
// finding: a configuration must be refused with an error or printed, never end the process.
//
// Input: one byte that picks the file's format (and whether the first line is also the value of
// an environment variable), then the file's content.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "tools/config/config_embedding.h"

namespace {

constexpr std::string_view kExtensions[] = {".json", ".yaml", ".yml", ".json"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string path =
      "/tmp/fuzz-config-" + std::to_string(::getpid()) + std::string(kExtensions[data[0] & 3]);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  const std::string env_value(content.substr(0, content.find('\n')));

  struct {
    uint32_t port = 6011;
    int64_t timeout = 0;
    bool enabled = false;
    std::string host = "127.0.0.1";
    std::string password = "secret";
  } record;
  tools::config::ConfigEmbedding embedding;
  const tools::Status loaded =
      embedding.Load(path,
                     {
                         {"http.port", &record.port},
                         {"http.read_timeout", &record.timeout},
                         {"pprof.enabled", &record.enabled},
                         {"http.host", &record.host},
                         {"rabbit_mq.password", &record.password, /*secret=*/true},
                     },
                     "FUZZ", [&](const std::string& name) -> std::optional<std::string> {
                       if ((data[0] & 0x80) != 0 && name == "FUZZ_HTTP_READ_TIMEOUT")
                         return env_value;
                       return std::nullopt;
                     });
  if (loaded) {
    for (std::string_view format : {"env", "yaml", "json"}) (void)embedding.Marshal(format);
  }
  return 0;
}
