#include "tools/logging/formatters/formatters.h"

#include <algorithm>
#include <array>
#include <climits>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "tools/authentication/authentication.h"

namespace tools::formatters {
namespace {

constexpr std::string_view kNoTraceId = "00000000000000000000000000000000";

// The record time in the local zone. Records of one second share the text, so each thread keeps
// the last one it wrote instead of converting every time.
void AppendTime(std::string& out, std::optional<logging::Record::Time> time) {
  if (!time) {
    out.append("0001-01-01 00:00:00");
    return;
  }
  thread_local int64_t cached_second = INT64_MIN;
  thread_local char text[32];
  thread_local size_t length = 0;
  int64_t second = std::chrono::floor<std::chrono::seconds>(time->time_since_epoch()).count();
  if (second != cached_second) {
    std::time_t t = static_cast<std::time_t>(second);
    std::tm local{};
    localtime_r(&t, &local);
    length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    cached_second = second;
  }
  out.append(text, length);
}

bool IsReservedKey(std::string_view key) {
  return key == kTimeKey || key == kMessageKey || key == kLevelKey || key == kFieldErrorKey;
}

struct Item {
  std::string_view key;
  std::string_view value;
  // Which of two fields of one key is written: a renamed caller field takes the place of a field
  // that already had the prefixed name, and a field added by the formatters takes the place of
  // a caller's.
  int rank;
};

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(' ');
  out.append(key);
  out.push_back('=');
  logging::AppendValue(out, value);
}

Status Wrap(Status status, std::string_view message) {
  if (status) return status;
  return Fail(errors::Wrap(status.error(), std::string(message)));
}

}  // namespace

Status TextFormatter::Format(logging::Record& record, std::string& out) const {
  out.append(kTimeKey);
  out.append("=\"");  // the layout holds a space, so the time is always quoted
  AppendTime(out, record.GetTime());
  out.push_back('"');
  out.push_back(' ');
  out.append(kLevelKey);
  out.push_back('=');
  out.append(logging::LevelName(record.GetLevel()));
  if (!record.Message().empty()) AppendPair(out, kMessageKey, record.Message());

  thread_local std::vector<Item> items;
  items.clear();
  std::array<std::string, 4> renamed;  // at most one per reserved key
  size_t renames = 0;
  for (const logging::Field& field : record.EntryFields()) {
    if (IsReservedKey(field.key)) {
      std::string& key = renamed[renames++];
      key.append(kClashPrefix).append(field.key);
      items.push_back(Item{key, field.value, 1});
    } else {
      items.push_back(Item{field.key, field.value, 0});
    }
  }
  for (const logging::Field& field : record.AddedFields()) {
    items.push_back(Item{field.key, field.value, 2});
  }
  // Both lists are sorted already, so this is close to linear.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.key != b.key ? a.key < b.key : a.rank < b.rank;
  });
  for (size_t i = 0; i < items.size(); ++i) {
    if (i + 1 < items.size() && items[i + 1].key == items[i].key) continue;
    AppendPair(out, items[i].key, items[i].value);
  }
  out.push_back('\n');
  return {};
}

Status WithDatetime::Format(logging::Record& record, std::string& out) const {
  if (record.Find(kDatetimeKey) == nullptr) {
    auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    record.Set(kDatetimeKey, fmt::format_int(ms).str());
  }
  return Wrap(formatter_->Format(record, out),
              "tools formatters WithDatetime Format Format failed");
}

Status WithTraceId::Format(logging::Record& record, std::string& out) const {
  const Context* ctx = record.GetContext();
  record.Set(kTraceIdKey, ctx && trace_id_of_ ? trace_id_of_(*ctx) : std::string(kNoTraceId));
  return Wrap(formatter_->Format(record, out), "tools formatters WithTraceId Format Format failed");
}

Status WithUserId::Format(logging::Record& record, std::string& out) const {
  if (const Context* ctx = record.GetContext()) {
    if (auto info = authentication::MustGetAuthenticatedInfo(*ctx)) {
      record.Set(kUserIdKey, fmt::format_int(info->id).str());
    }
  }
  return Wrap(formatter_->Format(record, out), "tools formatters WithUserId Format Format failed");
}

std::unique_ptr<const logging::Formatter> NewChain(TraceIdOf trace_id_of) {
  return std::make_unique<WithUserId>(std::make_unique<WithTraceId>(
      std::make_unique<WithDatetime>(std::make_unique<TextFormatter>()), trace_id_of));
}

}  // namespace tools::formatters
