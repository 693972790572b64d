// The etcd client's call rate against one local member that this program starts (the test
// fixture's, tools/testing/etcd_cluster.h): N concurrent callers, each keeping a lease of its own
// alive as fast as it can for a few seconds, then the same with reads (Range of one key) for the
// cost of a plain unary call. Prints per run: calls/s, mean latency, and the processor time per
// call of this process (the client) and of the etcd member (its gateway included).
//
//   build/bench/etcd_keepalive [seconds per run, default 3] [callers, default 1,8,64,256]
//
// The callers are spread over two io_context threads, as a two-core server would run them.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tools/etcd/etcd.h"
#include "tools/testing/etcd_cluster.h"

namespace {

namespace asio = boost::asio;
namespace etcd = tools::etcd;
using Clock = std::chrono::steady_clock;
constexpr int kThreads = 2;

double ProcessSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// User and system time of another process, from /proc.
double ProcessSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs `task` to its end on an io_context of its own.
template <typename T>
T Run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
                 asio::detached);
  io.run();
  return std::move(*out);
}

enum class Kind { kKeepAlive, kRange };

void Measure(etcd::Client& client, pid_t member, Kind kind, int callers, int seconds) {
  const tools::Context ctx;
  std::vector<etcd::LeaseId> leases(callers);
  for (auto& lease : leases) {
    auto granted = Run(client.Grant(ctx, 60));
    if (!granted) throw std::runtime_error(granted.error().Text());
    lease = *granted;
  }
  (void)Run(client.Put(ctx, "/bench/key", std::string(200, 'x')));

  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < kThreads; ++i) ios.push_back(std::make_unique<asio::io_context>());
  std::atomic<int64_t> calls = 0, failures = 0;
  const auto began = Clock::now();
  const auto end = began + std::chrono::seconds(seconds);
  for (int i = 0; i < callers; ++i) {
    asio::co_spawn(
        *ios[i % kThreads],
        [&, lease = leases[i]]() -> asio::awaitable<void> {
          while (Clock::now() < end) {
            bool ok = kind == Kind::kKeepAlive
                          ? static_cast<bool>(co_await client.KeepAlive(ctx, lease))
                          : static_cast<bool>(co_await client.Range(ctx, "/bench/key"));
            ++(ok ? calls : failures);
          }
        },
        asio::detached);
  }
  const double own_before = ProcessSeconds();
  const double member_before = ProcessSeconds(member);
  std::vector<std::thread> threads;
  for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  const double own = ProcessSeconds() - own_before;
  const double member_cpu = ProcessSeconds(member) - member_before;

  const auto n = static_cast<double>(std::max<int64_t>(calls, 1));
  fmt::print("{:<10} {:>7} {:>10.0f} {:>11.2f} {:>13.0f} {:>11.0f} {:>9}\n",
             kind == Kind::kKeepAlive ? "keepalive" : "range", callers, n / elapsed,
             elapsed * callers / n * 1e3, own / n * 1e6, member_cpu / n * 1e6,
             failures.load());
  std::fflush(stdout);
  for (auto lease : leases) (void)Run(client.Revoke(ctx, lease));
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::vector<int> callers;
  std::istringstream list(argc > 2 ? argv[2] : "1,8,64,256");
  for (std::string item; std::getline(list, item, ',');) callers.push_back(std::stoi(item));

  tools::testing::EtcdCluster cluster;
  if (auto started = cluster.Start(); !started) {
    fmt::print(stderr, "{}\n{}\n", started.error().Text(), cluster.Logs());
    return 1;
  }
  auto client = etcd::Client::New({.endpoints = {cluster.Endpoints()}});
  if (!client) return 1;
  fmt::print("etcd {} single member, {} s per run, {} client threads, load average at start: {}",
             cluster.Endpoint(0), seconds, kThreads, [] {
               std::ifstream in("/proc/loadavg");
               std::string line;
               std::getline(in, line);
               return line + "\n";
             }());
  fmt::print("{:<10} {:>7} {:>10} {:>11} {:>13} {:>11} {:>9}\n", "call", "callers", "calls/s",
             "latency ms", "client µs/call", "etcd µs/call", "failures");
  for (Kind kind : {Kind::kKeepAlive, Kind::kRange}) {
    for (int n : callers) Measure(**client, cluster.Pid(0), kind, n, seconds);
  }
  return 0;
}
