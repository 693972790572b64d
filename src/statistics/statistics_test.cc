// The statistics collector over the real store and a probe client that answers from a table.
#include "src/statistics/statistics.h"

#include <ctime>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/repository/in_memory_storage.h"
#include "tools/context/await.h"
#include "tools/metrics/exposition.h"
#include "tools/testing/recording_logger.h"
#include "tools/testing/run_task.h"

namespace discovery::statistics {
namespace {

using namespace std::chrono_literals;
using app_models::StatDesc;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The same text closes the full error message that a test below spells out, so changing one means
// changing the other.
constexpr std::string_view kFailedQuery = "remote_service client GetStats failed: 500";

// Answers each back URL from its table: figures, a failure, or no answer until the query's
// deadline. Every query first gives way a few times, so that concurrent queries overlap and end
// in another order than they began. Runs on one thread, like the collector's executor.
class TableProbe final : public remote_service::Interface {
 public:
  // A default Answer is a failing module, which is why tests pass `{}` to make a query fail. When
  // `hangs` is set, `stats` is never looked at.
  struct Answer {
    std::optional<StatDesc> stats;  // none: the module answers 500
    bool hangs = false;
  };

  // Replaces any earlier answer, so a test can change how a module behaves between two passes.
  void Set(const std::string& url, Answer answer) { answers_[url] = answer; }
  // Counts queries that were started, failed and hanging ones included. A URL that was never asked
  // gives 0 without getting an entry.
  int Queries(const std::string& url) const {
    auto it = queries_.find(url);
    return it == queries_.end() ? 0 : it->second;
  }
  size_t MostInFlight() const { return most_in_flight_; }

  boost::asio::awaitable<tools::Status> Check(tools::Context, std::string) const override {
    co_return tools::Status{};
  }

  boost::asio::awaitable<tools::Result<StatDesc>> GetStats(tools::Context ctx,
                                                           std::string url) const override {
    ++queries_[url];
    // The peak is taken before the first suspension, so a query counts as in flight from the
    // moment it starts.
    most_in_flight_ = std::max(most_in_flight_, ++in_flight_);
    auto executor = co_await boost::asio::this_coro::executor;
    for (size_t i = 0; i < url.size() % 5; ++i) {
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    // A URL without an entry answers like a failing module. The answer is a copy, so it stays
    // valid while the coroutine is suspended below.
    Answer answer = answers_.contains(url) ? answers_.at(url) : Answer{};
    // Only the end of `ctx` releases this wait, so the collector has to give each query a deadline
    // or the pass would not finish. The query stays counted in flight until then.
    if (answer.hangs) co_await tools::context::AwaitDone(ctx);
    --in_flight_;
    // Reading the error is valid here because the wait above returns only once the context is
    // done.
    if (answer.hangs) co_return tools::Fail(*ctx.Err());
    if (!answer.stats) co_return tools::Fail(tools::errors::New(std::string(kFailedQuery)));
    co_return *answer.stats;
  }

  // Ignores the URL and leaves the query counters alone. The seven figures all differ, so a value
  // published to the wrong gauge shows up, and the total of 11 is 5 successes plus 6 failures.
  boost::asio::awaitable<tools::Result<app_models::StatGateway>> GetStatsGateway(
      tools::Context, std::string) const override {
    co_return app_models::StatGateway{.cpu = 1,
                                      .memory = 2,
                                      .network_avg_time = 3,
                                      .ws_connections = 4,
                                      .network_success_request = 5,
                                      .network_failed_request = 6,
                                      .network_total_request = 11};
  }

 private:
  std::map<std::string, Answer> answers_;
  // The counters are mutable because the interface declares the queries const. They need no lock
  // as long as everything runs on one thread.
  mutable std::map<std::string, int> queries_;
  mutable size_t in_flight_ = 0;
  mutable size_t most_in_flight_ = 0;
};

// GoogleTest builds a new fixture for each test, so gauges, records and log lines do not carry
// over. Collectors get raw pointers to the store, the probe and the logger, so they must not
// outlive the fixture; as locals of the test bodies they are destroyed first.
class StatisticsTest : public ::testing::Test {
 protected:
  // Overwrites whatever logger the caller set, so a test that needs a missing logger has to call
  // NewService directly.
  std::unique_ptr<Service> NewCollector(Options options = {}) {
    options.logger = &logger_;
    return NewService(registry_, store_.get(), &probe_, std::move(options));
  }

