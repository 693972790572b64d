/*
 * Exercises the in-memory registry over an in-memory store and a fake probe, with heartbeat
 * seconds shortened to 20 ms so that time-outs pass in real time. The test thread makes the plain
 * calls while a second thread runs the io_context on which listeners expire and retentions run
 * out. Timed results are therefore polled for with a limit, while the effect of a finished call is
 * asserted at once. Two tests build a second registry over the same store, to capture its log
 * lines or to set a retention; it keeps its own listeners.
 */
#include "src/service_registry/service_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "src/remote_service/remote_service_testing.h"
#include "src/repository/in_memory_storage.h"
#include "src/service_registry/name_locks.h"
#include "tools/authentication/authentication.h"
#include "tools/logging/hooks/rabbitmq_hook.h"
#include "tools/rest/server_errors/server_errors.h"
#include "tools/testing/run_task.h"
#include "tools/testing/silent_logger.h"
#include "tools/tracing/span_context.h"

namespace discovery::service_registry {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using app_models::Service;

// One "second" of heartbeat timing in these tests.
constexpr auto kSecond = 20ms;

class RegistryTest : public ::testing::Test {
 protected:
  // The thread starts in the body, after the members are initialised, so the io_context, store and
  // registry exist before a handler can run.
  RegistryTest() {
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread is joined before the members are destroyed: handlers may use the registry, store
  // and logger, and destroying a joinable std::thread would terminate the process. stop() makes
  // run() return even while a listener's deadline is still ahead.
  ~RegistryTest() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Dereferences the lookup unchecked, so the name must be in the store.
  std::string StatusOf(std::string_view name) { return store_->GetByName(ctx_, name)->status; }

  // Polls until the module has `status`, for at most `limit` of heartbeat seconds.
  bool Becomes(std::string_view name, std::string_view status, int limit) {
    // A limit of 10 is 200 ms of real time. Expecting false costs the whole limit, since only a
    // match returns early.
    auto until = std::chrono::steady_clock::now() + limit * kSecond;
    while (std::chrono::steady_clock::now() < until) {
      if (StatusOf(name) == status) return true;
      std::this_thread::sleep_for(1ms);
    }
    // One last read after the deadline, so a thread that was scheduled late does not miss a change
    // that did happen.
    return StatusOf(name) == status;
  }

  // Gives 0 when the error holds no ServiceError, so a comparison with 404 fails instead of
  // dereferencing null.
  static int HttpCode(const tools::Error& error) {
    auto* service_error = tools::errors::As<tools::server_errors::ServiceError>(error);
    return service_error ? service_error->http_code : 0;
  }

  asio::io_context io_{1};
  // Without this guard run() would return as soon as no timer is pending, and listeners started
  // later would never expire.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  app_models::UserContext ctx_{tools::context::Background()};
  std::unique_ptr<services_storage::Interface> store_ = repository::NewInMemoryServicesStorage();
  remote_service::FakeProbe probe_{std::set<std::string>{"http://up"}};  // others are down
  tools::testing::SilentLogger logger_;
  // Declared last, hence destroyed first: the registry is given plain pointers to the store, probe
  // and logger above, which have to outlive it.
  std::unique_ptr<Registry> registry_ =
      NewService(store_.get(), &probe_,
                 {.executor = io_.get_executor(), .logger = &logger_, .second = kSecond});
};

// Keeps each line with what the log formatters and the broker hook read from its context: the
// trace id, the caller's id and the marker that keeps a line off the broker.
class ContextLogger final : public tools::logging::CtxLogger {
 public:
  bool Enabled(tools::logging::Level) const override { return true; }
  void LogWithCtx(tools::logging::Level, const tools::Context& ctx,
                  std::string message) const override {
    // A context without a caller is written as "-", which keeps it apart from a real identifier.
    auto user = tools::authentication::MustGetAuthenticatedInfo(ctx);
    // Lines come both from the test thread, for beats, and from the executor's thread, for misses.
    std::lock_guard lock(mu_);
    lines_.push_back(fmt::format(
        "{} traceId={} userId={} logsDisabled={}", message, tools::tracing::TraceIdHexOf(ctx),
        user ? std::to_string(user->id) : "-", tools::hooks::LogsDisabled(ctx)));
  }
  // The lines so far, once there are `n` of them or a second has passed.
  std::vector<std::string> Lines(size_t n) const {
    auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
      // The lock lives only for this if statement, so it is released before the sleep and a
      // logging thread can get in between polls.
      if (std::lock_guard lock(mu_); lines_.size() >= n) break;
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock. After the time limit it may hold fewer than `n` lines,
    // and can hold more.
    return lines_;
  }

