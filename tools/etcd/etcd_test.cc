/*
 * Checks the etcd client and the keep-alive batcher, mostly against clusters that EtcdCluster
 * starts. The plain tests turn each coroutine into a blocking call through Await, while WatchRun
 * gives a watch a thread of its own so that the test can write, or kill members, while it runs.
 * EtcdClient's tests share one cluster, and with it one revision counter and history, and keep
 * apart by key prefix. EtcdFailover's tests each start three members of their own, because they
 * may kill some. Which member served a call is read from CurrentEndpoint right after it.
 */
#include "tools/etcd/etcd.h"
#include "tools/etcd/keepalive_batcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tools/testing/etcd_cluster.h"
#include "tools/testing/http_client.h"
#include "tools/testing/run_task.h"

namespace tools::etcd {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::EtcdCluster;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Blocks the test until the task has finished and hands back what it returned. The coroutine
// reaches `result` and `task` through references in a temporary closure, which lives until the end
// of the RunTask statement, so this relies on RunTask finishing the task before it returns.
template <typename T>
T Await(Task<T> task) {
  // An optional needs no default constructor of T; the value is made in place once the task has
  // one.
  std::optional<T> result;
  tools::testing::RunTask([&]() -> Task<void> { result.emplace(co_await std::move(task)); }());
  return std::move(*result);
}

// Takes one string that may hold several comma-separated URLs, as EtcdCluster::Endpoints gives
// them, and leaves the splitting to New. A refused list throws, since gtest's ASSERT macros work
// only in functions that return void. The dial time-out is a quarter of the default 2000 ms, so a
// member that does not answer a connection attempt holds up a failover test for less long.
std::unique_ptr<Client> Connect(const std::string& endpoints) {
  auto client = Client::New({.endpoints = {endpoints}, .dial_timeout = 500ms});
  if (!client) throw Panic(client.error().Text());
  return std::move(*client);
}

// POSTs straight to a member's gateway, for what the client does not offer (compaction).
void PostToGateway(const std::string& endpoint, std::string_view path, std::string_view body) {
  auto reply = tools::testing::Fetch(endpoint.substr(std::string_view("http://").size()), "POST",
                                     path, {{"Content-Type", "application/json"}}, body);
  // A failed ASSERT here returns from this helper only: the test is marked as failed, but its next
  // statement still runs.
  ASSERT_TRUE(reply) << reply.error().Text();
  ASSERT_EQ(reply->status, 200u) << reply->body;
}

std::vector<std::string> Keys(const std::vector<KeyValue>& kvs) {
  std::vector<std::string> keys;
  for (const auto& kv : kvs) keys.push_back(kv.key);
  return keys;
}

// gtest builds a new fixture object for each test, so the client and prefix are fresh, while the
// cluster is static and lives as long as the suite. Keys left by one test stay in the store for
// the next; a test must look only under prefix_ and must not assume a particular starting
// revision.
class EtcdClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new EtcdCluster();
    auto started = cluster_->Start();
    ASSERT_TRUE(started) << started.error().Text();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    // Cleared so that the null check in SetUp holds again if the suite is set up once more in the
    // same process.
    cluster_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(cluster_, nullptr);
    client_ = Connect(cluster_->Endpoints());
    // Each test works under a prefix of its own.
    prefix_ = std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
              "/";
  }

  static inline EtcdCluster* cluster_ = nullptr;
  std::unique_ptr<Client> client_;
  std::string prefix_;
  Context ctx_;
};

// The end is the prefix with its last byte raised by one, after dropping trailing 0xff bytes,
// which cannot be raised. "/a/" gives "/a0" because '0' follows '/' in ASCII; "a\x01\xff\xff"
// loses two bytes and gives "a\x02". When nothing is left to raise, the end is a single NUL byte,
// which etcd reads as "no upper bound".
TEST(EtcdPrefixEnd, SelectsEveryKeyUnderThePrefix) {
  struct Case {
    std::string prefix, end;
  };
  for (const Case& c : std::vector<Case>{{"/a/", "/a0"},
                                         {"a\xff", "b"},
                                         {"a\x01\xff\xff", "a\x02"},
                                         {"\xff\xff", std::string(1, '\0')},
                                         {"", std::string(1, '\0')}}) {
    EXPECT_EQ(PrefixEnd(c.prefix), c.end) << c.prefix;
  }
}

