// Several instances of the built binary sharing one registry in a real three-member etcd cluster:
// what one instance stores, the others serve; beats may go to any instance; a miss shows on all;
// neither a killed instance nor a killed etcd leader loses an acknowledged write; a restart of
// every instance finds the registry intact; with etcd gone, reads answer from each instance's
// copy and writes answer 503 until etcd is back.
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/service.h"
#include "tools/etcd/etcd.h"
#include "tools/testing/etcd_cluster.h"
#include "tools/testing/fake_module.h"
#include "tools/testing/run_task.h"

namespace discovery::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using tools::testing::EtcdCluster;
using tools::testing::FakeModule;

constexpr std::string_view kRegister = "/api/module/v1/discovery";
constexpr std::string_view kStatuses[] = {"UP", "DOWN", "UNKNOWN"};

class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(etcd_.Start()) << etcd_.Logs();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(StartInstance(i));
  }

  Env ClusterEnv() const {
    return {{"KELVAROSTA_DISCOVERY_STORE_BACKEND", "etcd"},
            {"KELVAROSTA_DISCOVERY_STORE_ETCD_ENDPOINTS", etcd_.Endpoints()},
            {"KELVAROSTA_DISCOVERY_STORE_ETCD_DIAL_TIMEOUT", "1"}};
  }
  ::testing::AssertionResult StartInstance(int i) {
    instances_[i] = std::make_unique<Service>(ClusterEnv());
    return instances_[i]->Ready();
  }
  Service& A() { return *instances_[0]; }
  Service& B() { return *instances_[1]; }

  static Json Registration(std::string_view name, const FakeModule& module, int interval = 30) {
    return Json{{"name", name},
                {"type", "core"},
                {"version", "1.0"},
                {"back_url", module.BackUrl()},
                {"heartbeat_interval", interval}};
  }
  // The identifier, or 0 when the instance did not answer 200.
  static uint64_t Register(Service& on, const Json& body) {
    auto reply = on.Call("POST", kRegister, body.dump());
    if (!reply || reply->status != 200) return 0;
    return Json::parse(reply->body)["uuid"].get<uint64_t>();
  }
  static unsigned Beat(Service& on, std::string_view name) {
    auto reply = on.Call("PUT", fmt::format("{}/{}", kRegister, name));
    return reply ? reply->status : 0;
  }
  // The status an instance's list gives the module (a lookup would probe it), "absent" when none.
  static std::string StatusOn(Service& on, std::string_view name) {
    for (std::string_view status : kStatuses) {
      auto reply = on.Call("GET", fmt::format("/api/v1/discovery?limit=250&status={}", status));
      if (!reply || reply->status != 200) return "no answer";
      Json list = Json::parse(reply->body);
      for (const Json& row : list["rows"]) {
        if (row["name"] == name) return std::string(status);
      }
    }
    return "absent";
  }
  // Waits up to `timeout` for every instance given to show `status` for the module.
  static bool ShowsWithin(std::vector<Service*> on, std::string_view name, std::string_view status,
                          Clock::duration timeout) {
    Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      bool all = true;
      for (Service* service : on) all = all && StatusOn(*service, name) == status;
      if (all) return true;
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  // The status of the module's record as etcd holds it, "absent" when there is none.
  std::string StoredStatus(std::string_view name) {
    auto client = tools::etcd::Client::New({.endpoints = {etcd_.Endpoints()}});
    if (!client) return client.error().Text();
    auto read = tools::testing::Await(
        (*client)->Range(tools::Context(), fmt::format("/discovery/modules/{}", name)));
    if (!read) return read.error().Text();
    if (read->kvs.empty()) return "absent";
    return Json::parse(read->kvs[0].value, nullptr, false).value("status", "no record");
  }

  EtcdCluster etcd_{{.members = 3}};
  std::unique_ptr<Service> instances_[2];
  FakeModule module_;
};

// The change index is etcd's revision: both instances answer the same one, and a request held on
// one instance answers a registration on the other.
TEST_F(Cluster, EveryInstanceHasTheSameChangeIndexAndWakesItsWaitersOnChangesElsewhere) {
  ASSERT_NE(Register(A(), Registration("files", module_)), 0u);
  ASSERT_TRUE(ShowsWithin({&A(), &B()}, "files", "UP", 10s));
  auto index = [](Service& on) -> uint64_t {
    auto reply = on.Call("GET", "/api/v1/discovery?type=core");
    if (!reply || reply->status != 200) return 0;
    auto header = reply->headers.Get("X-Discovery-Index");
    return header ? std::stoull(std::string(*header)) : 0;
  };
  uint64_t before = index(A());
  ASSERT_GT(before, 0u);
  EXPECT_EQ(index(B()), before);

  auto held = std::async(std::launch::async, [&] {
    return B().Call("GET", fmt::format("/api/v1/discovery?type=core&index={}&wait=30s", before));
  });
  ASSERT_EQ(held.wait_for(500ms), std::future_status::timeout);
  ASSERT_NE(Register(A(), Registration("books", module_)), 0u);
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  auto woken = held.get();
  ASSERT_TRUE(woken);
  EXPECT_EQ(woken->status, 200u);
  EXPECT_THAT(woken->body, HasSubstr("books"));
  auto woken_index = woken->headers.Get("X-Discovery-Index");
  ASSERT_TRUE(woken_index);
  EXPECT_GT(std::stoull(std::string(*woken_index)), before);
  EXPECT_EQ(index(A()), index(B()));
}

