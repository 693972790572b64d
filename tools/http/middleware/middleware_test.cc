/*
 * Runs the request-log and recovery layers without a server: each test chains them before a small
 * handler, runs the chain to its end on a hand-made request and checks what came out. A logger
 * that keeps its lines in memory and a formatter that prints a few fields make whole log lines
 * comparable. For a streamed answer the test plays the server and calls the response's stream
 * function itself. The recovery tests keep the log layer outermost, so they also show how a caught
 * exception looks to the layers around it.
 */
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/http/middleware/recovery.h"
#include "tools/http/middleware/request_log.h"
#include "tools/testing/run_task.h"

namespace tools::http_middleware {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class RecordingLogger final : public logging::CtxLogger {
 public:
  struct Line {
    logging::Level level;
    std::string message;
    // Null when the context has no such value. This pointer does not keep the value alive, so
    // tests only compare it with null.
    const std::string* mark;  // the context's "mark" value
  };
  // Lets every level through, so that info and error lines are both recorded.
  bool Enabled(logging::Level) const override { return true; }
  void LogWithCtx(logging::Level level, const Context& ctx, std::string message) const override {
    lines.push_back({level, std::move(message), ctx.ValueAs<std::string>("mark")});
  }
  // Mutable because the logger interface logs through a const method. There is no lock, so it
  // suits chains that run on one thread.
  mutable std::vector<Line> lines;
};

// Stores the path just as given, escapes included, which leaves the decoding to the layer under
// test. The remote address has a port so that the tests can see it dropped from the client's IP.
http::Request Make(std::string path, std::string query = "") {
  http::Request request;
  request.method = "GET";
  request.path = std::move(path);
  request.query = std::move(query);
  request.target = request.path + (request.query.empty() ? "" : "?" + request.query);
  request.remote_address = "10.1.2.3:5555";
  return request;
}

// The error text comes after the bar, so a line that ends in "|" had no errors.
std::string Line(const LogParams& p) {
  return fmt::format("{} {} {} {} size={}|{}", p.status_code, p.method, p.path, p.client_ip,
                     p.body_size, p.error_message);
}

class RequestLogTest : public ::testing::Test {
 protected:
  // Builds a new chain for each call, but all of them write to logger_, so the lines of several
  // calls in one test add up.
  http::Response Serve(http::Request request, http::Handler handler) {
    auto chain = http::Chain(
        {LogMiddleware(
            {.logger = &logger_, .formatter = Line, .skip_paths = {"/skip", "/metrics"}})},
        std::move(handler));
    return tools::testing::Serve(chain, request);
  }
  RecordingLogger logger_;
};

// Sets no status, yet is logged as 200; its four-byte body gives the size=4 in the expected lines.
http::Task<> Ok(http::Request& request, http::Response& response) {
  // The line is written with the context as the handlers left it.
  request.context = context::WithValue(request.context, "mark", std::string("after handler"));
  response.body = "four";
  co_return;
}

TEST_F(RequestLogTest, WritesOneInfoLineWithPathAndQueryAfterTheHandler) {
  Serve(Make("/api/v1/discovery", "limit=5&type=core"), Ok);
  ASSERT_EQ(logger_.lines.size(), 1u);
  EXPECT_EQ(logger_.lines[0].level, logging::Level::kInfo);
  EXPECT_EQ(logger_.lines[0].message,
            "200 GET /api/v1/discovery?limit=5&type=core 10.1.2.3 size=4|");
  // Ok adds the mark to the request's context, so it is found only if the layer reads the context
  // after the handler has run.
  ASSERT_NE(logger_.lines[0].mark, nullptr);
}

// Hands a streamed answer's function its pieces' sizes, as the server would.
class CountingStream final : public http::ResponseStream {
 public:
  // Drops the bytes and counts them, and never fails; the count is what the log line reports as
  // the size.
  http::Task<Status> Write(std::string_view bytes) override {
    written_ += static_cast<int64_t>(bytes.size());
    co_return Status{};
  }
  const Context& Scope() const override { return scope_; }
  int64_t BytesWritten() const override { return written_; }

