// JSON text in and out. Hand-written JSON text for answers that are hot enough not to build a
// document first: the text is the one nlohmann::json's `dump(-1, ' ', false,
// error_handler_t::replace)` writes for the same value, so a writer can switch between the two
// without a client seeing a byte change. The readers of JSON from outside keep a number too large
// for a double from failing the whole document (OutOfRangeNumber).
//
//   std::string body;
//   body += R"({"name":)";
//   json::AppendString(body, module.name);  // "files", with quotes and escapes
//   body += '}';
//
// And the reading of JSON text from outside (files, peers) with a bound on its nesting:
//
//   auto document = json::ParseBounded(text, 100);
//   if (!document && errors::Is(document.error(), json::ErrTooDeep())) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/errors/errors.h"

namespace tools::json {

// The errors of ParseBounded, recognised by identity.
const Error& ErrInvalid();  // "invalid JSON"
const Error& ErrTooDeep();  // "JSON nests too deep"

// Parses `text` as one JSON value. Containers that open deeper than `max_depth` levels (the
// outermost one is at depth 0) are dropped unbuilt while the parse goes on to the end, and the
// result is then ErrTooDeep; text that is no JSON is ErrInvalid (whatever its depth). The parser itself does not
// recurse, so neither the stack nor the memory of the document grows with the nesting of the
// text; what the parse keeps per open container is a pointer and a bit. Numbers beyond a
// double's range are read as Parse reads them.
Result<nlohmann::json> ParseBounded(std::string_view text, int max_depth);

// Appends `value` as a JSON string, quotes included. `"` and `\` are escaped, the controls
// with a short form as `\b \f \n \r \t`, the other bytes below 0x20 as `\u00xx`; DEL and
// well-formed UTF-8 are written as they are. A value that is not well-formed UTF-8 is written by
// nlohmann::json, which puts U+FFFD in place of each broken sequence.
void AppendString(std::string& out, std::string_view value);

// Reads a JSON document that a client or a module sent. A syntax error fails with the reader's
// own description (without its exception number). A number beyond the range of a double
// (1e400, or an integer of 400 digits) fails no longer the whole document: it is read as a
// binary value that holds the number's text, which OutOfRangeNumber recognises, so that a reader
// refuses it where it looks for a value and never sees it under a key it ignores. Documents
// without such numbers cost one parse, as nlohmann::json::parse does.
Result<nlohmann::json> Parse(std::string_view text);

// The text of a number that Parse found out of range; nothing for any other value.
std::optional<std::string_view> OutOfRangeNumber(const nlohmann::json& value);

}  // namespace tools::json
