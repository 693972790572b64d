/*
 * Checks the query filters alone against one hand-built record, then the use case on top of a
 * registry with an in-memory store and a fake probe. The filter cases call the free Passes and
 * need no thread. The use-case tests share a fixture whose background thread runs the io_context,
 * while the test thread blocks in Await until a registration, heartbeat or deregistration has
 * finished. List is a plain call that returns its result directly.
 */
#include "src/use_cases/discovery/discovery.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "src/app_models/models_testing.h"
#include "src/remote_service/remote_service_testing.h"
#include "src/repository/in_memory_storage.h"
#include "tools/rest/server_errors/server_errors.h"
#include "tools/testing/run_task.h"
#include "tools/testing/silent_logger.h"

namespace discovery::discovery_use_cases {
namespace {

namespace asio = boost::asio;
using app_models::Service;
using tools::query_filters::QueryFilter;
using tools::query_filters::Value;

// 2024-03-05 00:10:00.5 in the process's zone.
Service Module() {
  // tm counts months from 0 and years from 1900, so 2 and 124 mean March 2024; -1 leaves it to
  // mktime to work out whether daylight time applies.
  std::tm local{.tm_sec = 0,
                .tm_min = 10,
                .tm_hour = 0,
                .tm_mday = 5,
                .tm_mon = 2,
                .tm_year = 124,
                .tm_isdst = -1};
  // mktime reads the fields in the zone in force at the call, so the zone must be set before
  // Module() runs. time_t carries whole seconds here, hence the half second added afterwards: it
  // puts the record just past 00:10:00, which is why "le 00:10:00" fails.
  auto created =
      std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(500);
  return {.id = 7,
          .create_date = created,
          .update_date = created,
          .version = "1.2",
          .display_name = "Files",
          .front_url = "",
          .back_url = "http://10.0.0.5:6001",
          .name = "files",
          .type = "core",
          .status = "UP"};
}

// Texts "v0" … that match no field of Module(), then `last`: the most values a condition takes.
std::vector<Value> ManyThen(Value last) {
  std::vector<Value> values;
  // Leaves one place for `last`: a maximum of 4 would give v0, v1, v2 and then `last`.
  for (size_t i = 0; i + 1 < tools::query_filters::kMaxValuesPerFilter; ++i) {
    values.push_back("v" + std::to_string(i));
  }
  values.push_back(std::move(last));
  return values;
}

TEST(Filters, EachColumnComparesItsOwnWay) {
  struct Case {
    std::string column, op;
    std::vector<Value> values;
    bool passes;
  };
  // With several values "ne" has two meanings. For type it passes once a text value differs from
  // the record's: {core, plugin_sql} passes, {core, core} does not. For name it passes when no
  // value is equal, so {x, files, x} fails. A day bound covers the whole day, so 2024-03-05 passes
  // both "ge" and "le". 2400 is a leap year and 2100 is not: 2400-02-29 is a real later day and
  // fails "ge", while 2100-02-29 bounds nothing.
  const Case cases[] = {
      {"type", "eq", {std::string("core")}, true},
      {"type", "eq", {std::string("plugin_sql")}, false},
      {"type", "ne", {std::string("core"), std::string("plugin_sql")}, true},
      {"type", "ne", {std::string("core")}, false},
      {"status", "eq", {std::string("UP"), std::string("DOWN")}, true},
      {"status", "like", {std::string("UP")}, false},
      // A null or a number for type or status matches neither way.
      {"status", "eq", {nullptr, int64_t{1}}, false},
      {"status", "ne", {nullptr}, false},
      // Calendar days and times of day in the stored zone; a bad value bounds below everything.
      {"create_date", "ge", {std::string("2024-03-05")}, true},
      {"create_date", "le", {std::string("2024-03-05")}, true},
      {"create_date", "ge", {std::string("2024-03-06")}, false},
      {"create_date", "le", {std::string("2024-03-04")}, false},
      {"create_date", "ge", {std::string("00:10:00")}, true},
      {"create_date", "le", {std::string("00:10:00")}, false},
      {"create_date", "le", {std::string("00:11:00")}, true},
      {"create_date", "ge", {std::string("yesterday")}, true},
      {"create_date", "le", {std::string("yesterday")}, false},
      {"create_date", "eq", {std::string("anything")}, true},
      // Only real calendar days bound: a later day that does not exist bounds nothing.
      {"create_date", "ge", {std::string("2028-02-29")}, false},
      {"create_date", "ge", {std::string("2400-02-29")}, false},
      {"create_date", "ge", {std::string("2025-02-29")}, true},
      {"create_date", "ge", {std::string("2100-02-29")}, true},
      {"create_date", "ge", {std::string("2024-04-31")}, true},
      {"create_date", "ge", {std::string("2024-13-01")}, true},
      {"create_date", "ge", {std::string("2024-12-00")}, true},
      {"create_date", "ge", {int64_t{2024}}, false},
      // Other columns: same kind and value.
      {"version", "eq", {std::string("1.2")}, true},
      {"version", "eq", {int64_t{2}}, false},
      {"version", "ne", {int64_t{2}}, true},
      {"id", "eq", {int64_t{7}}, false},
      {"id", "ne", {int64_t{7}}, true},
      {"front_url", "eq", {std::string("")}, true},
      {"name", "ge", {std::string("a")}, false},
      // Values given twice count once.
      {"type", "ne", {std::string("core"), std::string("core")}, false},
      {"type", "ne", {std::string("core"), std::string("core"), int64_t{1}}, false},
      {"name", "ne", {std::string("x"), std::string("files"), std::string("x")}, false},
      // The most values a condition takes, its match last.
      {"name", "eq", ManyThen(std::string("files")), true},
      {"name", "ne", ManyThen(std::string("files")), false},
      {"type", "eq", ManyThen(nullptr), false},
      {"type", "ne", ManyThen(nullptr), true},
  };
  // At UTC+3 the record's 00:10 on 5 March is 21:10 on 4 March in UTC, so a comparison of UTC days
  // would wrongly pass the "le 2024-03-04" row.
  app_models::ScopedZone zone("<+03>-3");  // UTC+3, no daylight time
  Service module = Module();
  for (const Case& c : cases) {
    auto passes = Passes(module, QueryFilter{.column = c.column, .op = c.op, .values = c.values});
    ASSERT_TRUE(passes) << c.column;
    EXPECT_EQ(*passes, c.passes) << c.column << " " << c.op;
  }
  // The filter lists no values, yet its column name alone makes it fail: a heartbeat interval can
  // be given at registration but is no filter column.
  auto unknown = Passes(module, QueryFilter{.column = "heartbeat_interval", .op = "eq"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "[not found] - Not found: column not found");
}

class UseCaseTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so after the join no handler can still be using the
  // registry or the store. stop() makes run() return even with timers pending, and a std::thread
  // destroyed while joinable would terminate the process.
  ~UseCaseTest() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Follows the causes from the outermost error inwards and returns the code of the first
  // ServiceError, or 0 when the chain holds none.
  static int HttpCode(const tools::Error& error) {
    const tools::Error* e = &error;
    for (; e != nullptr; e = e->Cause()) {
      if (auto* s = tools::errors::As<tools::server_errors::ServiceError>(*e)) return s->http_code;
    }
    return 0;
  }

  asio::io_context io_{1};
  // Must exist before the thread starts: without outstanding work run() would return at once, and
  // later coroutines would never be run.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_{[this] { io_.run(); }};
  app_models::UserContext ctx_{tools::Context()};
  std::unique_ptr<services_storage::Interface> store_ = repository::NewInMemoryServicesStorage();
  remote_service::FakeProbe probe_;
  tools::testing::SilentLogger logger_;
  // Takes plain pointers to the store, the probe and the logger, which are declared earlier and so
  // are destroyed later.
  std::unique_ptr<service_registry::Registry> registry_ = service_registry::NewService(
      store_.get(), &probe_, {.executor = io_.get_executor(), .logger = &logger_});
  std::unique_ptr<Interface> use_case_ = NewUseCase(registry_.get());
};

TEST_F(UseCaseTest, RegistrationTrimsTheVersionAndErrorsMapToTheirAnswers) {
  auto id = tools::testing::Await(use_case_->Register(
      ctx_, {.version = "  1.0 \t", .name = " files ", .service_type = "core"}));
  ASSERT_TRUE(id);
  // Reads the store directly, under the name with its spaces, to show that trimming touches the
  // version and leaves the name as given.
  auto stored = store_->GetByName(ctx_, " files ");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, *id);
  EXPECT_EQ(stored->version, "1.0");
  EXPECT_EQ(stored->name, " files ");
  EXPECT_EQ(stored->status, "UP");