 private:
  // Mutable because the logging interface is const, yet each call appends a line.
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
};

TEST(HeartbeatTiming, TimeOutIsTheIntervalPlusAClampedTenth) {
  // Interval 0 counts as 30 and gets a tenth, 33. For 5 the term rises to 2, for 25 it is cut from
  // 2.5 to 2, for 200 it stops at 10. -10 still gets the least term, giving -8, and the largest
  // interval saturates instead of overflowing.
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 33}, {5, 7}, {25, 27}, {60, 66}, {200, 210}, {-10, -8}, {INT64_MAX, INT64_MAX}};
  for (auto [interval, timeout] : cases) {
    EXPECT_EQ(ListenerTimeoutSeconds(interval), timeout) << interval;
  }
  EXPECT_EQ(calcTerm(0), 2);
  EXPECT_EQ(calcTerm(99), 9);
}

TEST_F(RegistryTest, MissMakesUnknownAndTheNextBeatMakesUpWithANewListener) {
  ASSERT_TRUE(
      registry_->RegisterNow(ctx_, {.name = "files", .status = "UP", .heartbeat_interval = 1}));
  EXPECT_EQ(registry_->Listeners(), 1u);
  ASSERT_TRUE(Becomes("files", "UNKNOWN", 10));  // time-out 1 + 2
  // Read directly after "UNKNOWN" was seen, so the listener has to be gone by the time the new
  // status is visible.
  EXPECT_EQ(registry_->Listeners(), 0u);

  ASSERT_TRUE(registry_->HeartbeatNow(ctx_, "files"));
  EXPECT_EQ(StatusOf("files"), "UP");
  EXPECT_EQ(registry_->Listeners(), 1u);
  EXPECT_TRUE(Becomes("files", "UNKNOWN", 10));
}

TEST_F(RegistryTest, BeatsKeepAModuleUpAndMoveItsUpdateDate) {
  ASSERT_TRUE(
      registry_->RegisterNow(ctx_, {.name = "files", .status = "UP", .heartbeat_interval = 5}));
  // The date is taken before the first beat; a beat moves it, whereas a deregistration leaves it
  // alone.
  auto before = store_->GetByName(ctx_, "files")->update_date;
  // Beats every 2 "seconds" for 20 "seconds", against a time-out of 7.
  for (int i = 0; i < 10; ++i) {
    // Beats are about 40 ms apart and the time-out is 140 ms, which leaves room for a late
    // wake-up. Together they span almost three time-outs, so a deadline that did not move would
    // pass.
    std::this_thread::sleep_for(2 * kSecond);
    ASSERT_TRUE(registry_->HeartbeatNow(ctx_, "files"));
    // The beat is taken before the heartbeat answers.
    ASSERT_EQ(StatusOf("files"), "UP");
  }
  EXPECT_GT(store_->GetByName(ctx_, "files")->update_date, before);
  EXPECT_EQ(registry_->Listeners(), 1u);
}

TEST_F(RegistryTest, DeregistrationMakesDownForGoodUntilTheNextBeat) {
  auto id =
      registry_->RegisterNow(ctx_, {.name = "files", .status = "UP", .heartbeat_interval = 1});
  ASSERT_TRUE(id);
  auto updated = store_->GetByName(ctx_, "files")->update_date;
  // The empty check means that no permission question is asked before the change.
  ASSERT_TRUE(registry_->DeregisterNow(ctx_, *id, {}));
  EXPECT_EQ(StatusOf("files"), "DOWN");
  EXPECT_EQ(store_->GetByName(ctx_, "files")->update_date, updated);
  EXPECT_EQ(registry_->Listeners(), 0u);
  EXPECT_FALSE(Becomes("files", "UNKNOWN", 6));  // twice the time-out: no miss follows

  ASSERT_TRUE(registry_->HeartbeatNow(ctx_, "files"));
  EXPECT_EQ(StatusOf("files"), "UP");
  EXPECT_EQ(registry_->Listeners(), 1u);
}

