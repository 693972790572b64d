/*
 * Sends requests through a chain of ServerMiddleware and a stub handler, then checks the spans
 * that come out. The handler notes in seen_ the span context it was given, and recorded_ collects
 * the ended spans, so a test can compare the two. base_ is the context that a request starts with;
 * a test that needs a surrounding span sets it before calling Make.
 */
#include "tools/tracing/http_middleware.h"

#include <gtest/gtest.h>

#include "tools/testing/run_task.h"
#include "tools/tracing/tracing_testing.h"

namespace tools::tracing {
namespace {

class TracingTest : public ::testing::Test {
 protected:
  // This relies on the declaration order of the members: recorded_ is built first and handed to
  // provider_, which chain_ then uses.
  TracingTest()
      : provider_(std::make_shared<tracing::TracerProvider>(
            tracing::TracerProviderOptions{.processors = {recorded_}})),
        chain_(http::Chain(
            {ServerMiddleware("discovery", {.provider = provider_,
                                            .propagator = tracing::TraceContextPropagator()})},
            [this](http::Request& request, http::Response& response) {
              return Handler(request, response);
            })) {}

  http::Task<> Handler(http::Request& request, http::Response& response) {
    seen_ = tracing::SpanContextFromContext(request.context);
    // This path plays a handler that attaches an error and answers 500.
    if (request.path == "/fail") {
      request.errors.push_back(errors::New("boom"));
      response.status = 500;
    }
    co_return;
  }

  http::Request Make(std::string route, std::string path = "/x") {
    http::Request request;
    request.method = "GET";
    request.path = std::move(path);
    request.route = std::move(route);
    request.context = base_;
    return request;
  }

  std::shared_ptr<tracing::testing::RecordingProcessor> recorded_ =
      std::make_shared<tracing::testing::RecordingProcessor>();
  std::shared_ptr<tracing::TracerProvider> provider_;
  http::Handler chain_;
  Context base_;
  tracing::SpanContext seen_;
};

TEST_F(TracingTest, ContinuesTheCallersTraceFromTraceparent) {
  auto request = Make("/api/v1/discovery/:name");
  request.headers.Add("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  tools::testing::Serve(chain_, request);

  EXPECT_EQ(seen_.TraceIdHex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  auto ended = recorded_->Ended();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].name, "/api/v1/discovery/:name");
  EXPECT_EQ(ended[0].kind, tracing::SpanKind::kServer);
  EXPECT_EQ(ended[0].parent.SpanIdHex(), "00f067aa0ba902b7");
  // The handler ran inside the very span that was recorded, not directly under the caller's.
  EXPECT_EQ(ended[0].span_context.SpanIdHex(), seen_.SpanIdHex());
  // The request gets its own scope back.
  EXPECT_FALSE(tracing::SpanContextFromContext(request.context).IsValid());
}

TEST_F(TracingTest, WithoutTraceparentTheScopesSpanIsTheParent) {
  auto run = provider_->GetTracer("cmd").Start(Context(), "Run");
  // Has to come before Make, which copies base_ into the request.
  base_ = run.context;
  auto request = Make("/api/health-check");
  tools::testing::Serve(chain_, request);
  EXPECT_EQ(seen_.trace_id, tracing::SpanContextFromContext(run.context).trace_id);
  // Same trace but another span id: the request gets a span of its own within the run's trace.
  EXPECT_NE(seen_.span_id, tracing::SpanContextFromContext(run.context).span_id);
}

TEST_F(TracingTest, NamesUnroutedRequestsAndMarksServerErrors) {
  // The empty route leads to the name made from the method, while the path picks the failing
  // branch of Handler.
  auto request = Make("", "/fail");
  tools::testing::Serve(chain_, request);
  auto ended = recorded_->Ended();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].name, "HTTP GET route not found");
  EXPECT_EQ(ended[0].status.code, tracing::StatusCode::kError);
  EXPECT_NE(tracing::FindAttribute(ended[0].attributes, tracing::kHttpErrors), nullptr);
}

}  // namespace
}  // namespace tools::tracing
