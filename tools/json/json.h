// Hand-written JSON text for answers that are hot enough not to build a document first. The text
// is the one nlohmann::json's `dump(-1, ' ', false, error_handler_t::replace)` writes for the same
// value, so a writer can switch between the two without a client seeing a byte change.
//
//   std::string body;
//   body += R"({"name":)";
//   json::AppendString(body, module.name);  // "files", with quotes and escapes
//   body += '}';
#pragma once

#include <string>
#include <string_view>

namespace tools::json {

// Appends `value` as a JSON string, quotes included. `"` and `\` are escaped, the controls
// with a short form as `\b \f \n \r \t`, the other bytes below 0x20 as `\u00xx`; DEL and
// well-formed UTF-8 are written as they are. A value that is not well-formed UTF-8 is written by
// nlohmann::json, which puts U+FFFD in place of each broken sequence.
void AppendString(std::string& out, std::string_view value);

}  // namespace tools::json
