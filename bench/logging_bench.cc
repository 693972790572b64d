// The system logger against spdlog: one info record per iteration, the request-log message with
// the five fields of a service record (Datetime, instanceID, serviceName, serviceVersion,
// traceId), written to a log file. The system logger also writes the record to its second
// output, standard output, which points at /dev/null here with one write(2) per record (the
// service does not write to the null device at all); its file output gathers lines for 10 ms and
// writes them together. spdlog writes the same line to a file
// through its own buffer, either left to fill (its default) or flushed after every record, which
// is one write(2) per record. Files go to a temporary directory that is removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "tools/logging/hooks/hooks.h"
#include "tools/logging/system_logger/system_logger.h"
#include "tools/logging/text.h"
#include "tools/tracing/span_context.h"

namespace {

using tools::logging::Entry;
using tools::system_logger::SystemLogger;

const std::string& TempDir() {
  static const std::string* dir = [] {
    std::string pattern = std::filesystem::temp_directory_path() / "logging_bench_XXXXXX";
    auto* path = new std::string(mkdtemp(pattern.data()));
    std::atexit([] { std::filesystem::remove_all(*dir); });
    return path;
  }();
  return *dir;
}

tools::Context RequestContext() {
  tools::tracing::SpanContext span;
  for (uint8_t i = 0; i < 16; ++i) span.trace_id[i] = static_cast<uint8_t>(i * 17 + 3);
  span.span_id[0] = 1;
  return tools::tracing::ContextWithSpanContext(tools::context::Background(), span);
}

// The service's set-up: file output with the service's rotation settings, then standard output.
const SystemLogger& Logger() {
  static const SystemLogger* logger = [] {
    int dev_null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto stdout_hook = std::make_shared<tools::hooks::WriterHook>(
        std::make_shared<tools::hooks::FdSink>(dev_null, "/dev/null"));
    return new SystemLogger(tools::system_logger::NewSystemLogger(
        "discovery", 0, "1.11.3", 4,
        {tools::system_logger::NewFileHook(TempDir() + "/discovery.log"), stdout_hook}));
  }();
  return *logger;
}

void BM_SystemLogger(benchmark::State& state) {
  const SystemLogger& logger = Logger();
  tools::Context ctx = RequestContext();
  for (auto _ : state) {
    logger.InfofWithCtx(ctx, "incoming request | StatusCode={} | Method={} | Path={}", 200, "GET",
                        "/api/v1/discovery");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SystemLogger)->Threads(1)->Threads(4)->UseRealTime();

std::shared_ptr<spdlog::logger> Spdlog(bool flush_every_record) {
  auto logger = std::make_shared<spdlog::logger>(
      flush_every_record ? "flushed" : "buffered",
      std::make_shared<spdlog::sinks::basic_file_sink_mt>(
          TempDir() + (flush_every_record ? "/spdlog-flushed.log" : "/spdlog-buffered.log")));
  logger->set_pattern("time=\"%Y-%m-%d %H:%M:%S\" logLevel=%l %v");
  if (flush_every_record) logger->flush_on(spdlog::level::info);
  return logger;
}

void SpdlogRecord(benchmark::State& state, spdlog::logger& logger) {
  tools::Context ctx = RequestContext();
  for (auto _ : state) {
    // The same fields as the system logger's line, with its trace and epoch milliseconds.
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    logger.info(
        "message=\"incoming request | StatusCode={} | Method={} | Path={}\" Datetime={} "
        "instanceID={} serviceName={} serviceVersion={} traceId={}",
        200, "GET", "/api/v1/discovery", ms, 0, "discovery", "1.11.3",
        tools::tracing::SpanContextFromContext(ctx).TraceIdHex());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SpdlogFlushedEveryRecord(benchmark::State& state) {
  static auto logger = Spdlog(true);
  SpdlogRecord(state, *logger);
}
BENCHMARK(BM_SpdlogFlushedEveryRecord)->Threads(1)->Threads(4)->UseRealTime();

void BM_SpdlogBuffered(benchmark::State& state) {
  static auto logger = Spdlog(false);
  SpdlogRecord(state, *logger);
}
BENCHMARK(BM_SpdlogBuffered)->Threads(1)->Threads(4)->UseRealTime();

// Quoting one value for the record line: a bare word, the request-log message (quoted, plain
// ASCII) and non-ASCII text (each character looked at on its own).
void BM_AppendValue(benchmark::State& state, std::string_view value) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    tools::logging::AppendValue(out, value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(value.size()));
}
BENCHMARK_CAPTURE(BM_AppendValue, bare, std::string_view("0af7651916cd43dd8448eb211c80319c"));
BENCHMARK_CAPTURE(BM_AppendValue, ascii,
                  std::string_view("incoming request | StatusCode=200 | Method=GET | "
                                   "Path=/api/v1/discovery?limit=10&offset=20"));
BENCHMARK_CAPTURE(BM_AppendValue, non_ascii,
                  std::string_view("Сервис для обнаружения других сервисов платформы"));

}  // namespace

BENCHMARK_MAIN();
