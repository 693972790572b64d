/*
 * Fills typed settings from a configuration file and the environment, and prints them back as
 * JSON, YAML or variable lines. Load turns the file into one JSON tree with lower-cased map keys,
 * then takes each setting from its environment variable, else from the tree, else leaves its
 * target untouched; Decode converts the value to the target's type and writes it through the
 * setting's pointer. Marshal goes the other way: Tree reads the same pointers into a nested tree,
 * and the chosen format prints it. Load or Init must therefore come before Marshal, and the
 * targets must still exist when Marshal runs.
 */
#include "tools/config/config_embedding.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "tools/json/json.h"
#include "tools/logging/text.h"
#include "tools/text/text.h"

namespace tools::config {
namespace {

using nlohmann::json;

using text::AsciiLower;
using text::AsciiUpper;

// An integer in the usual program-text notations: optional sign, then decimal, 0x/0X hex,
// 0o/0O or a bare leading 0 octal, 0b/0B binary.
struct Integer {
  bool negative = false;
  // Kept apart from the sign so that both the largest uint64 and the lowest int64 can be held.
  uint64_t magnitude = 0;
};

// Gives nothing for empty text, a lone sign, a digit outside the base or a magnitude beyond 64
// bits. "-0x1F" gives negative with 31, "0b101" gives 5, "010" gives 8, and "08" is refused
// because 8 is no octal digit.
std::optional<Integer> ParseInteger(std::string_view text) {
  Integer value;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    value.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // A prefix needs at least one character after it. A bare "0x" falls to the octal branch, where
  // "x" is refused, and a single "0" stays decimal.
  if (text.size() > 2 && text[0] == '0' && std::strchr("xXoObB", text[1]) != nullptr) {
    char p = AsciiLower(text[1]);
    base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    // 99 exceeds every base, so a character that is no digit at all fails the same check as a
    // digit too large for the base.
    int digit = std::isdigit(static_cast<unsigned char>(c))    ? c - '0'
                : std::isxdigit(static_cast<unsigned char>(c)) ? AsciiLower(c) - 'a' + 10
                                                               : 99;
    if (digit >= base) return std::nullopt;
    // Tests before multiplying, since the unsigned product would wrap silently. After
    // 1844674407370955161 in base 10, a 5 still fits and gives the largest uint64, while a 6 is
    // refused.
    if (value.magnitude > (std::numeric_limits<uint64_t>::max() - digit) / base)
      return std::nullopt;
    value.magnitude = value.magnitude * base + digit;
  }
  return value;
}

// Accepts just these spellings. Mixed forms such as "tRUE" and words such as "yes" give nothing,
// which DecodeBool reports as an error.
std::optional<bool> ParseBool(std::string_view text) {
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (text == t) return true;
  }
  for (const char* f : kFalse) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// Shows a value inside an error message. Without the replace handler, dump would throw on bytes
// that are not valid UTF-8.
std::string Describe(const json& value) {
  if (value.is_string()) return fmt::format("\"{}\"", value.get<std::string>());
  return value.dump(-1, ' ', false, json::error_handler_t::replace);  // text may come from YAML
}

Error CannotParse(std::string_view key, std::string_view type, const json& value) {
  return errors::New(fmt::format("cannot parse '{}' as {}: {}", key, type, Describe(value)));
}

// Decodes a whole number into [min, max]; text, numbers and booleans are accepted.
Result<int64_t> DecodeInteger(std::string_view key, std::string_view type, const json& value,
                              int64_t min, uint64_t max) {
  auto out_of_range = [&] {
    return errors::New(
        fmt::format("cannot parse '{}', {} overflows {}", key, Describe(value), type));
  };
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Must come before the is_number_integer check, which is also true for unsigned values: a number
  // above the int64 maximum would be read there as a negative one.
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > max) return Fail(out_of_range());
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) {
    int64_t i = value.get<int64_t>();
    // The cast to unsigned is made for positive values only; a negative one would turn into a huge
    // number and fail the upper bound.
    if (i < min || (i > 0 && static_cast<uint64_t>(i) > max)) return Fail(out_of_range());
    return i;
  }
  if (value.is_number_float()) {
    // Fractions are dropped toward zero before the range check: 3.9 becomes 3, and -0.5 becomes 0,
    // which a uint32 setting accepts.
    double d = std::trunc(value.get<double>());
    // max + 1 as a double is exact (a power of two) for every field type, while max itself may
    // round up to it: a value there would not fit.
    if (!std::isfinite(d) || d < static_cast<double>(min) || d >= static_cast<double>(max) + 1) {
      return Fail(out_of_range());
    }
    return static_cast<int64_t>(d);
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Empty text counts as zero, so a variable that is set but empty overrides the file's value
    // with 0.
    if (text.empty()) return 0;
    std::optional<Integer> parsed = ParseInteger(text);
    if (!parsed) return Fail(CannotParse(key, type, value));
    if (parsed->negative) {
      // With a minimum of 0 only "-0" gets through; "-1" is reported as out of range, not as
      // unreadable.
      if (min == 0 && parsed->magnitude != 0) return Fail(out_of_range());
      if (parsed->magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
        return Fail(out_of_range());
      }
      // Negates in unsigned arithmetic, where wrapping is defined. For "-9223372036854775808" the
      // magnitude is 2^63, which has no positive int64 form to negate.
      return static_cast<int64_t>(0 - parsed->magnitude);
    }
    if (parsed->magnitude > max) return Fail(out_of_range());
    return static_cast<int64_t>(parsed->magnitude);
  }
  return Fail(CannotParse(key, type, value));
}

