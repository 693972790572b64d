#include "tools/logging/hooks/rabbitmq_hook.h"

#include <utility>

#include <fmt/format.h>

namespace tools::hooks {
namespace {

struct LogsDisabledMarker {};

// Room kept for the mark (its longest number has 20 digits), a closing quote and the line feed.
constexpr size_t kCutRoom = 64;

// How many bytes of `line` to keep, at most `most`, and whether they end inside a quoted value.
// Quoted values escape as the formatter does: `\"`, `\\`, the short forms, `\u` plus four and
// `\U` plus eight hexadecimal digits; an escape is kept whole or not at all.
std::pair<size_t, bool> CutPoint(std::string_view line, size_t most) {
  size_t keep = most;
  while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
  bool quoted = false;
  for (size_t i = 0; i < keep; ++i) {
    char c = line[i];
    if (!quoted) {
      quoted = c == '"';
      continue;
    }
    if (c == '"') {
      quoted = false;
    } else if (c == '\\') {
      char kind = i + 1 < line.size() ? line[i + 1] : '\0';
      size_t size = kind == 'u' ? 6 : kind == 'U' ? 10 : 2;
      if (i + size > keep) return {i, true};
      i += size - 1;
    }
  }
  return {keep, quoted};
}

}  // namespace

std::string ShippedLine(std::string_view line) {
  if (line.size() <= kMaxShippedLine) return std::string(line);
  auto [keep, quoted] = CutPoint(line, kMaxShippedLine - kCutRoom);
  std::string shipped(line.substr(0, keep));
  shipped += fmt::format(kCutMark, line.size() - keep);
  if (quoted) shipped += '"';
  shipped += '\n';
  return shipped;
}

Context WithLogsDisabled(const Context& ctx) {
  return context::WithValue(ctx, std::string(kLogsDisableKey), LogsDisabledMarker{});
}

bool LogsDisabled(const Context& ctx) {
  return ctx.ValueAs<LogsDisabledMarker>(kLogsDisableKey) != nullptr;
}

const std::vector<logging::Level>& RabbitmqHook::Levels() {
  static const auto* levels = new std::vector<logging::Level>{
      logging::Level::kPanic,   logging::Level::kFatal, logging::Level::kError,
      logging::Level::kWarning, logging::Level::kInfo,  logging::Level::kTrace,
      logging::Level::kDebug};
  return *levels;
}

Status RabbitmqHook::Fire(logging::Record& record) {
  if (const Context* ctx = record.GetContext(); ctx && LogsDisabled(*ctx)) return {};
  auto line = record.Bytes();
  if (!line) return Fail(errors::Wrap(line.error(), std::string(kFireFormatFailed)));
  if (line->size() > kMaxShippedLine) {
    logs_publisher_->Enqueue(key_, ShippedLine(*line));
  } else {
    logs_publisher_->Enqueue(key_, *line);
  }
  return {};
}

}  // namespace tools::hooks