// New makes no connection, so this needs no cluster. The second accepted case shows that one entry
// is split at its comma and that the trailing slash and the space are dropped. The refused ones
// are an empty list, another scheme, no scheme, a path and user information.
TEST(EtcdNew, TakesHttpUrlsAndRefusesTheRest) {
  struct Case {
    std::vector<std::string> endpoints;
    bool ok;
    // Compared for accepted lists only; before any call the current endpoint is the first one, as
    // the client's index starts at 0.
    std::string current;
  };
  std::vector<Case> cases = {
      {{"http://127.0.0.1:2379"}, true, "http://127.0.0.1:2379"},
      {{"http://127.0.0.1:2379/, http://127.0.0.1:22379"}, true, "http://127.0.0.1:2379"},
      {{}, false},
      {{"https://127.0.0.1:2379"}, false},
      {{"127.0.0.1:2379"}, false},
      {{"http://127.0.0.1:2379/v3"}, false},
      {{"http://user:pw@127.0.0.1:2379"}, false},
  };
  for (const Case& c : cases) {
    auto client = Client::New({.endpoints = c.endpoints});
    ASSERT_EQ(client.has_value(), c.ok) << ::testing::PrintToString(c.endpoints);
    if (c.ok) {
      EXPECT_EQ((*client)->CurrentEndpoint(), c.current);
    }
  }
}

TEST_F(EtcdClient, PutRangeAndDeleteCarryBinaryKeysAndValues) {
  // The explicit lengths keep the bytes after a NUL; built from the bare literal, the key would
  // end after "b" and the value would be empty. 0xff and 0xfe never occur in UTF-8, so these
  // strings could not stand unencoded in the gateway's JSON.
  const std::string binary_key = prefix_ + std::string("b\0\xff\n", 4);
  const std::string binary_value = std::string("\0\x01\xfe=\"", 5);
  auto first = Await(client_->Put(ctx_, prefix_ + "a", "1"));
  ASSERT_TRUE(first) << first.error().Text();
  auto second = Await(client_->Put(ctx_, binary_key, binary_value));
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *first);
  ASSERT_TRUE(Await(client_->Put(ctx_, prefix_ + "c", "")));

  auto all = Await(client_->Range(ctx_, prefix_, PrefixEnd(prefix_)));
  ASSERT_TRUE(all) << all.error().Text();
  // etcd returns a range in byte order of the keys, so the binary key, which starts with "b",
  // comes between the other two.
  EXPECT_THAT(Keys(all->kvs), ElementsAre(prefix_ + "a", binary_key, prefix_ + "c"));
  EXPECT_EQ(all->kvs[1].value, binary_value);
  EXPECT_EQ(all->kvs[1].create_revision, *second);
  EXPECT_EQ(all->kvs[1].version, 1);
  EXPECT_EQ(all->kvs[2].value, "");
  // The header revision is the store's, not the key's: the put of "c" came after the second one
  // and moved it on.
  EXPECT_GE(all->revision, *second);
  EXPECT_FALSE(all->more);

  // Revision 0 reads the current state. Three keys match and the limit is 2, so `more` must tell
  // that one was held back.
  auto limited = Await(client_->Range(ctx_, prefix_, PrefixEnd(prefix_), 0, 2));
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->kvs.size(), 2u);
  EXPECT_TRUE(limited->more);
  // An older revision shows the store as it was.
  auto then = Await(client_->Range(ctx_, prefix_, PrefixEnd(prefix_), *first));
  ASSERT_TRUE(then);
  EXPECT_THAT(Keys(then->kvs), ElementsAre(prefix_ + "a"));

  auto deleted = Await(client_->Delete(ctx_, prefix_, PrefixEnd(prefix_)));
  ASSERT_TRUE(deleted);
  auto none = Await(client_->Range(ctx_, prefix_, PrefixEnd(prefix_)));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->kvs.empty());
  // Reads do not advance the revision, so the range still reports the one that the delete
  // produced.
  EXPECT_EQ(none->revision, *deleted);
}