// A number is true when it is not zero, so a JSON 2 is true, while the text "2" goes through
// ParseBool and fails. YAML scalars arrive as text and follow the second path.
Result<bool> DecodeBool(std::string_view key, const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return false;
    if (auto b = ParseBool(text)) return *b;
  }
  return Fail(CannotParse(key, "bool", value));
}

// Scalars of other kinds are turned into text, a boolean into "1" or "0" and not into its JSON
// spelling. Lists, maps and null fail.
Result<std::string> DecodeString(std::string_view key, const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return std::string(value.get<bool>() ? "1" : "0");
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  if (value.is_number_float()) return fmt::format("{}", value.get<double>());
  return Fail(CannotParse(key, "string", value));
}

// The type of the setting's target pointer selects the decoder. The target is assigned only after
// decoding succeeds, so a failed value leaves the old one in place.
Status Decode(const Setting& setting, const json& value) {
  return std::visit(
      [&](auto* target) -> Status {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, uint32_t>) {
          auto v =
              DecodeInteger(setting.key, "uint32", value, 0, std::numeric_limits<uint32_t>::max());
          if (!v) return Fail(v.error());
          *target = static_cast<uint32_t>(*v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          auto v = DecodeInteger(setting.key, "int64", value, std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::max());
          if (!v) return Fail(v.error());
          *target = *v;
        } else if constexpr (std::is_same_v<T, bool>) {
          auto v = DecodeBool(setting.key, value);
          if (!v) return Fail(v.error());
          *target = *v;
        } else {
          auto v = DecodeString(setting.key, value);
          if (!v) return Fail(v.error());
          *target = std::move(*v);
        }
        return {};
      },
      setting.target);
}

// Text is made valid UTF-8 (U+FFFD for stray bytes): the printed forms must be, and the
// environment and YAML files may hold any bytes.
json ValueOf(const Setting& setting) {
  return std::visit(
      [](auto* target) {
        if constexpr (std::is_same_v<decltype(target), std::string*>) {
          return json(text::ToValidUtf8(*target));
        } else {
          return json(*target);
        }
      },
      setting.target);
}

// Bounds on a configuration file's tree, far beyond what a configuration needs (sections, keys,
// values). Deeper nesting would exhaust the stack of the recursive copies and printing of the
// tree; YAML aliases repeat a subtree without the text growing, so the expanded tree's size is
// bounded as well.
constexpr int kMaxFileDepth = 100;
constexpr size_t kMaxYamlValues = 100'000;

Error TooDeep(std::string_view path) {
  return errors::New(
      fmt::format("While parsing config: {} nests deeper than {} levels", path, kMaxFileDepth));
}

