/*
 * Checks what the broker output ships by comparing it with what a second output saw for the same
 * record. Two tests swap the logger's outputs for a FileLine and a RabbitmqHook over a Shipped,
 * log through the real system logger, and compare the two captures. The last test calls
 * ShippedLine directly with lines built so that a chosen byte falls on the cut.
 */
#include "tools/logging/hooks/rabbitmq_hook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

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
    // Copied because the view points into the record, which lives for one logging call. The result
    // is dereferenced unchecked, so the record must format without error.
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
  // Saved now because FileLine holds one line and each later record overwrites it, the unshipped
  // one included. After the third call, file->line belongs to "also".
  std::string first_line = file->line;
  logger.InfofWithCtx(WithLogsDisabled(ctx), "not shipped");
  // The same characters as a plain key are not the marker.
  logger.InfofWithCtx(context::WithValue(ctx, std::string(kLogsDisableKey), std::string()), "also");

  ASSERT_EQ(shipped->lines.size(), 2u);
  EXPECT_EQ(shipped->lines[0], "logstash.Discovery.system " + first_line);
  EXPECT_EQ(shipped->lines[1], "logstash.Discovery.system " + file->line);
  EXPECT_EQ(RabbitmqHook::Levels().size(), 7u);
}

TEST(RabbitmqHook, ShipsALongLineCutAndTheFileKeepsItWhole) {
  auto shipped = std::make_shared<Shipped>();
  auto file = std::make_shared<FileLine>();
  logging::Entry logger = system_logger::New();
  logger.GetCore()->ReplaceOutputs({file, std::make_shared<RabbitmqHook>(shipped, "k")});

  logger.Logf(logging::Level::kError, "echoed {}", std::string(3 << 20, 'x'));

  ASSERT_EQ(shipped->lines.size(), 1u);
  // Drops the key "k" and the space that Shipped puts before the line.
  std::string line = shipped->lines[0].substr(2);
  EXPECT_GT(file->line.size(), size_t{3} << 20);
  EXPECT_LE(line.size(), kMaxShippedLine);
  EXPECT_EQ(line, ShippedLine(file->line));
  EXPECT_EQ(line.substr(0, line.find(" \u2026[cut: ")),
            file->line.substr(0, line.find(" \u2026[cut: ")));
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(ShippedLine, CutsWhereNoSequenceOrEscapeIsSplitAndClosesTheQuote) {
  // The 64 bytes reserved hold the mark (17 bytes plus the digits of the count), a closing quote
  // and the line feed.
  const size_t kept = kMaxShippedLine - 64;  // the most bytes of a line that a cut keeps
  struct Case {
    std::string name;
    std::string line;
    std::string ending;  // of the shipped copy, after the kept part
    size_t kept;
  };
  const std::string quoted = "level=info msg=\"" + std::string(kept - 15, 'a');
  const Case cases[] = {
      {"within a quoted value", quoted + std::string(100000, 'b') + "\"\n", "\"\n", kept},
      {"outside quotes", "msg=" + std::string(100000, 'c') + "\n", "\n", kept},
      {"a three-byte sequence across the cut", quoted.substr(0, quoted.size() - 2) + "\u20ac" +
                                                  std::string(100000, 'd') + "\"\n",
       "\"\n", kept - 1},
      {"a \\u escape across the cut", quoted.substr(0, quoted.size() - 3) + "\\u00e9" +
                                         std::string(100000, 'e') + "\"\n",
       "\"\n", kept - 2},
      {"an escaped quote before the cut", quoted.substr(0, quoted.size() - 3) + "\\\"" +
                                              std::string(100000, 'f') + "\"\n",
       "\"\n", kept},
  };
  for (const Case& c : cases) {
    std::string shipped = ShippedLine(c.line);
    EXPECT_EQ(shipped.substr(0, c.kept), c.line.substr(0, c.kept)) << c.name;
    // The count covers the line's own quote and line feed: the first case leaves out 1 + 100000 +
    // 2 = 100003 bytes.
    EXPECT_EQ(shipped.substr(c.kept),
              fmt::format(" \u2026[cut: {} bytes]", c.line.size() - c.kept) + c.ending)
        << c.name;
  }
  EXPECT_EQ(ShippedLine("msg=short\n"), "msg=short\n");
  // 4 + (kMaxShippedLine - 5) + 1 bytes is exactly the limit, which still ships whole.
  std::string longest = "msg=" + std::string(kMaxShippedLine - 5, 'g') + "\n";
  EXPECT_EQ(ShippedLine(longest), longest);
}

}  // namespace
}  // namespace tools::hooks