  // Stores a module whose back URL is its name, answering `answer`.
  void AddModule(const std::string& name, TableProbe::Answer answer) {
    // The "UP" status matters: a deregistered module would not be queried, and the removal by
    // status further down matches on it.
    store_->Upsert(app_models::UserContext{tools::context::Background()},
                   {.back_url = "http://" + name, .name = name, .type = "core", .status = "UP"});
    probe_.Set("http://" + name, answer);
  }

  void Pass(Service& collector) {
    // Runs the pass to its end before returning, so the gauges can be read right afterwards.
    tools::testing::RunTask(collector.DoServicesStats(tools::context::Background()));
  }

  // The value of `family`{service=`service`}, if exposed.
  std::optional<double> Value(std::string_view family, std::string_view service) const {
    auto families = registry_->Gather();
    EXPECT_TRUE(families);
    for (const auto& f : *families) {
      if (f.name != family) continue;
      for (const auto& series : f.series) {
        for (const auto& label : series.labels) {
          // Returns the first series with a matching service label. That is unambiguous for the
          // two usage families, but request_count has three series for "gateway", so tests check
          // those in the exposition text instead.
          if (label.name == "service" && label.value == service) return series.value;
        }
      }
    }
    // No value means the gauge does not exist, which tests must be able to tell from a gauge
    // standing at 0.
    return std::nullopt;
  }
  std::pair<std::optional<double>, std::optional<double>> Figures(std::string_view service) const {
    return {Value("cpu_usage", service), Value("memory_usage", service)};
  }
  // Builds the same optional type that Figures returns, so a missing gauge compares unequal even
  // to 0.
  static std::pair<std::optional<double>, std::optional<double>> Pair(double cpu, double memory) {
    return {cpu, memory};
  }

  // The messages logged at `level` ("info", "error"), from the `from`th line on.
  std::vector<std::string> Messages(std::string_view level, size_t from = 0) const {
    std::vector<std::string> messages;
    std::vector<std::string> lines = logger_.Lines();
    const std::string prefix = std::string(level) + " ";
    // `from` counts lines of every level, so a caller takes it from the size of the whole log, not
    // from an earlier result of this method.
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].starts_with(prefix)) messages.push_back(lines[i].substr(prefix.size()));
    }
    return messages;
  }

  std::string Text() const {
    return tools::metrics::Encode(*registry_->Gather(), tools::metrics::Format::kText);
  }

  std::shared_ptr<tools::metrics::Registry> registry_ = NewRegistry();
  std::unique_ptr<services_storage::Interface> store_ = repository::NewInMemoryServicesStorage();
  TableProbe probe_;
  tools::testing::RecordingLogger logger_;
};

TEST_F(StatisticsTest, ConstructionMakesTheTotalSelfAndGatewayGaugesAtZero) {
  auto collector = NewCollector();
  std::string text = Text();
  for (std::string_view line : {
           "# HELP cpu_usage cpu usage\n# TYPE cpu_usage gauge\n"
           "cpu_usage{service=\"discovery\"} 0\ncpu_usage{service=\"total\"} 0\n",
           "# HELP memory_usage memory usage\n",
           "memory_usage{service=\"discovery\"} 0\nmemory_usage{service=\"total\"} 0\n",
           "# HELP request_count count request\n# TYPE request_count gauge\n"
           "request_count{service=\"gateway\",status=\"failed\"} 0\n"
           "request_count{service=\"gateway\",status=\"success\"} 0\n"
           "request_count{service=\"gateway\",status=\"total\"} 0\n",
           "# HELP request_time_average request average time ms.\n",
           "request_time_average{service=\"gateway\"} 0\n",
           "# HELP ws_num_of_connections number of websocket connections\n",
           "ws_num_of_connections{service=\"gateway\"} 0\n",
       }) {
    // No pass has run, so these zeros come from construction alone. Each multi-line string also
    // pins the order and adjacency of its series.
    EXPECT_THAT(text, HasSubstr(line));
  }
  EXPECT_THAT(Messages("info"),
              ElementsAre("Register metrics for service total",
                          "Register metrics for service discovery", "Register network metrics"));
}