// Each row holds one comparison and the branch it must choose. The failure branch writes to
// another key than the one compared, so the value and mod revision of `key` stay as the rows
// expect, whatever their order.
TEST_F(EtcdClient, TxnTakesTheBranchItsComparisonsChoose) {
  const std::string key = prefix_ + "k";
  auto put = Await(client_->Put(ctx_, key, "v1"));
  ASSERT_TRUE(put);
  using T = Compare::Target;
  using O = Compare::Op;
  struct Case {
    std::string name;
    Compare compare;
    bool succeeded;
  };
  std::vector<Case> cases = {
      {"mod revision equal", {.key = key, .target = T::kModRevision, .number = *put}, true},
      {"mod revision less", {.key = key, .target = T::kModRevision, .op = O::kLess, .number = *put}, false},
      {"version greater", {.key = key, .target = T::kVersion, .op = O::kGreater, .number = 0}, true},
      {"value equal", {.key = key, .target = T::kValue, .value = "v1"}, true},
      {"value not equal", {.key = key, .target = T::kValue, .op = O::kNotEqual, .value = "v1"}, false},
      {"absent key", {.key = prefix_ + "none", .target = T::kCreateRevision, .number = 0}, true},
      {"no lease", {.key = key, .target = T::kLease, .number = 0}, true},
  };
  for (const Case& c : cases) {
    // The branches differ in length, one operation against two, so the number of ranges shows
    // which one ran.
    auto result = Await(client_->Txn(ctx_, {c.compare}, {Operation::Get(key)},
                                     {Operation::Get(prefix_, PrefixEnd(prefix_)),
                                      Operation::Put(prefix_ + "failed", c.name)}));
    ASSERT_TRUE(result) << c.name << ": " << result.error().Text();
    EXPECT_EQ(result->succeeded, c.succeeded) << c.name;
    if (c.succeeded) {
      ASSERT_EQ(result->ranges.size(), 1u) << c.name;
      ASSERT_EQ(result->ranges[0].size(), 1u) << c.name;
      EXPECT_EQ(result->ranges[0][0].value, "v1") << c.name;
    } else {
      ASSERT_EQ(result->ranges.size(), 2u) << c.name;
      EXPECT_FALSE(result->ranges[0].empty()) << c.name;
      // A put still takes its place in `ranges`, as an empty entry, so that indexes match those of
      // the operations.
      EXPECT_TRUE(result->ranges[1].empty()) << c.name;
      EXPECT_GT(result->revision, *put) << c.name;  // the put in the failure branch
    }
  }
  // A write in the branch taken, and a delete.
  auto swapped = Await(client_->Txn(
      ctx_, {{.key = key, .target = T::kValue, .value = "v1"}},
      {Operation::Put(key, "v2"), Operation::Delete(prefix_ + "failed")}));
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(swapped->succeeded);
  auto now = Await(client_->Range(ctx_, prefix_, PrefixEnd(prefix_)));
  ASSERT_TRUE(now);
  // "failed" was written by the two rows whose comparison does not hold; the delete in the
  // transaction has removed it.
  ASSERT_THAT(Keys(now->kvs), ElementsAre(key));
  EXPECT_EQ(now->kvs[0].value, "v2");
  // All writes of a transaction share one revision, so the key's mod revision equals the one the
  // transaction reports.
  EXPECT_EQ(now->kvs[0].mod_revision, swapped->revision);
}

TEST_F(EtcdClient, LeaseKeepsItsKeysAliveUntilItExpiresOrIsRevoked) {
  auto lease = Await(client_->Grant(ctx_, 1));
  ASSERT_TRUE(lease) << lease.error().Text();
  ASSERT_TRUE(Await(client_->Put(ctx_, prefix_ + "short", "x", *lease)));
  auto kept = Await(client_->Range(ctx_, prefix_ + "short"));
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->kvs.size(), 1u);
  EXPECT_EQ(kept->kvs[0].lease, *lease);

  auto ttl = Await(client_->KeepAlive(ctx_, *lease));
  ASSERT_TRUE(ttl) << ttl.error().Text();
  EXPECT_EQ(*ttl, 1);
  // Expiry deletes the attached key; a keep-alive then says the lease is gone.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls, because the lease's end is not exact to the moment: a look every 100 ms, and a failure
  // once 10 s have passed.
  for (;;) {
    auto left = Await(client_->Range(ctx_, prefix_ + "short"));
    ASSERT_TRUE(left);
    if (left->kvs.empty()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the lease never expired";
    std::this_thread::sleep_for(100ms);
  }
  auto gone = Await(client_->KeepAlive(ctx_, *lease));
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, 0);

  // A lease of our choosing, revoked with its key; a second revoke is no error.
  const LeaseId chosen = 0x5eed0000 + (std::chrono::steady_clock::now().time_since_epoch().count() & 0xffff);
  // The identifier lies between 0x5eed0000 and 0x5eedffff, its low 16 bits taken from the clock,
  // so that repeated runs seldom ask for the same one.
  auto own = Await(client_->Grant(ctx_, 60, chosen));
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(*own, chosen);
  ASSERT_TRUE(Await(client_->Put(ctx_, prefix_ + "long", "y", chosen)));
  EXPECT_TRUE(Await(client_->Revoke(ctx_, chosen)));
  auto after = Await(client_->Range(ctx_, prefix_ + "long"));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->kvs.empty());
  EXPECT_TRUE(Await(client_->Revoke(ctx_, chosen)));
  // A put on a lease that is gone is refused with etcd's code.
  auto refused = Await(client_->Put(ctx_, prefix_ + "late", "z", chosen));
  ASSERT_FALSE(refused);
  // The refusal must carry the gRPC code as a typed detail, which lets a caller tell a lost lease
  // from an outage without parsing text.
  auto* status = errors::As<StatusError>(refused.error());
  ASSERT_NE(status, nullptr) << refused.error().Text();
  EXPECT_EQ(status->code, kCodeNotFound);
  EXPECT_FALSE(Unavailable(refused.error()));
}

