#include "tools/logging/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/logging/hooks/hooks.h"

namespace tools::logging {
namespace {

using ::testing::ElementsAre;

// Writes "<level> <message> k=v…", with "ctx" when the record has a context, and counts calls.
class PlainFormatter : public Formatter {
 public:
  explicit PlainFormatter(int* calls) : calls_(calls) {}
  Status Format(Record& record, std::string& out) const override {
    ++*calls_;
    out.append(LevelName(record.GetLevel())).append(" ").append(record.Message());
    for (const Field& f : record.EntryFields()) out.append(" ").append(f.key + "=" + f.value);
    if (record.GetContext() != nullptr) out.append(" ctx");
    return {};
  }

 private:
  int* calls_;
};

// Takes lines as written at once, or, while `hold` is set, keeps them until flushed.
class Lines : public ByteSink {
 public:
  Status Write(std::string_view bytes) override {
    (hold ? held : lines).emplace_back(bytes);
    return {};
  }
  Status Flush() override {
    lines.insert(lines.end(), held.begin(), held.end());
    held.clear();
    return {};
  }
  std::vector<std::string> lines, held;
  bool hold = false;
};

// Fails while `broken` is set.
class Flaky : public Output {
 public:
  Status Fire(Record&) override {
    if (broken) return Fail(errors::New("disk full"));
    return {};
  }
  bool broken = true;
};

class EntryTest : public ::testing::Test {
 protected:
  std::shared_ptr<Lines> AddSink() {
    auto sink = std::make_shared<Lines>();
    AddOutput(std::make_shared<hooks::WriterHook>(sink));
    return sink;
  }
  void AddOutput(std::shared_ptr<Output> output) {
    outputs_.push_back(std::move(output));
    core_->ReplaceOutputs(outputs_);
  }

  Core::Outputs outputs_;
  int formats_ = 0;
  std::shared_ptr<Core> core_ = std::make_shared<Core>(std::make_unique<PlainFormatter>(&formats_));
  Entry entry_{core_};
};

// Counts how often it is printed, to show that a dropped record builds no message.
struct Costly {
  int* prints;
};

}  // namespace
}  // namespace tools::logging

template <>
struct fmt::formatter<tools::logging::Costly> : fmt::formatter<std::string_view> {
  auto format(const tools::logging::Costly& c, fmt::format_context& ctx) const {
    ++*c.prints;
    return fmt::formatter<std::string_view>::format("costly", ctx);
  }
};

