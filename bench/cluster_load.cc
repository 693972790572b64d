// The load generator of bench/cluster_bench.sh: heartbeats, registrations and reads against
// running discovery instances, and etcd keep-alives against the same etcd cluster, over kept-alive
// loopback connections on one thread. Each command prints one line of `key=value` figures that
// the script reads back.
//
//   cluster_load beat <hosts> <prefix> <modules> <interval s> <back url> <seconds> <connections>
//       registers <prefix>-1..N spread over the hosts (host:port,host:port), beats each module
//       every interval from its registration on, and measures the beats of the <seconds> after
//       the last registration: beats/s, latency p50/p99/max, how late the latest beat was sent,
//       failures, and the most "UNKNOWN" modules that any host listed (polled every second)
//   cluster_load saturate <hosts> <prefix> <modules> <seconds> <connections>
//       beats the modules in turn as fast as the connections allow
//   cluster_load keepalive <etcd endpoints> <seconds> <callers>
//       each caller keeps a lease of its own alive as fast as it can, through tools/etcd, one
//       request per keep-alive
//   cluster_load keepalive_batched <etcd endpoints> <seconds> <callers>
//       the same through the batcher that the instances use (callers share requests)
// saturate and keepalive also print the processor seconds they used (cpu_s).
//   cluster_load visible <host A> <host B> <count> <back url>
//       one registration at a time on A, then reads of B's list filtered by the module's type
//       until it shows it: latency from A's answer (and from the request to A) to B showing it
//   cluster_load failover <host before> <host after> <pid> <seconds before kill> <back url>
//       registrations of new names, one after another, on "before"; the process <pid> is killed
//       (SIGKILL), from then on they go to "after": the time from the kill to the first answered
//       registration sent after it, and the longest gap between answered registrations
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "tools/etcd/etcd.h"
#include "tools/etcd/keepalive_batcher.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using asio::use_awaitable;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Processor seconds (user and system) of this process so far.
double OwnProcessorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

// p in [0, 1] of a sample, in milliseconds.
double Quantile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  auto at = values.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

asio::awaitable<void> Sleep(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
}

// One kept-alive connection to host:port; reconnects after any error. Status 0: no answer.
class Connection {
 public:
  explicit Connection(std::string host) : host_(std::move(host)) {}

  struct Reply {
    unsigned status = 0;
    std::string body;
  };

  asio::awaitable<Reply> Call(http::verb verb, const std::string& target, std::string body = {}) {
    try {
      if (!stream_) co_await Open();
      http::request<http::string_body> request(verb, target, 11);
      request.set(http::field::host, host_);
      if (!body.empty()) request.set(http::field::content_type, "application/json");
      request.body() = std::move(body);
      request.prepare_payload();
      stream_->expires_after(std::chrono::seconds(10));
      co_await http::async_write(*stream_, request, use_awaitable);
      http::response<http::string_body> response;
      co_await http::async_read(*stream_, buffer_, response, use_awaitable);
      if (!response.keep_alive()) stream_.reset();
      co_return Reply{response.result_int(), std::move(response.body())};
    } catch (const std::exception&) {
      stream_.reset();
      buffer_.clear();
      co_return Reply{};
    }
  }

 private:
  asio::awaitable<void> Open() {
    auto colon = host_.rfind(':');
    asio::ip::tcp::endpoint to(asio::ip::make_address(host_.substr(0, colon)),
                               static_cast<unsigned short>(std::stoi(host_.substr(colon + 1))));
    stream_.emplace(co_await asio::this_coro::executor);
    stream_->expires_after(std::chrono::seconds(5));
    co_await stream_->async_connect(to, use_awaitable);
    stream_->socket().set_option(asio::ip::tcp::no_delay(true));
  }

