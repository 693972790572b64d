/*
 * Checks the spans that ServerTracing makes, calling Start and End directly without a middleware
 * chain. The fixture holds an open "Run" span whose context the requests start in, so it is the
 * parent when the headers name none. Finish takes a request through both calls and returns the
 * last span that the recorder collected; the tests about parentage call Start alone and look at
 * the span while it is still open.
 */
#include "tools/tracing/http_server.h"

#include <gtest/gtest.h>

#include "tools/tracing/tracing_testing.h"

namespace tools::tracing {
namespace {

class ServerSpans : public ::testing::Test {
 protected:
  // Runs after the member initialisers, so provider_ exists by now. The run is not ended here,
  // which leaves the request's span as the last one ended in Finish.
  ServerSpans() { run_ = provider_->GetTracer("cmd").Start(Context(), "Run"); }

  http::Request Request(std::string method, std::string route, std::string target) {
    http::Request request{.method = std::move(method), .target = std::move(target)};
    request.route = std::move(route);
    request.context = run_.context;
    request.remote_address = "10.1.2.3:51234";
    return request;
  }

  SpanData Finish(const http::Request& request, const http::Response& response,
                  std::string_view errors_text = {}) {
    StartedSpan started = tracing_.Start(request);
    EXPECT_EQ(SpanFromContext(started.context), started.span);
    tracing_.End(*started.span, response, errors_text);
    auto ended = recorder_->Ended();
    // An empty SpanData lets the test's own checks fail; back() on an empty vector would be
    // undefined.
    return ended.empty() ? SpanData{} : ended.back();
  }

  std::shared_ptr<testing::RecordingProcessor> recorder_ =
      std::make_shared<testing::RecordingProcessor>();
  // The declaration order matters: recorder_ goes into provider_, and provider_ into tracing_.
  std::shared_ptr<const TracerProvider> provider_ =
      std::make_shared<const TracerProvider>(TracerProviderOptions{.processors = {recorder_}});
  // No propagator is given, so the process-wide one is used, and the "traceparent" test below
  // depends on it reading that header.
  ServerTracing tracing_{"discovery", {.provider = provider_}};
  StartedSpan run_;
};

TEST_F(ServerSpans, NamesTheSpanByRouteAndCarriesTheServerAttributes) {
  http::Request request = Request("POST", "/api/v1/discovery/:name", "/api/v1/discovery/auth?x=1");
  request.headers.Add("Host", "registry.local:8080");
  request.headers.Add("User-Agent", "probe/1.0");
  request.headers.Add("X-Forwarded-For", " 192.0.2.7 , 10.0.0.1");
  request.body = "{}";
  SpanData span = Finish(request, {.status = 200, .body = "hello"});

  EXPECT_EQ(span.name, "/api/v1/discovery/:name");
  EXPECT_EQ(span.kind, SpanKind::kServer);
  EXPECT_EQ(span.status.code, StatusCode::kUnset);
  // The comparison covers order as well: Start's attributes in the order it adds them, then the
  // two that End sets. The lengths 2 and 5 are the sizes of "{}" and "hello", and the port appears
  // because 8080 is not the default of plain HTTP.
  EXPECT_EQ(span.attributes, (Attributes{
                                 {"http.method", "POST"},
                                 {"http.scheme", "http"},
                                 {"http.flavor", "1.1"},
                                 {"net.host.name", "discovery"},
                                 {"net.host.port", int64_t{8080}},
                                 {"http.target", "/api/v1/discovery/auth?x=1"},
                                 {"http.route", "/api/v1/discovery/:name"},
                                 {"net.sock.peer.addr", "10.1.2.3"},
                                 {"net.sock.peer.port", int64_t{51234}},
                                 {"http.user_agent", "probe/1.0"},
                                 {"http.client_ip", "192.0.2.7"},
                                 {"http.request_content_length", int64_t{2}},
                                 {"http.status_code", int64_t{200}},
                                 {"http.response_content_length", int64_t{5}},
                             }));
}

TEST_F(ServerSpans, NamesAnUnmatchedRequestByItsMethod) {
  http::Request request = Request("DELETE", "", "/nowhere");
  request.remote_address = "[::1]:9000";
  // Names the port outright, yet it is the scheme's default, so no port attribute is expected.
  request.headers.Add("Host", "registry.local:80");
  SpanData span = Finish(request, {.status = 404});
  EXPECT_EQ(span.name, "HTTP DELETE route not found");
  EXPECT_EQ(FindAttribute(span.attributes, "http.route"), nullptr);
  EXPECT_EQ(FindAttribute(span.attributes, "net.host.port"), nullptr);  // the default port
  EXPECT_EQ(AttributeText(*FindAttribute(span.attributes, "net.sock.peer.addr")), "::1");
  // A 404 is below the 500 from which End marks a span failed.
  EXPECT_EQ(span.status.code, StatusCode::kUnset);
}

TEST_F(ServerSpans, MarksServerErrorsAndKeepsTheErrorText) {
  // The error text must come out unchanged, with its line feed.
  SpanData span = Finish(Request("GET", "/x", "/x"), {.status = 503}, "Error #01: store failed\n");
  EXPECT_EQ(span.status.code, StatusCode::kError);
  EXPECT_EQ(AttributeText(*FindAttribute(span.attributes, "http.status_code")), "503");
  EXPECT_EQ(AttributeText(*FindAttribute(span.attributes, "http.errors")),
            "Error #01: store failed\n");
}

TEST_F(ServerSpans, JoinTheCallersTraceWhenTheRequestCarriesOne) {
  http::Request request = Request("GET", "/x", "/x");
  request.headers.Add("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  StartedSpan started = tracing_.Start(request);
  EXPECT_EQ(SpanContextFromContext(started.context).TraceIdHex(),
            "0af7651916cd43dd8448eb211c80319c");
  // The header's span wins as parent, although the request's context holds the run's span.
  EXPECT_EQ(started.span->Data().parent.SpanIdHex(), "b7ad6b7169203331");
}

TEST_F(ServerSpans, RequestsWithoutTraceHeadersShareTheRunTrace) {
  http::Request request = Request("GET", "/x", "/x");
  // A malformed header must not start a new trace: the run's span stays the parent, just as for a
  // request without the header.
  request.headers.Add("traceparent", "00-not-a-valid-header");
  StartedSpan first = tracing_.Start(request);
  StartedSpan second = tracing_.Start(Request("GET", "/x", "/x"));
  const SpanContext& run = run_.span->span_context();
  EXPECT_EQ(first.span->span_context().trace_id, run.trace_id);
  EXPECT_EQ(second.span->span_context().trace_id, run.trace_id);
  // Requests that share a trace must still get span ids of their own.
  EXPECT_NE(first.span->span_context().span_id, second.span->span_context().span_id);
  EXPECT_EQ(first.span->Data().parent, run);
}

}  // namespace
}  // namespace tools::tracing