TEST_F(RegistryTest, ReRegistrationGivesANewIdentifierAndKeepsTheRunningTimeOut) {
  auto first =
      registry_->RegisterNow(ctx_, {.name = "files", .status = "UP", .heartbeat_interval = 1});
  auto second =
      registry_->RegisterNow(ctx_, {.name = "files", .status = "UP", .heartbeat_interval = 600});
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // The old identifier stops resolving once the name has been registered again.
  EXPECT_FALSE(store_->GetNameById(ctx_, *first));
  // The listener started with interval 1 still runs with its time-out of 3.
  EXPECT_TRUE(Becomes("files", "UNKNOWN", 10));
}

TEST_F(RegistryTest, NegativeIntervalExpiresAtOnce) {
  ASSERT_TRUE(
      registry_->RegisterNow(ctx_, {.name = "files", .status = "UP", .heartbeat_interval = -10}));
  // The time-out is -10 + 2 = -8, already past, so two seconds (40 ms) cover just the timer's own
  // delay.
  EXPECT_TRUE(Becomes("files", "UNKNOWN", 2));
}

// Listeners of different time-outs share one timer: a short one that comes after a long one is
// not left waiting for it, and a deregistration takes only its own listener out of a shared
// deadline.
TEST_F(RegistryTest, ShortTimeOutsAfterALongOneMissOnTimeExceptTheDeregistered) {
  ASSERT_TRUE(
      registry_->RegisterNow(ctx_, {.name = "slow", .status = "UP", .heartbeat_interval = 600}));
  std::vector<uint64_t> ids;
  for (std::string name : {"a", "b", "c", "d"}) {
    ids.push_back(
        *registry_->RegisterNow(ctx_, {.name = name, .status = "UP", .heartbeat_interval = 1}));
  }
  // ids follows the order of the names, so ids[1] is "b", whose deadline lies among those of "a",
  // "c" and "d".
  ASSERT_TRUE(registry_->DeregisterNow(ctx_, ids[1], {}));
  for (std::string_view name : {"a", "c", "d"}) EXPECT_TRUE(Becomes(name, "UNKNOWN", 10)) << name;
  EXPECT_EQ(StatusOf("b"), "DOWN");
  EXPECT_EQ(StatusOf("slow"), "UP");
  // Only "slow" still has a listener: three ended by a miss and "b" by its deregistration.
  EXPECT_EQ(registry_->Listeners(), 1u);
}

// A listener's failure lines name the trace, the caller and the broker marker of the
// registration that started it, long after that request ended, and nothing it did not have.
TEST_F(RegistryTest, FailureLinesCarryTheRegistrationsTraceAndCaller) {
  // Declared before the registry that points to it, so it is destroyed after it.
  ContextLogger logger;
  auto registry =
      NewService(store_.get(), &probe_,
                 {.executor = io_.get_executor(), .logger = &logger, .second = kSecond});
  tools::tracing::SpanContext span{.trace_id = {0x4b, 0xf9, 0x2f, 0x35, 0x77, 0xb3, 0x4d, 0xa6,
                                                0xa3, 0xce, 0x92, 0x9d, 0x0e, 0x0e, 0x47, 0x36},
                                   .span_id = {0, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7},
                                   .trace_flags = tools::tracing::kSampledFlag};
  {
    auto [request, end] = tools::context::WithCancel(tools::context::Background());
    tools::Context traced = tools::hooks::WithLogsDisabled(
        tools::context::WithValue(tools::tracing::ContextWithSpanContext(request, span),
                                  std::string(tools::authentication::kAuthenticationInfoKey),
                                  tools::types::AuthenticationInfo{.id = 42, .username = "ops"}));
    ASSERT_TRUE(registry->RegisterNow(app_models::UserContext(traced),
                                      {.name = "traced", .status = "UP", .heartbeat_interval = 1}));
    // Cancels the request's context before any beat or miss, so the listener must keep the trace
    // and caller beyond the request's end.
    end();
  }
  ASSERT_TRUE(
      registry->RegisterNow(ctx_, {.name = "bare", .status = "UP", .heartbeat_interval = 1}));
  // Without their records, each beat's and each miss's store call fails.
  store_->DeleteAll(ctx_);
  // Both beats pass the plain ctx_, so the trace and caller in the "traced" line can only come
  // from its registration. With a listener running, the beat is answered with success although its
  // store write fails; the failure shows only in the log.
  ASSERT_TRUE(registry->HeartbeatNow(ctx_, "traced"));
  ASSERT_TRUE(registry->HeartbeatNow(ctx_, "bare"));

  const std::string traced =
      " traceId=4bf92f3577b34da6a3ce929d0e0e4736 userId=42 logsDisabled=true";
  const std::string bare = " traceId=00000000000000000000000000000000 userId=- logsDisabled=false";
  const std::string success =
      "service_registry service successHeartbeat ChangeStatusByName failed: service not exist";
  const std::string missed =
      "service_registry service missedHeartbeat ChangeStatusByName failed: service not exist";
  std::vector<std::string> lines = logger.Lines(4);
  // The two beats logged first, in call order, and keep their places. The misses' texts are equal
  // up to the trace id, where "0" sorts before "4", so "bare" precedes "traced".
  std::sort(lines.begin() + 2, lines.end());  // the misses, in either order
  EXPECT_THAT(lines, ::testing::ElementsAre(success + traced, success + bare, missed + bare,
                                            missed + traced));
}