TEST_F(StatisticsTest, AModuleGetsItsGaugesInTheNextPassEvenWhenItsQueryFails) {
  auto collector = NewCollector();
  AddModule("files", {});
  EXPECT_EQ(Value("cpu_usage", "files"), std::nullopt);
  Pass(*collector);
  // The gauges exist at 0 although the query failed: making them does not depend on an answer.
  EXPECT_EQ(Figures("files"), Pair(0, 0));
  EXPECT_THAT(Messages("info"), Contains("Register metrics for service files"));
  // The message is nested three deep: the pass naming the module, then DoStatsDefault, then the
  // probe's own error.
  EXPECT_THAT(Messages("error"),
              ElementsAre("statistics_service Service DoHardwareStats DoStatsDefault failed for "
                          "service files: statistics_service Service DoStatsDefault "
                          "getServiceHardwareStats failed: remote_service client GetStats failed: "
                          "500"));
}

TEST_F(StatisticsTest, AModuleThatStopsAnsweringKeepsItsLastFiguresAndLeavesTheTotals) {
  auto collector = NewCollector();
  AddModule("a", {.stats = StatDesc{1, 2}});
  AddModule("b", {.stats = StatDesc{10, 20}});
  Pass(*collector);
  EXPECT_EQ(Figures("b"), Pair(10, 20));
  EXPECT_EQ(Figures("total"), Pair(11, 22));

  probe_.Set("http://b", {});
  Pass(*collector);
  EXPECT_EQ(Figures("b"), Pair(10, 20));
  // The first pass summed 1 + 10 and 2 + 20. Now only "a" answers, so the totals drop to its 1 and
  // 2 while the gauges of "b" stay at 10 and 20.
  EXPECT_EQ(Figures("total"), Pair(1, 2));
}

TEST_F(StatisticsTest, ForgettingAModuleTakesBackItsGaugesButNeverTheTotalsOrTheOwn) {
  auto collector = NewCollector();
  AddModule("a", {.stats = StatDesc{1, 2}});
  AddModule("b", {.stats = StatDesc{10, 20}});
  Pass(*collector);
  ASSERT_EQ(Figures("b"), Pair(10, 20));

  const app_models::UserContext ctx{tools::context::Background()};
  // The record has to go as well as the gauges, since a later pass would make them again for a
  // record still in the store.
  ASSERT_TRUE(store_->DeleteIfStatus(ctx, store_->GetByName(ctx, "b")->id, "UP"));
  for (std::string_view name : {"b", "total", "discovery", "never seen"}) collector->Forget(name);
  EXPECT_EQ(Value("cpu_usage", "b"), std::nullopt);
  EXPECT_EQ(Value("memory_usage", "b"), std::nullopt);
  // Forget does not recompute the sums: they still include "b" until the next pass publishes 1 and
  // 2.
  EXPECT_EQ(Figures("total"), Pair(11, 22));
  EXPECT_NE(Value("cpu_usage", "discovery"), std::nullopt);
  Pass(*collector);
  EXPECT_EQ(Figures("total"), Pair(1, 2));

  // Registered again, it gets its gauges again in the next pass.
  AddModule("b", {.stats = StatDesc{5, 6}});
  Pass(*collector);
  EXPECT_EQ(Figures("b"), Pair(5, 6));
}

TEST_F(StatisticsTest, AHangingModuleIsCutOffAtItsDeadlineLikeAFailedQuery) {
  auto collector = NewCollector({.query_timeout = 50ms});
  AddModule("a", {.stats = StatDesc{1, 1}});
  AddModule("slow", {.stats = StatDesc{3, 3}});
  Pass(*collector);
  EXPECT_EQ(Figures("total"), Pair(4, 4));

  probe_.Set("http://slow", {.hangs = true});
  // Marks the end of the log so far, so that only errors of the second pass are checked.
  size_t before = logger_.Lines().size();
  Pass(*collector);  // ends although "slow" never answers
  EXPECT_EQ(Figures("slow"), Pair(3, 3));
  EXPECT_EQ(Figures("total"), Pair(1, 1));
  EXPECT_THAT(Messages("error", before),
              ElementsAre(HasSubstr("failed for service slow: statistics_service Service "
                                    "DoStatsDefault getServiceHardwareStats failed: context "
                                    "deadline exceeded")));
}

