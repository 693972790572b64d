// Log shipping against a local broker (the test fixture's, started once for the run):
//
// - BM_LogShipping: records per second from Enqueue until the broker has confirmed them, in the
//   shipping thread's confirmed batches;
// - BM_PlainPublish: the same lines sent one basic.publish each on a channel without confirms,
//   the client-side ceiling (the broker may still be taking them in when the loop ends);
// - BM_LoggerWithoutBroker / BM_LoggerWithBroker: one request-log record through the system
//   logger with its file and standard-output outputs (standard output on /dev/null), without and
//   with the broker output, which only queues the line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/logging/hooks/hooks.h"
#include "tools/logging/hooks/rabbitmq_hook.h"
#include "tools/logging/system_logger/system_logger.h"
#include "tools/rabbitmq/client.h"
#include "tools/rabbitmq/connection.h"
#include "tools/rabbitmq/logs_producer/logs_producer.h"
#include "tools/testing/rabbitmq_broker.h"

namespace {

using namespace std::chrono_literals;
namespace rabbitmq = tools::rabbitmq;

constexpr std::string_view kKey = "logstash.Discovery.system";
constexpr int kBatch = 20000;

// A record line of the usual size.
std::string Line(int i) {
  return fmt::format(
      "time=\"2026-03-01 12:00:05\" logLevel=info message=\"incoming request | StatusCode=200 | "
      "Method=GET | Path=/api/v1/discovery\" Datetime=17723664050{:02} instanceID=1 "
      "serviceName=Discovery serviceVersion=1.11.3 traceId=0314253647586978"
      "8a9bacbdcedfe0f1\n",
      i % 100);
}

std::shared_ptr<rabbitmq::Connection> Connect() {
  rabbitmq::DialConfig config = tools::testing::SharedBroker().Dial();
  auto client = rabbitmq::Dial(config);
  if (!client) throw std::runtime_error(client.error().Text());
  return rabbitmq::NewConnection(*client, [config] { return rabbitmq::Dial(config); });
}

std::shared_ptr<tools::logs_producer::LogsPublisher> Logs() {
  static auto* logs = [] {
    auto made = tools::logs_producer::NewLogsPublisher(Connect());
    if (!made) throw std::runtime_error(made.error().Text());
    return new std::shared_ptr<tools::logs_producer::LogsPublisher>(*made);
  }();
  return *logs;
}

void BM_LogShipping(benchmark::State& state) {
  auto logs = Logs();
  std::vector<std::string> lines;
  for (int i = 0; i < kBatch; ++i) lines.push_back(Line(i));
  for (auto _ : state) {
    for (const std::string& line : lines) logs->Enqueue(kKey, line);
    if (!logs->Flush(60s)) state.SkipWithError("not confirmed in time");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["dropped"] = static_cast<double>(logs->Dropped());
}
BENCHMARK(BM_LogShipping)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_PlainPublish(benchmark::State& state) {
  auto client = rabbitmq::Dial(tools::testing::SharedBroker().Dial());
  auto channel = (*client)->Channel();
  if (!channel || !(*channel)->ExchangeDeclare({.name = "logstash", .kind = "topic"})) {
    state.SkipWithError("no channel");
    return;
  }
  std::vector<std::string> lines;
  for (int i = 0; i < kBatch; ++i) lines.push_back(Line(i));
  for (auto _ : state) {
    for (const std::string& line : lines) {
      rabbitmq::KeyedBody message{kKey, line};
      if (!(*channel)->PublishMany("logstash", {&message, 1}))
        state.SkipWithError("publish failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PlainPublish)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

const std::string& TempDir() {
  static const std::string* dir = [] {
    std::string pattern = std::filesystem::temp_directory_path() / "rabbitmq_bench_XXXXXX";
    auto* path = new std::string(mkdtemp(pattern.data()));
    std::atexit([] { std::filesystem::remove_all(*dir); });
    return path;
  }();
  return *dir;
}

tools::logging::Entry Logger(bool broker) {
  tools::logging::Entry logger = tools::system_logger::New();
  int dev_null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  tools::logging::Core::Outputs outputs{
      tools::system_logger::NewFileHook(TempDir() + (broker ? "/with.log" : "/without.log")),
      std::make_shared<tools::hooks::WriterHook>(
          std::make_shared<tools::hooks::FdSink>(dev_null, "/dev/null"))};
  if (broker)
    outputs.push_back(std::make_shared<tools::hooks::RabbitmqHook>(Logs(), std::string(kKey)));
  logger.GetCore()->ReplaceOutputs(std::move(outputs));
  return logger.WithFields(
      {{"serviceName", "Discovery"}, {"serviceVersion", "1.11.3"}, {"instanceID", "1"}});
}

void LogRecords(benchmark::State& state, const tools::logging::Entry& logger) {
  tools::Context ctx = tools::context::Background();
  for (auto _ : state) {
    logger.InfofWithCtx(ctx, "incoming request | StatusCode={} | Method={} | Path={}", 200, "GET",
                        "/api/v1/discovery");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LoggerWithoutBroker(benchmark::State& state) {
  static const auto* logger = new tools::logging::Entry(Logger(false));
  LogRecords(state, *logger);
}
BENCHMARK(BM_LoggerWithoutBroker)->Threads(1)->Threads(4)->UseRealTime();

void BM_LoggerWithBroker(benchmark::State& state) {
  static const auto* logger = new tools::logging::Entry(Logger(true));
  LogRecords(state, *logger);
  if (state.thread_index() == 0) {
    Logs()->Flush(60s);
    state.counters["dropped"] = static_cast<double>(Logs()->Dropped());
  }
}
BENCHMARK(BM_LoggerWithBroker)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tools::testing::SharedBroker();  // started before any timing, on the main thread
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Logs()->Close();
  tools::testing::StopSharedBroker();
  return 0;
}