TEST_F(RegistryTest, UnknownNamesAndIdentifiersAreNotFoundAndStartNothing) {
  auto beat = registry_->HeartbeatNow(ctx_, "ghost");
  ASSERT_FALSE(beat);
  EXPECT_EQ(HttpCode(beat.error()), 404);
  EXPECT_EQ(beat.error().Text(),
            "[not found] - Not found: "
            "service_registry service Heartbeat ChangeStatusByName service not found");

  auto deregistered = registry_->DeregisterNow(ctx_, 42, {});
  ASSERT_FALSE(deregistered);
  EXPECT_EQ(HttpCode(deregistered.error()), 404);

  auto found = registry_->GetByName(ctx_, "ghost");
  ASSERT_FALSE(found);
  EXPECT_EQ(HttpCode(found.error()), 404);
  // A refused beat must not leave a listener behind for a name that has no record.
  EXPECT_EQ(registry_->Listeners(), 0u);
}

TEST_F(RegistryTest, LockTableEmptiesAfterABurstOfCallsForUnknownNames) {
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      // Each thread cycles through seven names of its own (thread 1 uses ghost-1000 to
      // ghost-1006), so lock entries are created and dropped over and over while other threads
      // change the table.
      for (int i = 0; i < 500; ++i) {
        (void)registry_->HeartbeatNow(ctx_, "ghost-" + std::to_string(t * 1000 + i % 7));
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(registry_->LockedNames(), 0u);
  EXPECT_EQ(registry_->Listeners(), 0u);
}

TEST_F(RegistryTest, TwoNewNamesNeverBlockEachOther) {
  // While one name's lock is held, another name registers at once.
  NameLocks locks;
  // Held through a pointer so that reset() can release the lock in the middle of the test.
  auto held = std::make_unique<NameLocks::Guard>(locks.Lock("a"));
  std::thread other([&] { auto guard = locks.Lock("b"); });
  // If "b" had to wait for "a", this join would never return, as "a" is released only further
  // down.
  other.join();
  // The guard of "b" ended with its thread's lambda, so only "a" is still counted.
  EXPECT_EQ(locks.Size(), 1u);
  held.reset();
  EXPECT_EQ(locks.Size(), 0u);

  std::thread first(
      [&] { ASSERT_TRUE(registry_->RegisterNow(ctx_, {.name = "a", .status = "UP"})); });
  std::thread second(
      [&] { ASSERT_TRUE(registry_->RegisterNow(ctx_, {.name = "b", .status = "UP"})); });
  first.join();
  second.join();
  EXPECT_EQ(registry_->Listeners(), 2u);
}

TEST_F(RegistryTest, HealthCheckMarksTheModuleByTheProbesAnswer) {
  // Written straight to the store, past the registry, so neither module has a listener; the count
  // at the end shows that a health check starts none.
  Service down = store_->Upsert(ctx_, {.back_url = "http://down", .name = "a", .status = "UP"});
  Service up = store_->Upsert(ctx_, {.back_url = "http://up", .name = "b", .status = "UNKNOWN"});
  tools::Status failed, passed;
  // The coroutine reads its captures through the temporary lambda, so it has to finish within this
  // statement.
  tools::testing::RunTask([&]() -> asio::awaitable<void> {
    failed = co_await registry_->PerformHealthCheck(ctx_, down);
    passed = co_await registry_->PerformHealthCheck(ctx_, up);
  }());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "service_registry service PerformHealthCheck Check failed: connection refused");
  EXPECT_EQ(StatusOf("a"), "UNKNOWN");
  EXPECT_TRUE(passed);
  EXPECT_EQ(StatusOf("b"), "UP");
  EXPECT_EQ(registry_->Listeners(), 0u);
}