// Figures whose sum depends on the order of the additions, some modules failing: the bounded
// concurrent pass must publish exactly what a pass with one query at a time does.
TEST_F(StatisticsTest, ConcurrentQueriesPublishWhatOneAfterAnotherWould) {
  // Every 11th module fails. Every third of the others reports 1e16, where neighbouring doubles
  // are 2 apart: adding 0.4 to it changes nothing, while small figures added together first can
  // still count. The sum therefore reveals the order of the additions.
  auto answer = [](int i) {
    TableProbe::Answer answer;
    if (i % 11 != 0) answer.stats = StatDesc{i % 3 == 0 ? 1e16 : 0.1 * i, 1.0 / (i + 1)};
    return answer;
  };
  for (int i = 0; i < 300; ++i) AddModule("m" + std::to_string(i), answer(i));
  auto concurrent = NewCollector({.max_in_flight = 64});
  Pass(*concurrent);
  // With 300 modules waiting, the peak must reach the bound of 64 exactly, which shows both that
  // queries overlap and that the limit holds.
  EXPECT_EQ(probe_.MostInFlight(), 64u);
  std::string published = Text();

  // The store is kept, so both passes read the same records. A new registry and probe keep the
  // first pass's gauges and peak count out of the second.
  registry_ = NewRegistry();
  probe_ = TableProbe();
  for (int i = 0; i < 300; ++i) probe_.Set("http://m" + std::to_string(i), answer(i));
  auto sequential = NewCollector({.max_in_flight = 1});
  Pass(*sequential);
  EXPECT_EQ(probe_.MostInFlight(), 1u);
  // Compares every series in the text. No record named "discovery" is stored, so the service's own
  // memory, which could differ between passes, is not measured and stays at 0 in both.
  EXPECT_EQ(Text(), published);
  // Guards against two passes that agree only because neither published a sum.
  EXPECT_NE(Value("cpu_usage", "total"), 0);
}

TEST_F(StatisticsTest, TheServiceItselfIsMeasuredNotQueriedAndStartsAtZeroProcessor) {
  auto collector = NewCollector();
  AddModule("discovery", {.stats = StatDesc{50, 50}});
  Pass(*collector);
  // The table holds 50 and 50 for this URL, figures that would show up if the service were queried
  // like a module.
  EXPECT_EQ(probe_.Queries("http://discovery"), 0);
  auto [cpu, memory] = Figures("discovery");
  // Processor use is measured between passes, so the first pass has no earlier reading to compare
  // with and reports 0.
  EXPECT_EQ(cpu, 0);
  ASSERT_TRUE(memory);
  EXPECT_GT(*memory, 0);
  EXPECT_LT(*memory, 100);
  EXPECT_EQ(Figures("total"), Figures("discovery"));

  // Busy for a few clock ticks: the next figure is the use since the last pass.
  for (std::clock_t start = std::clock(); std::clock() - start < CLOCKS_PER_SEC / 20;) {
  }
  // std::clock counts processor time rather than elapsed time, so the loop has really used about
  // 50 ms when it ends, enough for a figure above 0.
  Pass(*collector);
  EXPECT_GT(Value("cpu_usage", "discovery"), 0);
  EXPECT_EQ(Figures("total"), Figures("discovery"));
  EXPECT_THAT(Messages("error"), IsEmpty());
}

TEST_F(StatisticsTest, WithoutItsProcessTheServiceReportsZeroAndSaysWhy) {
  auto collector = NewCollector({.proc_root = "/nonexistent-proc"});
  AddModule("discovery", {});
  AddModule("a", {.stats = StatDesc{1, 2}});
  Pass(*collector);
  EXPECT_EQ(Figures("discovery"), Pair(0, 0));
  EXPECT_EQ(Figures("total"), Pair(1, 2));
  // The first error comes from building the collector, the second from the pass. The pass still
  // goes on to query "a".
  EXPECT_THAT(Messages("error"),
              ElementsAre("statistics_service NewService NewProcess failed",
                          "statistics_service Service DoStatsIsSelf getSelfHardwareStats failed: "
                          "[internal server error] - Internal server error: , error: "
                          "statistics_service Service getSelfHardwareStats failed: empty "
                          "selfProcessInfo failed"));
}