// The three leases have distinct expected TTLs (60, 0 for one never granted here, and 30), so an
// answer given to the wrong caller shows up as a wrong number.
TEST_F(EtcdClient, KeepAlivesOfManyLeasesShareRequestsAndAnswerEachInOrder) {
  auto long_lease = Await(client_->Grant(ctx_, 60));
  auto short_lease = Await(client_->Grant(ctx_, 30));
  ASSERT_TRUE(long_lease && short_lease);
  const LeaseId gone = 0x7a11000000000001;
  auto many = Await(client_->KeepAliveMany(ctx_, {*long_lease, gone, *short_lease}));
  ASSERT_TRUE(many) << many.error().Text();
  EXPECT_THAT(*many, ElementsAre(60, 0, 30));

  // A request longer than the gateway is sure to read may be answered in part, never wrongly.
  std::vector<LeaseId> many_ids(200, *long_lease);
  auto part = Await(client_->KeepAliveMany(ctx_, many_ids));
  ASSERT_TRUE(part) << part.error().Text();
  // The division rounds down to whole messages: at 29 or 30 bytes each, 512 bytes hold 17. More
  // than that may be answered, but fewer would mean that a message sure to be read was lost.
  EXPECT_GE(part->size(), kKeepAliveSureBytes / KeepAliveMessageBytes(*long_lease));
  for (int64_t ttl : *part) EXPECT_EQ(ttl, 60);

  // 300 callers at once, on one thread: each gets its own lease's answer, in far fewer requests.
  KeepAliveBatcher batcher(client_.get(), {.parallel = 2});
  // Sized once and never grown, so the references that the coroutines use stay valid. An entry
  // still empty after the run is a caller that never got its answer.
  std::vector<std::optional<Result<int64_t>>> answers(300);
  asio::io_context io;
  for (size_t i = 0; i < answers.size(); ++i) {
    const LeaseId lease = i % 3 == 0 ? *long_lease : i % 3 == 1 ? gone : *short_lease;
    // Spawning only queues the coroutines; none starts before io.run(), so all 300 are waiting
    // together. co_spawn keeps the closure until its coroutine ends, and `i` and `lease` are
    // captured by value because the loop moves on.
    asio::co_spawn(
        io,
        [&batcher, &answers, i, lease, this]() -> Task<void> {
          answers[i].emplace(co_await batcher.KeepAlive(ctx_, lease));
        },
        asio::detached);
  }
  // Returns when no work is left on the context, which is after the last caller has been answered.
  io.run();
  for (size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i].has_value() && *answers[i]) << i;
    EXPECT_EQ(**answers[i], i % 3 == 0 ? 60 : i % 3 == 1 ? 0 : 30) << i;
  }
  const uint64_t requests = batcher.Requests();
  // With just the 17 leases that are sure to be read in each request, 300 callers would take 18
  // requests. The bound of 40 leaves room for leases that went unanswered and were sent again.
  EXPECT_LE(requests, 40u);
  // A caller whose context has ended sends nothing.
  auto [ended, cancel] = context::WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(Await(batcher.KeepAlive(ended, *long_lease)));
  EXPECT_EQ(batcher.Requests(), requests);
}