  std::string host_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

std::string ModuleJson(const std::string& name, const std::string& type, int interval,
                       const std::string& back_url) {
  return nlohmann::json{{"name", name},         {"display_name", name}, {"type", type},
                        {"version", "1.0.0"},   {"back_url", back_url},
                        {"heartbeat_interval", interval}}
      .dump();
}

template <typename F>
void RunOnOneThread(F body) {
  asio::io_context io;
  asio::co_spawn(io, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// The "total" of GET /api/v1/discovery?status=UNKNOWN&limit=1, -1 without an answer.
asio::awaitable<long> UnknownTotal(Connection& connection) {
  auto reply = co_await connection.Call(http::verb::get, "/api/v1/discovery?status=UNKNOWN&limit=1");
  if (reply.status != 200) co_return -1;
  co_return nlohmann::json::parse(reply.body, nullptr, false).value("total", -1L);
}

int Beat(const std::vector<std::string>& hosts, const std::string& prefix, int modules,
         int interval, const std::string& back_url, int seconds, int connections) {
  struct Due {
    Clock::time_point at;
    int module;
  };
  // Beats are due in the order of the registrations, each one interval after the last, so the
  // queue stays sorted by time when a beat goes back at its end.
  std::deque<Due> queue;
  int next_registration = 1, registered = 0;
  std::map<unsigned, int> registration_failures;  // by status, 0: no answer
  std::optional<Clock::time_point> window_start, window_end;
  std::vector<double> latencies, lateness;
  long beat_failures = 0, unknown_max = 0, unknown_end = 0;
  const auto period = std::chrono::seconds(interval);
  bool done = false;

  RunOnOneThread([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto registration_began = Clock::now();
    // Registrations and the beats of the modules registered, on every connection.
    auto worker = [&](int index) -> asio::awaitable<void> {
      Connection connection(hosts[index % hosts.size()]);
      while (!window_end || Clock::now() < *window_end) {
        if (!queue.empty() && queue.front().at <= Clock::now()) {
          Due due = queue.front();
          queue.pop_front();
          queue.push_back({due.at + period, due.module});
          auto sent = Clock::now();
          auto reply = co_await connection.Call(
              http::verb::put, fmt::format("/api/module/v1/discovery/{}-{}", prefix, due.module));
          if (window_start && sent >= *window_start) {
            latencies.push_back(Millis(Clock::now() - sent));
            lateness.push_back(Millis(sent - due.at));
            if (reply.status != 200) ++beat_failures;
          }
          continue;
        }
        // Beats that are due come first: a module must not miss while others still register.
        if (next_registration <= modules) {
          int n = next_registration++;
          auto name = fmt::format("{}-{}", prefix, n);
          auto reply = co_await connection.Call(http::verb::post, "/api/module/v1/discovery",
                                                ModuleJson(name, "core", interval, back_url));
          if (reply.status != 200 && reply.status != 201) ++registration_failures[reply.status];
          queue.push_back({Clock::now() + period, n});
          if (++registered == modules) {
            window_start = Clock::now();
            window_end = *window_start + std::chrono::seconds(seconds);
          }
          continue;
        }
        co_await Sleep(queue.empty() ? std::chrono::milliseconds(1)
                                     : std::min<Clock::duration>(queue.front().at - Clock::now(),
                                                                 std::chrono::milliseconds(1)));
      }
    };
    for (int i = 0; i < connections; ++i) asio::co_spawn(executor, worker(i), asio::detached);
    // Every host's count of "UNKNOWN" modules, once a second until the window ends.
    std::vector<std::unique_ptr<Connection>> pollers;
    for (const auto& host : hosts) pollers.push_back(std::make_unique<Connection>(host));
    while (!window_end || Clock::now() < *window_end) {
      co_await Sleep(std::chrono::seconds(1));
      for (auto& poller : pollers) unknown_max = std::max(unknown_max, co_await UnknownTotal(*poller));
    }
    co_await Sleep(std::chrono::milliseconds(100));  // the last beats come back
    for (auto& poller : pollers) unknown_end = std::max(unknown_end, co_await UnknownTotal(*poller));
    std::string failed;
    for (auto [status, count] : registration_failures) {
      failed += fmt::format("{}{}:{}", failed.empty() ? "" : ",", status, count);
    }
    fmt::print("registered={} registration_failures={} registration_s={:.1f} ", registered,
               failed.empty() ? "0" : failed, Seconds(*window_start - registration_began));
    done = true;
  });
  if (!done) return 1;
  fmt::print(
      "beats={} beats_per_s={:.0f} p50_ms={:.2f} p99_ms={:.2f} max_ms={:.1f} late_p99_ms={:.1f} "
      "late_max_ms={:.1f} failures={} unknown_max={} unknown_end={}\n",
      latencies.size(), static_cast<double>(latencies.size()) / std::max(seconds, 1),
      Quantile(latencies, 0.5),
      Quantile(latencies, 0.99), Quantile(latencies, 1), Quantile(lateness, 0.99),
      Quantile(lateness, 1), beat_failures, unknown_max, unknown_end);
  return 0;
}

int Saturate(const std::vector<std::string>& hosts, const std::string& prefix, int modules,
             int seconds, int connections) {
  long beats = 0, failures = 0;
  int next = 0;
  std::vector<double> latencies;
  Clock::time_point began, end;
  RunOnOneThread([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    began = Clock::now();
    end = began + std::chrono::seconds(seconds);
    int running = connections;
    for (int i = 0; i < connections; ++i) {
      asio::co_spawn(
          executor,
          [&, i]() -> asio::awaitable<void> {
            Connection connection(hosts[i % hosts.size()]);
            while (Clock::now() < end) {
              int n = next++ % modules + 1;
              auto sent = Clock::now();
              auto reply = co_await connection.Call(
                  http::verb::put, fmt::format("/api/module/v1/discovery/{}-{}", prefix, n));
              latencies.push_back(Millis(Clock::now() - sent));
              ++(reply.status == 200 ? beats : failures);
            }
            --running;
          },
          asio::detached);
    }
    while (running > 0) co_await Sleep(std::chrono::milliseconds(10));
  });
  fmt::print("beats_per_s={:.0f} p50_ms={:.2f} p99_ms={:.2f} failures={} cpu_s={:.1f}\n",
             static_cast<double>(beats) / Seconds(Clock::now() - began), Quantile(latencies, 0.5),
             Quantile(latencies, 0.99), failures, OwnProcessorSeconds());
  return 0;
}

int KeepAlive(const std::string& endpoints, int seconds, int callers, bool batched) {
  auto client = tools::etcd::Client::New({.endpoints = Split(endpoints)});
  if (!client) return 1;
  tools::etcd::KeepAliveBatcher batcher(client->get(), {});
  const tools::Context ctx;
  long calls = 0, failures = 0;
  double elapsed = 0;
  RunOnOneThread([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<tools::etcd::LeaseId> leases;
    for (int i = 0; i < callers; ++i) {
      auto lease = co_await (*client)->Grant(ctx, 60);
      if (!lease) throw std::runtime_error(lease.error().Text());
      leases.push_back(*lease);
    }
    const auto began = Clock::now();
    const auto end = began + std::chrono::seconds(seconds);
    int running = callers;
    for (auto lease : leases) {
      asio::co_spawn(
          executor,
          [&, lease]() -> asio::awaitable<void> {
            while (Clock::now() < end) {
              auto ttl = batched ? co_await batcher.KeepAlive(ctx, lease)
                                 : co_await (*client)->KeepAlive(ctx, lease);
              ++(ttl ? calls : failures);
            }
            --running;
          },
          asio::detached);
    }
    while (running > 0) co_await Sleep(std::chrono::milliseconds(10));
    elapsed = Seconds(Clock::now() - began);
    for (auto lease : leases) (void)co_await (*client)->Revoke(ctx, lease);
  });
  fmt::print("keepalives_per_s={:.0f} failures={} requests={} cpu_s={:.1f}\n",
             static_cast<double>(calls) / elapsed, failures,
             batched ? batcher.Requests() : static_cast<uint64_t>(calls + failures),
             OwnProcessorSeconds());
  return 0;
}

int Visible(const std::string& a, const std::string& b, int count, const std::string& back_url) {
  std::vector<double> from_answer, from_request;
  long failures = 0;
  RunOnOneThread([&]() -> asio::awaitable<void> {
    Connection writer(a), reader(b);
    const auto tag = std::to_string(::getpid());
    for (int n = 1; n <= count; ++n) {
      auto type = fmt::format("visible{}x{}", tag, n);
      auto sent = Clock::now();
      auto reply = co_await writer.Call(http::verb::post, "/api/module/v1/discovery",
                                        ModuleJson(type, type, 3600, back_url));
      auto answered = Clock::now();
      if (reply.status != 200 && reply.status != 201) {
        ++failures;
        continue;
      }
      const auto read = fmt::format("/api/v1/discovery?limit=1&type={}", type);
      while (Clock::now() - answered < std::chrono::seconds(10)) {
        auto seen = co_await reader.Call(http::verb::get, read);
        if (seen.status == 200 &&
            nlohmann::json::parse(seen.body, nullptr, false).value("total", 0L) == 1) {
          from_answer.push_back(Millis(Clock::now() - answered));
          from_request.push_back(Millis(Clock::now() - sent));
          break;
        }
      }
    }
  });
  fmt::print("visible={} failures={} p50_ms={:.2f} p99_ms={:.2f} max_ms={:.2f} "
             "from_request_p50_ms={:.2f} from_request_p99_ms={:.2f}\n",
             from_answer.size(), failures, Quantile(from_answer, 0.5), Quantile(from_answer, 0.99),
             Quantile(from_answer, 1), Quantile(from_request, 0.5), Quantile(from_request, 0.99));
  return 0;
}

int Failover(const std::string& before, const std::string& after, pid_t pid,
             double seconds_before, const std::string& back_url) {
  std::optional<Clock::time_point> killed, first_after;
  double longest_gap = 0;
  long answered = 0, failures = 0;
  RunOnOneThread([&]() -> asio::awaitable<void> {
    Connection first(before), second(after);
    const auto began = Clock::now();
    auto last_answer = began;
    const auto tag = std::to_string(::getpid());
    for (int n = 1; !first_after; ++n) {
      if (!killed && Seconds(Clock::now() - began) >= seconds_before) {
        ::kill(pid, SIGKILL);
        killed = Clock::now();
      }
      if (killed && Seconds(Clock::now() - *killed) > 30) break;
      auto sent = Clock::now();
      auto name = fmt::format("failover{}x{}", tag, n);
      auto reply = co_await (killed ? second : first)
                       .Call(http::verb::post, "/api/module/v1/discovery",
                             ModuleJson(name, "core", 3600, back_url));
      if (reply.status == 200 || reply.status == 201) {
        ++answered;
        longest_gap = std::max(longest_gap, Millis(Clock::now() - last_answer));
        last_answer = Clock::now();
        if (killed && sent >= *killed) first_after = Clock::now();
      } else {
        ++failures;
        co_await Sleep(std::chrono::milliseconds(5));
      }
    }
  });
  fmt::print("next_write_ms={:.0f} longest_gap_ms={:.0f} answered={} failures={}\n",
             first_after ? Millis(*first_after - *killed) : -1.0, longest_gap, answered, failures);
  return first_after ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto usage = [] {
    std::fputs("usage: see the header of bench/cluster_load.cc\n", stderr);
    return 2;
  };
  if (args.empty()) return usage();
  const auto& command = args[0];
  if (command == "beat" && args.size() == 8) {
    return Beat(Split(args[1]), args[2], std::stoi(args[3]), std::stoi(args[4]), args[5],
                std::stoi(args[6]), std::stoi(args[7]));
  }
  if (command == "saturate" && args.size() == 6) {
    return Saturate(Split(args[1]), args[2], std::stoi(args[3]), std::stoi(args[4]),
                    std::stoi(args[5]));
  }
  if ((command == "keepalive" || command == "keepalive_batched") && args.size() == 4) {
    return KeepAlive(args[1], std::stoi(args[2]), std::stoi(args[3]),
                     command == "keepalive_batched");
  }
  if (command == "visible" && args.size() == 5) {
    return Visible(args[1], args[2], std::stoi(args[3]), args[4]);
  }
  if (command == "failover" && args.size() == 6) {
    return Failover(args[1], args[2], std::stoi(args[3]), std::stod(args[4]), args[5]);
  }
  return usage();
}