TEST_F(StatisticsTest, AModuleNamedTotalIsOverwrittenByTheSums) {
  auto collector = NewCollector();
  AddModule("total", {.stats = StatDesc{5, 6}});
  AddModule("a", {.stats = StatDesc{1, 1}});
  Pass(*collector);
  // The sums include the module's own figures, 5 + 1 and 6 + 1, and are published after them to
  // the same gauges.
  EXPECT_EQ(Figures("total"), Pair(6, 7));
}

TEST_F(StatisticsTest, ANamelessModuleGetsNoGaugesAndIsNotQueried) {
  auto collector = NewCollector();
  AddModule("", {.stats = StatDesc{5, 5}});
  Pass(*collector);
  EXPECT_EQ(probe_.Queries("http://"), 0);
  EXPECT_EQ(Value("cpu_usage", ""), std::nullopt);
  EXPECT_EQ(Figures("total"), Pair(0, 0));
  EXPECT_THAT(
      Messages("error"),
      ElementsAre("statistics_service Service addHardwareMetric failed: empty service name"));
}

TEST_F(StatisticsTest, ADeregisteredModuleIsNotQueriedAndKeepsItsGauges) {
  auto collector = NewCollector();
  AddModule("gone", {.stats = StatDesc{3, 4}});
  Pass(*collector);
  ASSERT_EQ(probe_.Queries("http://gone"), 1);
  // The record stays in the store with its status changed, unlike a deletion, so the module's
  // gauges are not taken back.
  ASSERT_TRUE(store_->ChangeStatusByName(app_models::UserContext{tools::context::Background()},
                                         "gone", std::string(app_models::status::Down)));
  // New figures that must not appear: if the module were still queried, its gauges would move from
  // 3 and 4 to 30 and 40.
  probe_.Set("http://gone", {.stats = StatDesc{30, 40}});
  Pass(*collector);
  EXPECT_EQ(probe_.Queries("http://gone"), 1);
  EXPECT_EQ(Figures("gone"), Pair(3, 4));
  EXPECT_EQ(Figures("total"), Pair(0, 0));
}

TEST_F(StatisticsTest, TheGatewayQueryAlsoSetsTheFiveGatewayGauges) {
  auto collector = NewCollector();
  AddModule("gw", {});
  Pass(*collector);
  // Starts from 1 and 1 to show that the query adds to the sums instead of replacing them: 1 + 1
  // gives 2 and 1 + 2 gives 3.
  Total total{.cpu = 1, .memory = 1};
  // The coroutine reads its captures through the temporary lambda, which lives until the end of
  // this statement. That is long enough only because RunTask finishes the task before returning.
  tools::testing::RunTask([&]() -> boost::asio::awaitable<void> {
    auto done = co_await collector->DoStatsIsGateway(
        *store_->GetByName(app_models::UserContext{{}}, "gw"), total);
    EXPECT_TRUE(done);
  }());
  EXPECT_EQ(Figures("gw"), Pair(1, 2));
  EXPECT_EQ(total.cpu, 2);
  EXPECT_EQ(total.memory, 3);
  std::string text = Text();
  EXPECT_THAT(text, HasSubstr("request_count{service=\"gateway\",status=\"total\"} 11\n"));
  EXPECT_THAT(text, HasSubstr("request_count{service=\"gateway\",status=\"failed\"} 6\n"));
  EXPECT_THAT(text, HasSubstr("request_time_average{service=\"gateway\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("ws_num_of_connections{service=\"gateway\"} 4\n"));
}

TEST_F(StatisticsTest, MissingInputsAbort) {
  // Each call leaves out one of the four required inputs and supplies the other three, so each
  // check is exercised separately.
  EXPECT_THROW(NewService(registry_, nullptr, &probe_, {.logger = &logger_}), tools::Panic);
  EXPECT_THROW(NewService(nullptr, store_.get(), &probe_, {.logger = &logger_}), tools::Panic);
  EXPECT_THROW(NewService(registry_, store_.get(), nullptr, {.logger = &logger_}), tools::Panic);
  EXPECT_THROW(NewService(registry_, store_.get(), &probe_, {}), tools::Panic);
}

}  // namespace
}  // namespace discovery::statistics