TEST_F(RegistryTest, RecordsThatStayDownPastTheRetentionAreRemoved) {
  using Clock = std::chrono::steady_clock;
  constexpr int64_t kRetention = 5;
  // Guards `removals`, which the callback fills while the test thread polls it. Both are declared
  // before the registry and so outlive its callback.
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::time_point>> removals;
  auto registry = NewService(store_.get(), &probe_,
                             {.executor = io_.get_executor(),
                              .logger = &logger_,
                              .second = kSecond,
                              .down_retention = kRetention,
                              .removed = [&](std::string_view name) {
                                std::lock_guard lock(mu);
                                removals.emplace_back(name, Clock::now());
                              }});
  // The interval of 3600 puts a miss more than a minute of real time away, so no listener expires
  // during the test.
  auto registered = [&](std::string name, std::string back_url = "http://down") {
    return *registry->RegisterNow(
        ctx_, {.back_url = back_url, .name = name, .status = "UP", .heartbeat_interval = 3600});
  };
  // Each module is deregistered, then does what its name says.
  uint64_t gone = registered("gone");
  ASSERT_TRUE(registry->DeregisterNow(ctx_, gone, {}));
  ASSERT_TRUE(registry->DeregisterNow(ctx_, registered("beat"), {}));
  ASSERT_TRUE(registry->HeartbeatNow(ctx_, "beat"));
  ASSERT_TRUE(registry->DeregisterNow(ctx_, registered("again"), {}));
  // Replaces the record while the first one's retention is still running; the new "UP" record must
  // survive that deadline.
  registered("again");
  ASSERT_TRUE(registry->DeregisterNow(ctx_, registered("checked", "http://up"), {}));
  tools::testing::RunTask([&]() -> asio::awaitable<void> {
    (void)co_await registry->PerformHealthCheck(ctx_, *store_->GetByName(ctx_, "checked"));
  }());
  uint64_t twice = registered("twice");
  ASSERT_TRUE(registry->DeregisterNow(ctx_, twice, {}));
  ASSERT_TRUE(registry->HeartbeatNow(ctx_, "twice"));
  // Taken before the second deregistration, so the time measured from here can only be longer than
  // the retention itself.
  Clock::time_point second_down = Clock::now();
  ASSERT_TRUE(registry->DeregisterNow(ctx_, twice, {}));
  // One for each deregistration, with "twice" counted two times: a beat, check or registration
  // does not withdraw a waiting removal, which is decided when its time comes.
  EXPECT_EQ(registry->WaitingRemovals(), 6u);

  // "twice" has the last deadline of all: once it is gone, every other has been decided.
  auto until = Clock::now() + 100 * kRetention * kSecond;
  auto removed = [&] {
    std::lock_guard lock(mu);
    return removals.size();
  };
  while (removed() < 2 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  // Held to the end of the test, so calling removed() below would deadlock. The callback needs
  // this mutex too, but no removal is left waiting by then.
  std::lock_guard lock(mu);
  ASSERT_EQ(removals.size(), 2u);
  EXPECT_EQ(removals[0].first, "gone");
  EXPECT_EQ(removals[1].first, "twice");
  // The first retention of "twice" runs out while it is "DOWN" again, yet must not remove it: the
  // full 100 ms count from the second deregistration.
  EXPECT_GE(removals[1].second - second_down, kRetention * kSecond);
  EXPECT_EQ(registry->WaitingRemovals(), 0u);
  EXPECT_FALSE(store_->GetByName(ctx_, "gone"));
  EXPECT_FALSE(store_->GetNameById(ctx_, gone));
  for (std::string_view name : {"beat", "again", "checked"}) EXPECT_EQ(StatusOf(name), "UP");

  // A removed module registers anew, under an identifier that none has had.
  uint64_t anew = registered("gone");
  // "twice" had the highest identifier so far, so a greater one cannot be a reused one.
  EXPECT_GT(anew, twice);
  // "checked" is "UP" without a listener, since its deregistration ended the listener and a health
  // check starts none.
  EXPECT_EQ(registry->Listeners(), 3u);  // beat, again and gone
}

}  // namespace
}  // namespace discovery::service_registry