TEST_F(Cluster, WhatOneInstanceStoresTheOtherServes) {
  uint64_t files = Register(A(), Registration("files", module_));
  uint64_t books = Register(B(), Registration("books", module_));
  ASSERT_NE(files, 0u);
  ASSERT_NE(books, 0u);
  EXPECT_NE(files, books);

  // Each instance answers a write once its own copy shows it; the other one follows its watch.
  EXPECT_EQ(StatusOn(A(), "files"), "UP");
  EXPECT_TRUE(ShowsWithin({&B()}, "files", "UP", 2s));
  EXPECT_TRUE(ShowsWithin({&A()}, "books", "UP", 2s));

  auto page = B().Call("GET", "/api/v1/discovery?type=core&order_by=name&order_direction=ASC");
  ASSERT_TRUE(page);
  Json rows = Json::parse(page->body)["rows"];
  ASSERT_EQ(rows.size(), 2u) << page->body;
  EXPECT_EQ(rows[0]["name"], "books");
  EXPECT_EQ(rows[1]["id"], files);
  auto found = B().Call("GET", "/api/v1/discovery/files");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, 200u) << found->body;
  auto targets = A().Call("GET", "/prometheus_targets");
  ASSERT_TRUE(targets);
  Json groups = Json::parse(targets->body);
  ASSERT_EQ(groups.size(), 1u) << targets->body;
  EXPECT_EQ(groups[0]["targets"].size(), 3u) << targets->body;  // both modules and the instance

  // A deregistration on one instance ends the module everywhere.
  auto gone = B().Call("DELETE", fmt::format("{}/{}", kRegister, files));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 200u) << gone->body;
  EXPECT_EQ(StatusOn(B(), "files"), "DOWN");
  EXPECT_TRUE(ShowsWithin({&A()}, "files", "DOWN", 2s));
  EXPECT_EQ(Beat(A(), "ghost"), 404u);
  // Each instance keeps its own record: clients do not change it.
  auto self = A().Call("POST", kRegister, Registration("discovery", module_).dump());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->status, 409u) << self->body;
}

// Interval 1 s: the module's lease lasts 3 s.
TEST_F(Cluster, BeatsOnEitherInstanceKeepAModuleUpAndAMissShowsOnBoth) {
  ASSERT_NE(Register(A(), Registration("files", module_, 1)), 0u);
  // Modules that miss together, written together.
  const std::vector<std::string> others{"books", "maps", "notes"};
  for (const std::string& name : others) {
    ASSERT_NE(Register(B(), Registration(name, module_, 1)), 0u);
  }
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Beat(i % 2 == 0 ? B() : A(), "files"), 200u);
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_EQ(StatusOn(A(), "files"), "UP");
  EXPECT_EQ(StatusOn(B(), "files"), "UP");

  // No more beats: within the time-out and a second, both show the miss, and the elected
  // instance writes it into every record.
  EXPECT_TRUE(ShowsWithin({&A(), &B()}, "files", "UNKNOWN", 4s));
  for (const std::string& name : others) {
    EXPECT_TRUE(ShowsWithin({&A(), &B()}, name, "UNKNOWN", 1s)) << name;
  }
  const Clock::time_point deadline = Clock::now() + 3s;
  for (std::string_view name : {"books", "maps", "notes", "files"}) {
    while (StoredStatus(name) != "UNKNOWN" && Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(StoredStatus(name), "UNKNOWN") << name;
  }
  // The next beat brings it back on both.
  ASSERT_EQ(Beat(B(), "files"), 200u);
  EXPECT_EQ(StatusOn(B(), "files"), "UP");
  EXPECT_TRUE(ShowsWithin({&A()}, "files", "UP", 1s));
}

