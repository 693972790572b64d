// The configuration loader that sits at the head of a service's configuration record.
//
// A record lists its settings once, each with its key path ("log.lvl") and the member that holds
// it; the members' values at that moment are the defaults. Loading merges, in rising precedence,
// the defaults, one configuration file (JSON, or YAML by the extensions .yaml/.yml) and
// environment variables named PREFIX_SECTION_KEY. Decoding is lenient: text may stand for numbers
// (0x, 0o, 0b or a leading 0 select a base) and booleans, empty text is zero or false, and a
// number may fill a text setting.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/errors/errors.h"

namespace tools::config {

struct Setting {
  std::string key;  // "section.key", lower snake case
  std::variant<uint32_t*, int64_t*, bool*, std::string*> target;
  bool secret = false;  // left out of every printed form
};

// Looks up an environment variable; an empty optional when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

class ConfigEmbedding {
 public:
  // Loads the settings (see the file comment). A missing, unreadable, unparsable or
  // unknown-format file is logged once and contributes nothing; a value that cannot be decoded
  // ends the process with a fatal record.
  void Init(std::string_view path, std::vector<Setting> settings, std::string env_prefix);

  // As Init, but reports an undecodable value to the caller instead of ending the process.
  Status Load(std::string_view path, std::vector<Setting> settings, std::string env_prefix,
              const EnvLookup& env);

  // The effective configuration as "env" lines, a "yaml" document, or (any other format) JSON.
  std::string Marshal(std::string_view format) const;

  // The settings as a tree of sections, secrets left out, with the loader's own empty map
  // under "ConfigEmbedding". Text values are valid UTF-8, stray bytes replaced by U+FFFD.
  nlohmann::json Tree() const;

 private:
  std::string MarshalEnv(const nlohmann::json& tree) const;

  std::vector<Setting> settings_;
  std::string env_prefix_;
};

// A JSON or YAML document (by the file's extension: .json, .yaml, .yml) read into a tree, within
// the loader's bounds on nesting and on YAML values once aliases are expanded. YAML scalars come
// out as text; an empty YAML file is an empty map.
Result<nlohmann::json> ReadDocument(std::string_view path);

// The environment variable that a key is read from: "%s_%s" of prefix and key, dots replaced by
// underscores, upper-cased.
std::string EnvName(std::string_view prefix, std::string_view key);

}  // namespace tools::config