TEST_F(EtcdClient, MembersAreReachedDirectlyWhateverProxyTheEnvironmentNames) {
  tools::testing::RefusedPort proxy;
  ::setenv("http_proxy", ("http://" + proxy.Address()).c_str(), 1);
  // The client was built in SetUp, before the variable was set, so only a look at the environment
  // during the call could bring the proxy in.
  auto put = Await(client_->Put(ctx_, prefix_ + "k", "v"));
  ::unsetenv("http_proxy");
  // Checked after unsetenv: a failed ASSERT returns at once and would otherwise leave the variable
  // set for the tests that follow in this process.
  ASSERT_TRUE(put) << put.error().Text();
}

// Runs a watch in the background on an io_context of its own and collects its batches.
class WatchRun {
 public:
  // The coroutine holds `this` and a reference to the client, so the object must stay where it is
  // and the client must outlive it. The context and the key strings are copied into the closure.
  WatchRun(Client& client, std::string key, std::string range_end, Revision start) {
    auto [ctx, cancel] = context::WithCancel(Context());
    cancel_ = cancel;
    asio::co_spawn(
        io_,
        [&client, this, ctx, key, range_end, start]() -> Task<void> {
          // The callback runs on thread_. It releases the mutex before it returns, and the
          // coroutine locks it again only after Watch has ended, so the lock is not held across a
          // co_await.
          auto ended = co_await client.Watch(ctx, key, range_end, start, [this](WatchBatch&& b) {
            std::lock_guard lock(mu_);
            batches_.push_back(std::move(b));
            changed_.notify_all();
          });
          std::lock_guard lock(mu_);
          result_ = std::move(ended);
          changed_.notify_all();
        },
        asio::detached);
    // Started after co_spawn: with nothing queued yet, run() would return at once and the watch
    // would never begin.
    thread_ = std::thread([this] { io_.run(); });
  }
  // Cancelling must come before the join, which otherwise would wait for as long as the watch
  // stays healthy. After Cancel() this is a second call of the same function.
  ~WatchRun() {
    cancel_();
    thread_.join();
  }

  // Waits until `done` holds of the batches so far (or 10 s pass); the batches then.
  std::vector<WatchBatch> WaitFor(std::function<bool(const std::vector<WatchBatch>&)> done) {
    std::unique_lock lock(mu_);
    // Also wakes when the watch has ended, since no further batch can then arrive. The condition
    // is tested before the first wait, so batches that came before this call count.
    changed_.wait_for(lock, 10s, [&] { return done(batches_) || result_.has_value(); });
    return batches_;
  }
  // Waits for the watch to end.
  std::optional<Status> Result(std::chrono::milliseconds within = 10s) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, within, [&] { return result_.has_value(); });
    // Empty if the watch was still running when `within` had passed; callers check for that before
    // looking at the status.
    return result_;
  }
  // Only gives the signal and does not wait; Result() tells when the watch has actually ended.
  void Cancel() { cancel_(); }

 private:
  asio::io_context io_;
  std::function<void()> cancel_;
  // Guards batches_ and result_, which the watch's thread writes and the test's thread reads.
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<WatchBatch> batches_;
  std::optional<Status> result_;
  std::thread thread_;
};

// Tests wait for a number of events, not batches: the creation and progress batches hold none, and
// one batch may carry several events.
size_t EventCount(const std::vector<WatchBatch>& batches) {
  size_t n = 0;
  for (const auto& batch : batches) n += batch.events.size();
  return n;
}

