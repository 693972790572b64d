// What tracing costs a request: the server span with and without an incoming "traceparent",
// a child span, reading the trace id for a log record, and parsing a "baggage" header.
#include <benchmark/benchmark.h>

#include "tools/tracing/baggage.h"
#include "tools/tracing/tracing.h"

namespace {

using namespace tools;

void BM_ServerSpan(benchmark::State& state) {
  tracing::ServerTracing server("discovery");
  auto run = tracing::GetTracer("cmd").Start(Context(), "Run");
  http::Request request{.method = "PUT", .target = "/api/module/v1/discovery/auth"};
  request.route = "/api/module/v1/discovery/:name";
  request.remote_address = "10.0.0.5:40000";
  request.context = run.context;
  request.headers.Add("Host", "discovery:8080");
  request.headers.Add("User-Agent", "module/1.0");
  if (state.range(0)) {
    request.headers.Add("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  }
  http::Response response;
  for (auto _ : state) {
    auto started = server.Start(request);
    server.End(*started.span, response);
    benchmark::DoNotOptimize(started);
  }
}
BENCHMARK(BM_ServerSpan)->ArgName("traceparent")->Arg(0)->Arg(1);

void BM_ChildSpan(benchmark::State& state) {
  tracing::Tracer tracer = tracing::GetTracer("cmd");
  auto run = tracer.Start(Context(), "Run");
  for (auto _ : state) {
    auto child = tracer.Start(run.context, "work");
    child.span->End();
    benchmark::DoNotOptimize(child);
  }
}
BENCHMARK(BM_ChildSpan);

void BM_TraceIdOfContext(benchmark::State& state) {
  auto run = tracing::GetTracer("cmd").Start(Context(), "Run");
  Context ctx = context::WithValue(run.context, "other", 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tracing::SpanContextFromContext(ctx).TraceIdHex());
  }
}
BENCHMARK(BM_TraceIdOfContext);

// A "baggage" header of `range` one-letter members with distinct keys: only the members within
// the limits are read, so the time stays flat however many the client sends.
void BM_ParseBaggage(benchmark::State& state) {
  std::string header;
  for (int64_t i = 0; i < state.range(0); ++i) {
    if (i > 0) header += ',';
    header += "k" + std::to_string(i) + "=v";
  }
  for (auto _ : state) benchmark::DoNotOptimize(tracing::ParseBaggage(header));
}
BENCHMARK(BM_ParseBaggage)->ArgName("members")->Arg(10)->Arg(180)->Arg(173'000);

}  // namespace

BENCHMARK_MAIN();
