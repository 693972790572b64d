/*
 * Compares whole formatted lines with literal text, so a change in key order, quoting or
 * precedence fails a string match. The fixture fixes the zone and the record time, and its helper
 * sends fields through the full chain and returns the record's bytes. Fields given to that helper
 * carry their own Datetime, which keeps the real clock out of the expected text. The last two
 * tests build their own chains and call Format directly.
 */
#include "tools/logging/formatters/formatters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tools/tracing/span_context.h"
#include "tools/types/authentication_info.h"

namespace tools::formatters {
namespace {

using logging::Field;
using logging::Fields;
using logging::Level;
using logging::Record;

constexpr std::string_view kZeroTrace = "00000000000000000000000000000000";

class Formatters : public ::testing::Test {
 protected:
  // The time is written in the local zone, and its text is cached per thread by second alone. The
  // zone must therefore be set before the first record is formatted: a later change would still
  // print the old text for the same second.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // 2023-11-14 22:13:20 UTC.
  static Record::Time At() { return Record::Time(std::chrono::seconds(1'700'000'000)); }

  std::string Line(const Fields& fields, std::string_view message, Level level = Level::kInfo,
                   const Context* ctx = nullptr) {
    Record record(*chain_, fields, ctx, At(), level, message);
    auto bytes = record.Bytes();
    EXPECT_TRUE(bytes.has_value());
    return bytes ? std::string(*bytes) : std::string();
  }

  std::unique_ptr<const logging::Formatter> chain_ =
      std::make_unique<WithUserId>(std::make_unique<WithTraceId>(
          std::make_unique<WithDatetime>(std::make_unique<TextFormatter>()),
          tracing::TraceIdHexOf));
};

TEST_F(Formatters, LineHasFixedKeysFirstThenSortedFieldsWithQuotingAndClashes) {
  const std::string head = "time=\"2023-11-14 22:13:20\" logLevel=info";
  // These records have no context, so the trace id is all zeros and no userId appears; traceId
  // sorts after the other keys used here.
  const std::string trace = " traceId=" + std::string(kZeroTrace);
  // In the last case both fields end up under the key fields.message. The renamed one has rank 1
  // against 0 and sorts later, and the formatter writes the last of equal keys, so "new" replaces
  // "old".
  struct Case {
    std::string name;
    Fields fields;
    std::string message;
    std::string line;
  } cases[] = {
      {"bare message and sorted fields",
       {{"Datetime", "1"}, {"a", "1"}, {"b", "x y"}},
       "hello",
       head + " message=hello Datetime=1 a=1 b=\"x y\"" + trace},
      {"quoted message with an escaped line feed",
       {{"Datetime", "1"}},
       "done in 2s\n",
       head + " message=\"done in 2s\\n\" Datetime=1" + trace},
      {"no message key for an empty message, empty value written bare",
       {{"Datetime", "1"}, {"k", ""}},
       "",
       head + " Datetime=1 k=" + trace},
      {"upper case sorts before lower case",
       {{"Datetime", "1"}, {"Zeta", "z"}, {"alpha", "a"}},
       "m",
       head + " message=m Datetime=1 Zeta=z alpha=a" + trace},
      {"caller fields named like fixed keys get a prefix",
       {{"Datetime", "1"},
        {"logError", "e"},
        {"logLevel", "l"},
        {"message", "caller's"},
        {"time", "t"}},
       "real",
       head +
           " message=real Datetime=1 fields.logError=e fields.logLevel=l "
           "fields.message=\"caller's\" fields.time=t" +
           trace},
      {"a renamed field takes the place of one that had the prefixed name",
       {{"Datetime", "1"}, {"fields.message", "old"}, {"message", "new"}},
       "m",
       head + " message=m Datetime=1 fields.message=new" + trace},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Line(c.fields, c.message), c.line + "\n") << c.name;
  }
  EXPECT_TRUE(Line({{"Datetime", "1"}}, "", static_cast<Level>(9))
                  .starts_with("time=\"2023-11-14 22:13:20\" logLevel=unknown Datetime=1"));
}

TEST_F(Formatters, TraceAndUserComeFromTheRecordContext) {
  tracing::SpanContext span;
  // Gives 0x0a, 0x1a and so on up to 0xfa. The bytes all differ and the first has a leading zero
  // digit, so a wrong order or a dropped zero changes the text.
  for (uint8_t i = 0; i < 16; ++i) span.trace_id[i] = static_cast<uint8_t>(0x10 * i + 0xa);
  span.span_id[7] = 1;
  Context ctx = context::WithValue(tracing::ContextWithSpanContext(context::Background(), span),
                                   "authenticationInfo", types::AuthenticationInfo{.id = 77});
  // A caller's traceId gives way to the span's; a caller's Datetime is kept.
  Fields fields = {{"Datetime", "5"}, {"traceId", "caller"}};
  EXPECT_EQ(Line(fields, "m", Level::kError, &ctx),
            "time=\"2023-11-14 22:13:20\" logLevel=error message=m Datetime=5 "
            "traceId=0a1a2a3a4a5a6a7a8a9aaabacadaeafa userId=77\n");

  // With neither span nor user in the context, the trace id is zeros and the userId key is left
  // out, not written empty.
  Context plain = context::Background();
  EXPECT_EQ(Line({{"Datetime", "5"}}, "m", Level::kInfo, &plain),
            "time=\"2023-11-14 22:13:20\" logLevel=info message=m Datetime=5 traceId=" +
                std::string(kZeroTrace) + "\n");
}

TEST_F(Formatters, DatetimeIsTakenOnceFromTheClockAtFirstFormatting) {
  int calls = 0;
  WithDatetime formatter(std::make_unique<TextFormatter>(), [&] {
    ++calls;
    return Record::Time(std::chrono::milliseconds(1'700'000'000'123));
  });
  Fields fields;
  Record record(formatter, fields, nullptr, At(), Level::kInfo, "m");
  std::string first, second;
  // The first call stores Datetime in the record and the second finds it there, so the clock runs
  // once and both lines agree. The time key comes from At(), not from this clock.
  ASSERT_TRUE(formatter.Format(record, first));
  ASSERT_TRUE(formatter.Format(record, second));
  EXPECT_EQ(first, "time=\"2023-11-14 22:13:20\" logLevel=info message=m Datetime=1700000000123\n");
  EXPECT_EQ(first, second);
  EXPECT_EQ(calls, 1);
}

TEST_F(Formatters, WrappersReturnTheBytesTheyGotWithTheirOwnError) {
  class Failing : public logging::Formatter {
   public:
    Status Format(Record&, std::string& out) const override {
      out += "partial";
      return Fail(errors::New("boom"));
    }
  };
  WithUserId chain(
      std::make_unique<WithTraceId>(std::make_unique<WithDatetime>(std::make_unique<Failing>())));
  Fields fields;
  Record record(chain, fields, nullptr, At(), Level::kInfo, "m");
  std::string out;
  Status status = chain.Format(record, out);
  ASSERT_FALSE(status);
  EXPECT_EQ(out, "partial");
  // Each wrapper puts its own message in front of the error it got, so the outermost comes first
  // and the cause last.
  EXPECT_EQ(status.error().Text(),
            "tools formatters WithUserId Format Format failed: "
            "tools formatters WithTraceId Format Format failed: "
            "tools formatters WithDatetime Format Format failed: boom");
  EXPECT_FALSE(record.Bytes());
}

}  // namespace
}  // namespace tools::formatters