TEST_F(Cluster, NeitherAKilledInstanceNorAKilledEtcdLeaderLosesAnAcknowledgedWrite) {
  ASSERT_NE(Register(B(), Registration("steady", module_, 1)), 0u);
  std::atomic<bool> stop = false;
  std::atomic<int> missed = 0;
  std::thread beats([&] {
    while (!stop) {
      if (Beat(B(), "steady") == 200 && StatusOn(B(), "steady") != "UP") ++missed;
      std::this_thread::sleep_for(300ms);
    }
  });

  A().process().Signal(SIGKILL);
  std::this_thread::sleep_for(4s);  // past the module's lease: a lost keep-alive would show
  EXPECT_EQ(StatusOn(B(), "steady"), "UP");

  // Registrations go on while the etcd leader dies: every acknowledged one stays, and writes
  // are answered again within 3 s.
  auto leader = etcd_.Leader();
  ASSERT_TRUE(leader);
  std::vector<std::string> acknowledged;
  Clock::time_point killed;
  std::optional<Clock::duration> outage;
  std::optional<Clock::time_point> first_failure;
  for (int i = 0; i < 40; ++i) {
    if (i == 10) {
      ASSERT_TRUE(etcd_.Kill(*leader));
      killed = Clock::now();
    }
    std::string name = fmt::format("r{:02}", i);
    if (Register(B(), Registration(name, module_)) != 0) {
      acknowledged.push_back(name);
      if (first_failure && !outage) outage = Clock::now() - killed;
    } else if (!first_failure) {
      first_failure = Clock::now();
    }
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  beats.join();
  EXPECT_EQ(missed, 0);
  if (outage) {
    EXPECT_LE(*outage, 3s);
  }
  EXPECT_GE(acknowledged.size(), 30u);

  ASSERT_TRUE(StartInstance(0));
  for (const std::string& name : acknowledged) {
    EXPECT_EQ(StatusOn(A(), name), "UP") << name;
  }
  EXPECT_EQ(StatusOn(A(), "steady"), "UP");
}

TEST_F(Cluster, ARestartOfEveryInstanceFindsTheRegistryIntact) {
  uint64_t files = Register(A(), Registration("files", module_));
  uint64_t books = Register(B(), Registration("books", module_));
  ASSERT_NE(files, 0u);
  ASSERT_NE(books, 0u);
  ASSERT_EQ(B().Call("DELETE", fmt::format("{}/{}", kRegister, books))->status, 200u);

  for (int i = 0; i < 2; ++i) instances_[i].reset();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(StartInstance(i));
  for (Service* on : {&A(), &B()}) {
    auto listed = on->Call("GET", "/api/v1/discovery?order_by=name&order_direction=ASC");
    ASSERT_TRUE(listed);
    Json rows = Json::parse(listed->body)["rows"];
    ASSERT_EQ(rows.size(), 3u) << listed->body;  // with the instance's own record
    EXPECT_EQ(rows[0]["id"], books);
    EXPECT_EQ(rows[0]["status"], false);
    EXPECT_EQ(rows[2]["id"], files);
    EXPECT_EQ(rows[2]["status"], true);
  }
}

TEST_F(Cluster, WithEtcdGoneReadsAnswerFromTheCopyAndWritesAnswer503UntilItIsBack) {
  ASSERT_NE(Register(A(), Registration("files", module_)), 0u);
  ASSERT_TRUE(etcd_.StopAll());

  // Reads go on, and say that the copy may be behind once the instance has seen etcd go. (The
  // deadlines here bound a loaded machine's restarts, not the service's speed.)
  Clock::time_point deadline = Clock::now() + 10s;
  std::optional<tools::testing::HttpReply> list;
  do {
    auto reply = B().Call("GET", "/api/v1/discovery");
    ASSERT_TRUE(reply);
    list = *reply;
  } while (!list->headers.Get("X-Discovery-Stale") && Clock::now() < deadline &&
           (std::this_thread::sleep_for(50ms), true));
  EXPECT_EQ(list->status, 200u);
  EXPECT_THAT(list->body, HasSubstr("files"));
  EXPECT_FALSE(!list->headers.Get("X-Discovery-Stale"));

  auto refused = A().Call("POST", kRegister, Registration("books", module_).dump());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503u);
  EXPECT_THAT(refused->body, HasSubstr("etcd"));

  ASSERT_TRUE(etcd_.StartAll());
  deadline = Clock::now() + 20s;
  uint64_t books = 0;
  while (books == 0 && Clock::now() < deadline) {
    books = Register(A(), Registration("books", module_));
    if (books == 0) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(books, 0u) << A().Log();
  EXPECT_TRUE(ShowsWithin({&B()}, "books", "UP", 10s)) << B().Log();
  auto fresh = B().Call("GET", "/api/v1/discovery");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->headers.Get("X-Discovery-Stale"));
}

TEST(ClusterStart, WithoutEtcdTheRunEndsWithStatus1AndSaysWhy) {
  std::filesystem::path log =
      std::filesystem::temp_directory_path() / fmt::format("cluster-start-{}.log", getpid());
  Completed run =
      RunToEnd({.args = {"run"},
                .env = {{"KELVAROSTA_DISCOVERY_STORE_BACKEND", "etcd"},
                        {"KELVAROSTA_DISCOVERY_STORE_ETCD_ENDPOINTS", "http://127.0.0.1:1"},
                        {"KELVAROSTA_DISCOVERY_STORE_ETCD_DIAL_TIMEOUT", "1"},
                        {"KELVAROSTA_DISCOVERY_HTTP_PORT", "0"},
                        {"KELVAROSTA_DISCOVERY_LOG_PATH", log.string()}}});
  std::filesystem::remove(log);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out + run.err, HasSubstr("etcd at http://127.0.0.1:1 does not answer"));
}

}  // namespace
}  // namespace discovery::testing
