// Fuzz target for the log record line: the system logger's formatter chain over a message and
// fields of any bytes, including fields named like the line's own keys. Besides crashes, leaks
// and hangs it stops on a broken promise: a record is one line of UTF-8 text, with no control
// character but its final line feed, whatever its values hold.
//
// Input: one byte for the level, then the message and the fields' values, one per line, each
// field's line beginning with a byte that picks its key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/logging/formatters/formatters.h"
#include "tools/logging/record.h"
#include "tools/text/text.h"

namespace {

namespace logging = tools::logging;

constexpr std::string_view kKeys[] = {
    "time",     "logLevel", "message", "logError", "Datetime", "traceId", "userId",
    "fields.a", "module",   "a",       "",         "z z",      "é",
};

std::string_view NextLine(std::string_view& input) {
  const std::size_t end = input.find('\n');
  std::string_view line = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return line;
}

bool IsOneLineOfText(std::string_view line) {
  if (line.empty() || line.back() != '\n') return false;
  line.remove_suffix(1);
  for (std::size_t i = 0; i < line.size();) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7F) return false;
    const std::size_t n = tools::text::Utf8SequenceLength(line, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto level = static_cast<logging::Level>(data[0] % 8);
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view message = NextLine(input);
  logging::Fields fields;
  while (!input.empty()) {
    std::string_view line = NextLine(input);
    if (line.empty()) continue;
    const std::string_view key = kKeys[static_cast<unsigned char>(line[0]) % std::size(kKeys)];
    logging::SetField(fields, key, std::string(line.substr(1)));
  }

  static const auto chain = tools::formatters::NewChain();
  logging::Record record(*chain, fields, nullptr,
                         logging::Record::Time(std::chrono::seconds(1772366405)), level, message);
  auto line = record.Bytes();
  if (!line || !IsOneLineOfText(*line)) __builtin_trap();
  return 0;
}