// `depth` containers enclose `node`; `values` counts the values converted so far.
Result<json> FromYaml(std::string_view path, const YAML::Node& node, int depth, size_t& values) {
  // Counted on entry for containers and scalars alike, through one counter shared by the whole
  // recursion. A subtree reached through several aliases is counted at each visit, which stops a
  // small file from growing into a huge tree.
  if (++values > kMaxYamlValues) {
    return Fail(errors::New(
        fmt::format("While parsing config: {} holds more than {} values, aliases expanded", path,
                    kMaxYamlValues)));
  }
  bool container = node.IsMap() || node.IsSequence();
  // The root has depth 0, so 100 nested containers pass and the next one fails. Scalars are exempt
  // and may sit inside the hundredth.
  if (container && depth >= kMaxFileDepth) return Fail(TooDeep(path));
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      json object = json::object();
      for (const auto& entry : node) {
        Result<json> value = FromYaml(path, entry.second, depth + 1, values);
        if (!value) return value;
        // A key that is itself a map or a sequence makes as() throw a YAML::Exception, which
        // ReadDocument catches.
        object[entry.first.as<std::string>()] = std::move(*value);
      }
      return object;
    }
    case YAML::NodeType::Sequence: {
      json array = json::array();
      for (const auto& item : node) {
        Result<json> value = FromYaml(path, item, depth + 1, values);
        if (!value) return value;
        array.push_back(std::move(*value));
      }
      return array;
    }
    case YAML::NodeType::Scalar:
      // Kept as text whatever it looks like, so a string setting given as 012 keeps its leading
      // zero, while an integer setting reads the same text as octal 10.
      return node.Scalar();  // decoded leniently like environment text
    default:
      // An empty value becomes null, which Lookup treats as not given.
      return nullptr;
  }
}

// The tree with the keys of its maps lower-cased, at every level; of keys that differ only in
// case the last one wins, as for the keys of one map.
json Lowered(json tree) {
  // Sequences are returned as they are, so maps inside them keep the spelling of their keys.
  if (!tree.is_object()) return tree;
  json lowered = json::object();
  // nlohmann::json visits keys in byte order, not file order, so upper case comes first: with
  // "HTTP" and "http" both giving "port", the value under "http" wins.
  for (auto& [key, value] : tree.items()) {
    json& out = lowered[AsciiLower(key)];
    json member = Lowered(std::move(value));
    // A map merges into what an earlier spelling of its key gave.
    if (member.is_object() && out.is_object()) {
      for (auto& [k, v] : member.items()) out[k] = std::move(v);
    } else {
      out = std::move(member);
    }
  }
  return lowered;
}

// The file's content as a tree with lower-cased keys.
Result<json> ReadFile(std::string_view path) {
  // An empty YAML file arrives here as an empty map and passes, whereas a JSON file holding just
  // null is refused.
  Result<json> read = ReadDocument(path);
  if (!read) return read;
  json tree = std::move(*read);
  if (!tree.is_object()) {
    return Fail(errors::New(fmt::format("While parsing config: {} does not hold a map", path)));
  }

  return Lowered(std::move(tree));
}

// The value of "section.key" (or "section.group.key") in a file tree, if the file gives one.
const json* Lookup(const json& tree, std::string_view key) {
  // Follows the key one segment at a time: "http.port" looks for "http", then for "port" inside
  // it. The match is exact and the tree's map keys are lower-cased, so a setting's key must be
  // lower case to be found.
  const json* node = &tree;
  for (;;) {
    if (!node->is_object()) return nullptr;
    const size_t dot = key.find('.');
    auto member = node->find(std::string(key.substr(0, dot)));
    if (member == node->end()) return nullptr;
    node = &*member;
    // An explicit null counts as absent, so "port:" with nothing after it leaves the setting's
    // present value alone.
    if (dot == std::string_view::npos) return node->is_null() ? nullptr : node;
    key.remove_prefix(dot + 1);
  }
}