 private:
  Context scope_;
  int64_t written_ = 0;
};

TEST_F(RequestLogTest, LogsAStreamOnceItHasEndedWithTheBytesItWrote) {
  // Does not use the fixture's Serve, whose request would be gone before the stream is run.
  auto chain =
      http::Chain({LogMiddleware({.logger = &logger_, .formatter = Line})},
                  [](http::Request&, http::Response& response) -> http::Task<> {
                    response.stream = [](http::ResponseStream& out) -> http::Task<> {
                      co_await out.Write("abc");
                      throw std::runtime_error("gone");  // an end by exception is an end too
                    };
                    co_return;
                  });
  http::Request request = Make("/events");  // lives until the stream ends, as in the server
  http::Response response = tools::testing::Serve(chain, request);
  // The chain has finished but the stream has not run, so nothing may be logged yet.
  EXPECT_TRUE(logger_.lines.empty());
  ASSERT_TRUE(response.stream);
  CountingStream out;
  // The layer has to let the exception through after writing its line, so that the caller still
  // learns that the stream broke off.
  EXPECT_THROW(tools::testing::RunTask(response.stream(out)), std::runtime_error);
  ASSERT_EQ(logger_.lines.size(), 1u);
  // Three bytes were written before the throw. The exception adds no error text after the bar.
  EXPECT_EQ(logger_.lines[0].message, "200 GET /events 10.1.2.3 size=3|");
}

TEST_F(RequestLogTest, SkipsListedPathsWhateverTheirQueryOrEscapes) {
  Serve(Make("/skip"), Ok);
  Serve(Make("/metrics", "x=1"), Ok);
  // %73 is "s" and, in the next request, %65 is "e", so both decode to listed paths.
  Serve(Make("/%73kip"), Ok);
  Serve(Make("/m%65trics", "x=%41"), Ok);
  // Only whole paths are skipped: this one merely begins with a listed path and is the one line of
  // the five.
  Serve(Make("/skip/more"), Ok);
  ASSERT_EQ(logger_.lines.size(), 1u);
  EXPECT_THAT(logger_.lines[0].message, HasSubstr("/skip/more"));
}

TEST_F(RequestLogTest, WritesTheDecodedPathWithTheQueryAsItCame) {
  Serve(Make("/api/v1/discovery/a%20b%2Fc", "name=a%20b"), Ok);
  ASSERT_EQ(logger_.lines.size(), 1u);
  // In the path %20 becomes a space and %2F a slash, while the %20 in the query stays as it was
  // sent.
  EXPECT_THAT(logger_.lines[0].message, HasSubstr(" /api/v1/discovery/a b/c?name=a%20b "));
}

// The attached errors decide the level; a 404 alone is not what this test relies on.
TEST_F(RequestLogTest, WritesAtErrorLevelWithTheNumberedErrorsWhenHandlersAttachedSome) {
  Serve(Make("/x"), [](http::Request& request, http::Response& response) -> http::Task<> {
    request.errors.push_back(errors::New("first"));
    request.errors.push_back(errors::Wrap(errors::New("cause"), "second"));
    response.status = 404;
    co_return;
  });
  ASSERT_EQ(logger_.lines.size(), 1u);
  EXPECT_EQ(logger_.lines[0].level, logging::Level::kError);
  // Errors are numbered from 01 in the order attached, one to a line, with a wrapped error's cause
  // after its own text. No body was written, hence size=-1.
  EXPECT_EQ(logger_.lines[0].message,
            "404 GET /x 10.1.2.3 size=-1|Error #01: first\nError #02: second: cause\n");
}

TEST(RequestLog, WithoutFormatterWritesTheFieldsAndWithResponseKeepsTheBody) {
  RecordingLogger logger;
  auto chain = http::Chain({LogMiddleware({.logger = &logger, .with_response = true})}, Ok);
  auto request = Make("/a");
  tools::testing::Serve(chain, request);
  ASSERT_EQ(logger.lines.size(), 1u);
  EXPECT_THAT(logger.lines[0].message, HasSubstr(" 200 "));
  EXPECT_THAT(logger.lines[0].message, HasSubstr(" GET /a "));
  // with_response puts the body into the default line, just before its closing brace.
  EXPECT_THAT(logger.lines[0].message, HasSubstr(" four}"));
}

class RecoveryTest : public ::testing::Test {
 protected:
  // The log layer comes first and is therefore the outer one: it sees the response as Recovery
  // left it, not the exception.
  http::Handler Chain(http::Handler handler) {
    return http::Chain(
        {LogMiddleware({.logger = &logger_, .formatter = Line}),
         Recovery([this](std::string_view text) { reports_.emplace_back(text); },
                  [this](http::Request&, http::Response& response, std::string_view what) {
                    // Copied, since the text arrives as a view and is checked after the chain has
                    // finished.
                    handled_.emplace_back(what);
                    response.status = 500;
                    response.body = R"({"Message":"internal server error"})";
                  })},
        std::move(handler));
  }
  RecordingLogger logger_;
  std::vector<std::string> reports_;
  std::vector<std::string> handled_;
};

TEST_F(RecoveryTest, AnswersAnAbortThroughTheHandlerAndReportsIt) {
  auto request = Make("/boom");
  auto response = tools::testing::Serve(Chain([](http::Request&, http::Response&) -> http::Task<> {
                                          // The co_return after the throw is never reached, but it
                                          // makes the lambda a coroutine, so the exception travels
                                          // through the task as in a real handler.
                                          throw Panic("nil module");
                                          co_return;
                                        }),
                                        request);
  EXPECT_EQ(response.status, 500u);
  EXPECT_THAT(handled_, ElementsAre("nil module"));
  ASSERT_EQ(reports_.size(), 1u);
  // The report opens with the terminal code for red.
  EXPECT_THAT(reports_[0], StartsWith("\n\n\x1b[31m"));
  EXPECT_THAT(reports_[0], HasSubstr("[Recovery] "));
  EXPECT_THAT(reports_[0], HasSubstr(" panic recovered:\nnil module\n"));
  EXPECT_THAT(reports_[0], HasSubstr("tools::Panic"));
  // The request log outside the recovery layer sees an ordinary 500.
  ASSERT_EQ(logger_.lines.size(), 1u);
  // A panic that was answered leaves the line at info level.
  EXPECT_EQ(logger_.lines[0].level, logging::Level::kInfo);
  EXPECT_THAT(logger_.lines[0].message, StartsWith("500 GET /boom"));
}

TEST_F(RecoveryTest, WritesNoAnswerWhenTheClientIsGone) {
  auto request = Make("/gone");
  request.headers.Add("Authorization", "Bearer secret");
  auto response = tools::testing::Serve(
      Chain([](http::Request&, http::Response& response) -> http::Task<> {
        response.status = 202;
        // Broken pipe is the error of writing to a connection that the peer has closed; Recovery
        // tells it apart from other exceptions and abandons the response.
        throw std::system_error(std::make_error_code(std::errc::broken_pipe), "write");
        co_return;
      }),
      request);
  EXPECT_TRUE(response.abandon);
  EXPECT_TRUE(handled_.empty());
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_THAT(reports_[0], HasSubstr("Broken pipe"));
  // The header's name stays in the report, but its value is replaced by a star.
  EXPECT_THAT(reports_[0], HasSubstr("Authorization: *\r\n"));
  EXPECT_THAT(reports_[0], ::testing::Not(HasSubstr("secret")));
  ASSERT_EQ(logger_.lines.size(), 1u);
  // Unlike the answered panic, this is logged as an error, and the 202 set before the throw stays
  // because no handler replaced it.
  EXPECT_EQ(logger_.lines[0].level, logging::Level::kError);
  EXPECT_THAT(logger_.lines[0].message, StartsWith("202 GET /gone"));
}

}  // namespace
}  // namespace tools::http_middleware
