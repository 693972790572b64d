/*
 * Walks a record's fields in schema order, descends into nested records and rewrites text fields
 * in place by the comma-separated modifiers of their tags. The first unknown modifier stops the
 * walk, and changes made before it remain.
 */
#include "tools/rest/rest_service/sanitizer.h"

#include <fmt/format.h>

#include "tools/rest/validation/rules.h"
#include "tools/text/text.h"

namespace tools::rest_service {
namespace {

// Byte offset just past leading white space.
size_t LeadingSpace(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // NextRune moves next past a whole code point; pos follows only if that was white space.
    size_t next = pos;
    if (!validation::IsSpace(validation::NextRune(text, next))) break;
    pos = next;
  }
  return pos;
}

// Byte offset where trailing white space begins.
size_t TrailingSpace(std::string_view text) {
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    // Scans forward because code points vary in length, and pos is already past the current one
    // here. "a b " gives 3, and text that is all white space gives 0.
    if (!validation::IsSpace(validation::NextRune(text, pos))) end = pos;
  }
  return end;
}

Status Apply(std::string_view modifier, std::string& text, std::string_view field) {
  if (modifier == "trim") {
    text.erase(TrailingSpace(text));
    text.erase(0, LeadingSpace(text));
  } else if (modifier == "ltrim") {
    text.erase(0, LeadingSpace(text));
  } else if (modifier == "rtrim") {
    text.erase(TrailingSpace(text));
  } else if (modifier == "lcase") {
    text = tools::text::AsciiLower(text);
  } else if (modifier == "ucase") {
    text = tools::text::AsciiUpper(text);
  } else {
    return Fail(errors::New(fmt::format("unknown modifier '{}' on field '{}'", modifier, field)));
  }
  return {};
}

}  // namespace

Status SanitizeRecord(validation::RecordPtr record) {
  for (const auto& field : record.schema().fields()) {
    if (auto nested = field->MutableRecord(record.record())) {
      if (auto st = SanitizeRecord(*nested); !st) return st;
    }
    std::string_view mods = field->tags().mod;
    if (mods.empty()) continue;
    std::string* text = field->MutableText(record.record());
    while (!mods.empty()) {
      size_t comma = mods.find(',');
      std::string_view modifier = mods.substr(0, comma);
      // A trailing comma leaves nothing and ends the loop, but an empty name between two commas
      // reaches Apply and fails.
      mods = comma == std::string_view::npos ? std::string_view() : mods.substr(comma + 1);
      // Modifiers change texts only; on other fields they have nothing to do.
      std::string ignored;
      if (auto st = Apply(modifier, text ? *text : ignored, field->Name()); !st) return st;
    }
  }
  return {};
}

}  // namespace tools::rest_service