namespace tools::logging {
namespace {

TEST_F(EntryTest, RecordsAboveTheThresholdReachNoOutputAndBuildNoMessage) {
  auto first = AddSink();
  auto second = AddSink();
  core_->SetLevel(Level::kError);
  int prints = 0;

  entry_.Log(Level::kInfo, "info ", Costly{&prints});
  entry_.Logf(Level::kWarning, "{}", Costly{&prints});
  entry_.InfolnWithCtx(context::Background(), Costly{&prints});
  entry_.WarninglnWithCtx(context::Background(), Costly{&prints});
  entry_.Log(Level::kError, "error ", Costly{&prints});

  EXPECT_EQ(prints, 1);
  EXPECT_THAT(first->lines, ElementsAre("error error costly"));
  EXPECT_EQ(second->lines, first->lines);
  EXPECT_FALSE(entry_.Enabled(Level::kWarning));
  EXPECT_TRUE(entry_.Enabled(Level::kFatal));
}

TEST_F(EntryTest, OutputsFailOnTheirOwnWithOneNoticePerFailureStreak) {
  auto first = AddSink();
  auto flaky = std::make_shared<Flaky>();
  AddOutput(flaky);
  auto third = AddSink();
  auto warn = [&](std::string_view message) {
    ::testing::internal::CaptureStderr();
    entry_.Log(Level::kWarning, message);
    return ::testing::internal::GetCapturedStderr();
  };

  EXPECT_EQ(warn("one"), "Failed to fire hook: disk full\n");
  EXPECT_EQ(warn("two"), "");
  flaky->broken = false;
  EXPECT_EQ(warn("three"), "");
  flaky->broken = true;
  EXPECT_EQ(warn("four"), "Failed to fire hook: disk full\n");

  const auto all = ElementsAre("warning one", "warning two", "warning three", "warning four");
  EXPECT_THAT(first->lines, all);
  EXPECT_THAT(third->lines, all);
  EXPECT_EQ(formats_, 4);  // once per record, whatever the outputs

  core_->ReplaceOutputs({outputs_[0], outputs_[2]});
  EXPECT_EQ(warn("five"), "");
  EXPECT_EQ(third->lines.back(), "warning five");
}

TEST_F(EntryTest, MessageFormsFollowTheirPrintingRules) {
  auto sink = AddSink();
  core_->SetLevel(Level::kTrace);
  Context ctx = context::Background();

  entry_.Log(Level::kInfo, "a", 1, 2, "b", 3);
  entry_.Log(Level::kDebug, 1.5, std::string("x"));
  entry_.Logf(Level::kTrace, "{}-{}", 1, "two");
  entry_.ErrorlnWithCtx(ctx, "x", errors::New("failed"), 2);
  entry_.InfolnWithCtx(ctx, "a", 1, "b\n");
  entry_.WarningfWithCtx(ctx, "{}%", 50);

  // The "ln" forms keep a line break of the operand's own.
  EXPECT_THAT(sink->lines, ElementsAre("info a1 2b3", "debug 1.5x", "trace 1-two",
                                       "error x failed 2 ctx", "info a 1 b\n ctx",
                                       "warning 50% ctx"));
}

TEST_F(EntryTest, DerivedEntriesLeaveTheBaseUnchanged) {
  auto sink = AddSink();
  Entry base = entry_.WithFields({{"service", "a"}});
  Entry derived = base.WithFields({{"count", 3}, {"service", "b"}})
                      .WithFields({{"error", errors::New("bad thing")}});

  base.Log(Level::kInfo, "base");
  derived.Log(Level::kInfo, "derived");
  EXPECT_THAT(sink->lines,
              ElementsAre("info base service=a", "info derived count=3 error=bad thing service=b"));
}

// A sink that holds lines back must have written them by the time an error-level record's
// logging call returns (the process may end next), and when its output is replaced.
TEST_F(EntryTest, HeldLinesAreWrittenWithAnErrorRecordAndWhenTheOutputIsReplaced) {
  auto sink = AddSink();
  sink->hold = true;
  entry_.Log(Level::kInfo, "one");
  entry_.Log(Level::kWarning, "two");
  EXPECT_TRUE(sink->lines.empty());
  entry_.Log(Level::kError, "three");
  EXPECT_THAT(sink->lines, ElementsAre("info one", "warning two", "error three"));

  entry_.Log(Level::kInfo, "four");
  EXPECT_THAT(sink->held, ElementsAre("info four"));
  core_->ReplaceOutputs({});
  EXPECT_EQ(sink->lines.back(), "info four");
}

// A fatal record leaves ending the process to its caller, who may have more to write first;
// a panic record throws once every output has it.
TEST_F(EntryTest, FatalRecordIsWrittenAtOnceAndPanicThrows) {
  auto sink = AddSink();
  sink->hold = true;
  bool exited = false;
  core_->SetExitFunc([&](int) { exited = true; });

  entry_.Logf(Level::kFatal, "cannot start: {}", "no broker");
  EXPECT_THAT(sink->lines, ElementsAre("fatal cannot start: no broker"));
  EXPECT_FALSE(exited);

  try {
    entry_.Logf(Level::kPanic, "nil {}", "module");
    ADD_FAILURE() << "no panic";
  } catch (const tools::Panic& panic) {
    EXPECT_STREQ(panic.what(), "nil module");
  }
  EXPECT_EQ(sink->lines.back(), "panic nil module");
}

}  // namespace
}  // namespace tools::logging