TEST_F(EtcdClient, WatchFromARevisionGivesPutsAndDeletesInOrderUntilCancelled) {
  auto first = Await(client_->Put(ctx_, prefix_ + "a", "1"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(Await(client_->Put(ctx_, prefix_ + "a", "2")));
  ASSERT_TRUE(Await(client_->Put(ctx_, "/elsewhere", "not watched")));
  // The start revision is included, so the watch replays both puts of "a" although they were made
  // before it began. The delete and the put of "b" may reach it from history or live; the result
  // is the same.
  WatchRun watch(*client_, prefix_, PrefixEnd(prefix_), *first);
  ASSERT_TRUE(Await(client_->Delete(ctx_, prefix_ + "a")));
  ASSERT_TRUE(Await(client_->Put(ctx_, prefix_ + "b", std::string("\0", 1))));

  auto batches = watch.WaitFor([](const auto& b) { return EventCount(b) >= 4; });
  ASSERT_FALSE(batches.empty());
  EXPECT_TRUE(batches.front().created);
  std::vector<std::tuple<WatchEvent::Type, std::string, std::string>> events;
  Revision previous = 0;
  for (const auto& batch : batches) {
    for (const auto& event : batch.events) {
      events.emplace_back(event.type, event.kv.key, event.kv.value);
      // Strictly greater holds because every event here comes from a write of its own; events of
      // one transaction would share a revision.
      EXPECT_GT(event.kv.mod_revision, previous);
      previous = event.kv.mod_revision;
    }
  }
  using Type = WatchEvent::Type;
  EXPECT_THAT(events, ElementsAre(std::tuple{Type::kPut, prefix_ + "a", "1"},
                                  std::tuple{Type::kPut, prefix_ + "a", "2"},
                                  std::tuple{Type::kDelete, prefix_ + "a", ""},
                                  std::tuple{Type::kPut, prefix_ + "b", std::string("\0", 1)}));

  watch.Cancel();
  auto ended = watch.Result();
  ASSERT_TRUE(ended.has_value()) << "the watch did not end with its context";
  EXPECT_TRUE(*ended) << ended->error().Text();
}

// Compacting at the second put's revision discards the history before it, so a watch from the
// first put can no longer be served. Compaction covers the whole shared store, not just this
// prefix; other tests must read only old revisions they made themselves.
TEST_F(EtcdClient, WatchFromACompactedRevisionGivesOneBatchAndEnds) {
  auto old = Await(client_->Put(ctx_, prefix_ + "a", "1"));
  ASSERT_TRUE(old);
  auto newer = Await(client_->Put(ctx_, prefix_ + "a", "2"));
  ASSERT_TRUE(newer);
  // The revision is sent as a string, as JSON gateways write 64-bit integers; the doubled braces
  // are fmt's escape. For revision 12 the body is {"revision":"12","physical":true}.
  PostToGateway(cluster_->Endpoint(0), "/v3/kv/compaction",
                fmt::format(R"({{"revision":"{}","physical":true}})", *newer));

  std::vector<WatchBatch> batches;
  // Awaited directly, without WatchRun, because this watch ends by itself with its compaction
  // batch.
  auto ended = Await(client_->Watch(ctx_, prefix_, PrefixEnd(prefix_), *old,
                                    [&](WatchBatch&& batch) { batches.push_back(std::move(batch)); }));
  EXPECT_TRUE(ended) << ended.error().Text();
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches.back().compact_revision, *newer);
  EXPECT_TRUE(batches.back().events.empty());
}

// Cases over a cluster of three: members killed under the client.
class EtcdFailover : public ::testing::Test {
 protected:
  // Runs for each test, so a member killed in one is not missing in the next.
  void SetUp() override {
    auto started = cluster_.Start();
    ASSERT_TRUE(started) << started.error().Text();
    client_ = Connect(cluster_.Endpoints());
  }
  EtcdCluster cluster_{{.members = 3}};
  std::unique_ptr<Client> client_;
  Context ctx_;
};

TEST_F(EtcdFailover, ACallGoesToTheNextMemberWhenOneIsDownAndAllDownIsUnavailable) {
  ASSERT_TRUE(Await(client_->Put(ctx_, "/k", "1")));
  // A new client starts at index 0, and with all members up the first one serves the call.
  EXPECT_EQ(client_->CurrentEndpoint(), cluster_.Endpoint(0));
  // The first member dies: the call moves on and the client stays with the one that answered.
  ASSERT_TRUE(cluster_.Kill(0));
  auto put = Await(client_->Put(ctx_, "/k", "2"));
  ASSERT_TRUE(put) << put.error().Text() << cluster_.Logs();
  // The next member, or the one after it when the next refused while electing a leader.
  const std::string answered = client_->CurrentEndpoint();
  EXPECT_NE(answered, cluster_.Endpoint(0));
  auto read = Await(client_->Range(ctx_, "/k"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kvs.at(0).value, "2");
  // The read began at the member that had answered the put, instead of trying the dead one first
  // again.
  EXPECT_EQ(client_->CurrentEndpoint(), answered);

  // One member alone has no quorum: a write times out with the caller's deadline, unavailable.
  ASSERT_TRUE(cluster_.Kill(1));
  // Two of three members make a quorum, and one is left, so the write cannot commit. The deadline
  // covers the whole call, over all the members it tries.
  auto [short_ctx, cancel] = context::WithTimeout(ctx_, 1500ms);
  auto no_quorum = Await(client_->Put(short_ctx, "/k", "3"));
  ASSERT_FALSE(no_quorum);
  EXPECT_TRUE(Unavailable(no_quorum.error())) << no_quorum.error().Text();

  ASSERT_TRUE(cluster_.Kill(2));
  KeepAliveBatcher batcher(client_.get(), {});
  // The lease number does not matter, as no member is there to look it up; the batcher must pass
  // the client's error on in a form that Unavailable still recognises.
  auto no_member = Await(batcher.KeepAlive(ctx_, 1));
  ASSERT_FALSE(no_member);
  EXPECT_TRUE(Unavailable(no_member.error())) << no_member.error().Text();
  auto none = Await(client_->Range(ctx_, "/k"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(Unavailable(none.error())) << none.error().Text();
  EXPECT_THAT(none.error().Text(), HasSubstr("no etcd member available"));
  std::vector<WatchBatch> batches;
  auto watch = Await(client_->Watch(ctx_, "/", PrefixEnd("/"), 0, [&](WatchBatch&& b) {
    batches.push_back(std::move(b));
  }));
  // With no member to open the stream the watch must fail; ok is kept for an ended context or a
  // compacted start.
  ASSERT_FALSE(watch);
  EXPECT_TRUE(Unavailable(watch.error())) << watch.error().Text();

  // Back again: the client finds its way without being told.
  ASSERT_TRUE(cluster_.StartAll()) << cluster_.Logs();
  auto back = Await(client_->Range(ctx_, "/k"));
  ASSERT_TRUE(back) << back.error().Text();
  // The write that timed out was proposed: it may have been applied once the quorum came back.
  EXPECT_THAT(back->kvs.at(0).value, AnyOf("2", "3"));
}

TEST_F(EtcdFailover, KeepAlivesGoToTheLeaderWhichRenewsWithoutPassingThemOn) {
  auto leader = cluster_.Leader();
  ASSERT_TRUE(leader) << leader.error().Text();
  auto lease = Await(client_->Grant(ctx_, 60));
  ASSERT_TRUE(lease) << lease.error().Text();
  auto ttl = Await(client_->KeepAlive(ctx_, *lease));
  ASSERT_TRUE(ttl) << ttl.error().Text();
  // The keep-alive was the last call, so the current endpoint is the member that answered it. The
  // grant before it may have been served by any member.
  EXPECT_EQ(client_->CurrentEndpoint(), cluster_.Endpoint(*leader));
}

TEST_F(EtcdFailover, AWatchEndsUnavailableWhenItsMemberDies) {
  // Member 1 comes first in this client's own list, so it is the one that carries the watch and
  // the one to kill. The fixture's client_ does the writing.
  auto client = Connect(cluster_.Endpoint(1) + "," + cluster_.Endpoint(2));
  WatchRun watch(*client, "/w/", PrefixEnd("/w/"), 0);
  // Start 0 means "from now", so the put has to wait for the creation batch; one made earlier
  // could be missed.
  auto created = watch.WaitFor([](const auto& b) { return !b.empty(); });
  ASSERT_FALSE(created.empty());
  ASSERT_TRUE(Await(client_->Put(ctx_, "/w/a", "1")));
  watch.WaitFor([](const auto& b) { return EventCount(b) >= 1; });
  ASSERT_TRUE(cluster_.Kill(1));
  auto ended = watch.Result();
  ASSERT_TRUE(ended.has_value()) << "the watch did not notice its member's death";
  ASSERT_FALSE(*ended);
  EXPECT_TRUE(Unavailable(ended->error())) << ended->error().Text();

  // The leader's index is known to the fixture, and a restarted member serves again.
  auto leader = cluster_.Leader();
  ASSERT_TRUE(leader) << leader.error().Text();
  EXPECT_NE(*leader, 1);
  ASSERT_TRUE(cluster_.Restart(1)) << cluster_.Logs();
  // This client knows only the restarted member, so no other can answer for it. etcd's reads are
  // linearizable by default, so the member must have caught up with the cluster to serve this one.
  auto again = Connect(cluster_.Endpoint(1));
  auto read = Await(again->Range(ctx_, "/w/a"));
  ASSERT_TRUE(read) << read.error().Text();
}

}  // namespace
}  // namespace tools::etcd