// Whether a plain YAML scalar with this text would be read back as something other than text.
bool ReadsAsNonString(const std::string& s) {
  static const char* const kWords[] = {"",     "~",     "null",  "Null",  "NULL", "true", "True",
                                       "TRUE", "false", "False", "FALSE", "yes",  "Yes",  "YES",
                                       "no",   "No",    "NO",    "on",    "On",   "ON",   "off",
                                       "Off",  "OFF",   "y",     "Y",     "n",    "N",    ".inf",
                                       ".Inf", ".INF",  "-.inf", "+.inf", ".nan", ".NaN", ".NAN"};
  for (const char* w : kWords) {
    if (s == w) return true;
  }
  // Catches forms strtod does not read to the end, such as "0o17" and "0b1". The strtod check
  // below takes what is left, such as "1.5", "08" and integers beyond 64 bits.
  if (ParseInteger(s)) return true;
  char* end = nullptr;
  errno = 0;
  std::strtod(s.c_str(), &end);
  // The final digit keeps words that strtod accepts, such as "infinity", from being quoted.
  // Calling back() needs text that is not empty, which the first entry of kWords guarantees.
  bool numeric = end == s.c_str() + s.size() && std::isdigit(static_cast<unsigned char>(s.back()));
  return numeric;
}

void EmitYaml(YAML::Emitter& out, const json& value) {
  if (value.is_object()) {
    if (value.empty()) {
      // Flow style writes an empty map as {}.
      out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
      return;
    }
    out << YAML::BeginMap;
    for (auto& [key, member] : value.items()) {
      out << YAML::Key << key << YAML::Value;
      EmitYaml(out, member);
    }
    out << YAML::EndMap;
  } else if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // Applies to the next value only. The text "8080" is printed in quotes and so stays distinct
    // from the number 8080.
    if (ReadsAsNonString(s)) out << YAML::DoubleQuoted;
    out << s;
  } else if (value.is_boolean()) {
    out << YAML::TrueFalseBool << YAML::LowerCase << value.get<bool>();
  } else if (value.is_number_unsigned()) {
    out << value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    out << value.get<int64_t>();
  } else {
    out << value.dump();
  }
}

