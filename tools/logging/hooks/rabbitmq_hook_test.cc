#include "tools/logging/hooks/rabbitmq_hook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/logging/entry.h"
#include "tools/logging/system_logger/system_logger.h"

namespace tools::hooks {
namespace {

class Shipped : public LineShipper {
 public:
  void Enqueue(std::string_view key, std::string_view line) override {
    lines.push_back(std::string(key) + " " + std::string(line));
  }
  std::vector<std::string> lines;
};

// Keeps the line the other outputs write.
class FileLine : public logging::Output {
 public:
  Status Fire(logging::Record& record) override {
    line = std::string(*record.Bytes());
    return {};
  }
  std::string line;
};

TEST(RabbitmqHook, ShipsTheFileLineUnlessTheContextCarriesTheMarker) {
  auto shipped = std::make_shared<Shipped>();
  auto file = std::make_shared<FileLine>();
  logging::Entry logger = system_logger::New();
  logger.GetCore()->ReplaceOutputs(
      {file, std::make_shared<RabbitmqHook>(shipped, "logstash.Discovery.system")});
  const Context ctx = context::Background();

  logger.InfofWithCtx(ctx, "shipped");
  std::string first_line = file->line;
  logger.InfofWithCtx(WithLogsDisabled(ctx), "not shipped");
  // The same characters as a plain key are not the marker.
  logger.InfofWithCtx(context::WithValue(ctx, std::string(kLogsDisableKey), std::string()), "also");

  ASSERT_EQ(shipped->lines.size(), 2u);
  EXPECT_EQ(shipped->lines[0], "logstash.Discovery.system " + first_line);
  EXPECT_EQ(shipped->lines[1], "logstash.Discovery.system " + file->line);
  EXPECT_EQ(RabbitmqHook::Levels().size(), 7u);
}

}  // namespace
}  // namespace tools::hooks