  auto beat = tools::testing::Await(use_case_->Heartbeat(ctx_, "ghost"));
  ASSERT_FALSE(beat);
  EXPECT_EQ(HttpCode(beat.error()), 404);
  auto gone = tools::testing::Await(use_case_->Deregister(ctx_, 99, {}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(HttpCode(gone.error()), 404);
}

TEST_F(UseCaseTest, FiltersApplyBeforePagingAndAnUnknownColumnNeedsARecord) {
  QueryFilter unknown{.column = "bogus", .op = "eq", .values = {std::string("x")}};
  // The store is new for each test and still empty. Columns are looked up as records are tested,
  // so with no record the unknown one goes unnoticed.
  auto empty = use_case_->List(ctx_, {.limit = 30, .filters = {unknown}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total, 0);

  // Indexes 0, 10, 20 and 30 become core modules. The zero padding makes text order equal number
  // order; without it m10 would sort before m2.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(tools::testing::Await(use_case_->Register(
        ctx_,
        {.name = fmt::format("m{:02}", i), .service_type = i % 10 == 0 ? "core" : "plugin_sql"})));
  }
  QueryFilter core{.column = "type", .op = "eq", .values = {std::string("core")}};
  // The filter leaves m00, m10, m20 and m30; offset 1 and limit 2 then give m10 and m20, while the
  // total stays 4. Paging first would have cut out m01 and m02, neither of them core.
  auto page = use_case_->List(
      ctx_,
      {.offset = 1, .limit = 2, .order_by = "name", .order_direction = "ASC", .filters = {core}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 4);  // m00 m10 m20 m30
  ASSERT_EQ(page->services.size(), 2u);
  EXPECT_EQ(page->services[0].name, "m10");

  auto failed = use_case_->List(ctx_, {.limit = 30, .filters = {unknown}});
  ASSERT_FALSE(failed);
  // The filter runs inside the registry's List, so the column error is wrapped there first and by
  // the use case second. The wrapping keeps the ServiceError in the chain, where HttpCode finds
  // its 404.
  EXPECT_EQ(
      failed.error().Text(),
      "plugin_use_cases useCase List filterPlugins failed: service_registry service List List "
      "failed: [not found] - Not found: column not found");
  EXPECT_EQ(HttpCode(failed.error()), 404);
}

}  // namespace
}  // namespace discovery::discovery_use_cases