// Leaves out the quotes that dump would put around text, since variable lines carry the bare
// value.
std::string Plain(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

Result<json> ReadDocument(std::string_view path) {
  // The extension is sought in the last path component only, so the dot in "conf.d/app" is not
  // taken for one. Case is ignored: "App.YML" is read as YAML.
  std::string_view name = path.substr(
      path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  size_t dot = name.find_last_of('.');
  std::string format = dot == std::string_view::npos ? "" : AsciiLower(name.substr(dot + 1));
  if (format != "json" && format != "yaml" && format != "yml") {
    return Fail(errors::New(fmt::format("Unsupported Config Type \"{}\"", format)));
  }
  std::ifstream in{std::string(path)};
  if (!in) return Fail(errors::New(fmt::format("open {}: {}", path, std::strerror(errno))));
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) return Fail(errors::New(fmt::format("read {}: {}", path, std::strerror(errno))));

  json tree;
  if (format == "json") {
    // The nesting limit is the one FromYaml applies, and exceeding it gives the same message as
    // for YAML.
    Result<json> parsed = tools::json::ParseBounded(content.str(), kMaxFileDepth);
    if (!parsed && errors::Is(parsed.error(), tools::json::ErrTooDeep())) {
      return Fail(TooDeep(path));
    }
    if (!parsed) {
      return Fail(errors::New(fmt::format("While parsing config: {} is not valid JSON", path)));
    }
    tree = std::move(*parsed);
  } else {
    // yaml-cpp reports bad syntax and failed conversions by throwing; catching here lets callers
    // deal with a Result alone.
    try {
      size_t values = 0;
      Result<json> converted = FromYaml(path, YAML::Load(content.str()), 0, values);
      if (!converted) return converted;
      tree = std::move(*converted);
    } catch (const YAML::Exception& e) {
      return Fail(errors::New(fmt::format("While parsing config: {}", e.what())));
    }
    // An empty YAML document converts to null, and is taken as a file that sets nothing.
    if (tree.is_null()) tree = json::object();
  }
  return tree;
}

// Prefix "app" and key "http.max_waiters" give "APP_HTTP_MAX_WAITERS".
std::string EnvName(std::string_view prefix, std::string_view key) {
  std::string name = AsciiUpper(fmt::format("{}_{}", prefix, key));
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

// Load with the process environment, for use at startup: a value that cannot be decoded is logged
// and ends the process with status 1. A file that cannot be read does not, since Load carries on
// without it.
void ConfigEmbedding::Init(std::string_view path, std::vector<Setting> settings,
                           std::string env_prefix) {
  EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  if (Status loaded = Load(path, std::move(settings), std::move(env_prefix), env); !loaded) {
    logging::DefaultLog(logging::Level::kFatal, loaded.error().Text());
    std::exit(1);
  }
}

Status ConfigEmbedding::Load(std::string_view path, std::vector<Setting> settings,
                             std::string env_prefix, const EnvLookup& env) {
  // Kept after loading because Tree reads the current values through these settings' target
  // pointers.
  settings_ = std::move(settings);
  env_prefix_ = std::move(env_prefix);

  json file = json::object();
  // A failed read is logged and leaves the tree empty, so the environment and the values already
  // in the targets still apply.
  if (Result<json> read = ReadFile(path)) {
    file = std::move(*read);
  } else {
    logging::DefaultLog(logging::Level::kError,
                        "tools ConfigEmbedding Init MergeInConfig failed: " + read.error().Text());
  }

  for (const Setting& setting : settings_) {
    // Starts out as success, so a setting found in neither source passes the check below with its
    // target unchanged.
    Status decoded;
    // The environment wins over the file, even with a value that does not decode: that fails the
    // load and does not fall back to the file.
    if (std::optional<std::string> from_env = env(EnvName(env_prefix_, setting.key))) {
      decoded = Decode(setting, json(*from_env));
    } else if (const json* from_file = Lookup(file, setting.key)) {
      decoded = Decode(setting, *from_file);
    }
    // Stops at the first failure; settings handled before it have already been written to their
    // targets.
    if (!decoded)
      return Fail(errors::Wrap(decoded.error(), "tools ConfigEmbedding Init Unmarshal failed"));
  }

  logging::DefaultLog(logging::Level::kInfo, fmt::format("Using config file: {}", path));
  return {};
}

json ConfigEmbedding::Tree() const {
  json tree = json::object();
  // Present even though nothing is put in it here: JSON and YAML print it as an empty map, and the
  // variable listing prints no line for it.
  tree["ConfigEmbedding"] = json::object();
  for (const Setting& setting : settings_) {
    // Skipped before any section is created, so a section whose settings are all secret does not
    // show up either.
    if (setting.secret) continue;
    // "http.tls.cert_file" sits in the map "tls" of the section "http".
    json* node = &tree;
    std::string_view key = setting.key;
    // Each round enters one section and cuts it off the key. For "http.tls.cert_file" that is
    // "http", then "tls", leaving "cert_file" as the member to set.
    for (size_t dot; (dot = key.find('.')) != std::string_view::npos; key.remove_prefix(dot + 1)) {
      node = &(*node)[std::string(key.substr(0, dot))];
      // Indexing a missing key creates a null member, which is made a map before the walk goes on.
      if (!node->is_object()) *node = json::object();
    }
    (*node)[std::string(key)] = ValueOf(setting);
  }
  return tree;
}

std::string ConfigEmbedding::MarshalEnv(const json& tree) const {
  // In the order of the keys, a nested map's members where the map stands: every line is the
  // name of the variable that sets it, so the listing reads in the order of those names.
  std::string out;
  // A lambda cannot name itself, so it is handed to itself as `self` in order to recurse.
  auto add = [&](auto& self, const std::string& key, const json& value) -> void {
    if (!value.is_object()) {
      out += fmt::format("{}_{}={}\n", AsciiUpper(env_prefix_), AsciiUpper(key), Plain(value));
      return;
    }
    for (auto& [member, member_value] : value.items()) {
      // Joins nested keys with an underscore where EnvName replaces the dot, so
      // "http.tls.cert_file" comes out as HTTP_TLS_CERT_FILE behind the prefix.
      self(self, fmt::format("{}_{}", key, member), member_value);
    }
  };
  for (auto& [key, value] : tree.items()) add(add, key, value);
  return out;
}

std::string ConfigEmbedding::Marshal(std::string_view format) const {
  json tree = Tree();
  if (format == "env") return MarshalEnv(tree);
  if (format == "yaml") {
    YAML::Emitter out;
    out.SetIndent(2);
    EmitYaml(out, tree);
    return std::string(out.c_str()) + "\n";
  }
  // Any format other than "env" and "yaml" gives JSON. This dump would throw on invalid UTF-8 in a
  // value, which ValueOf has already replaced.
  return tree.dump(4);
}

}  // namespace tools::config
