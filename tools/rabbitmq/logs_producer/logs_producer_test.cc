/*
 * Runs a LogsPublisher over a fake broker client whose script decides how publishing and
 * confirming turn out. The tests slow down, fail or withhold these answers, then compare what each
 * fake channel was sent with the publisher's own counters. Flush serves as the meeting point with
 * the shipping thread; the tests on drops and on closing also read the warnings from a redirected
 * standard error. Script callbacks are set before New, because shipping starts there.
 */
#include "tools/rabbitmq/logs_producer/logs_producer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "tools/rabbitmq/rabbitmq_fakes_testing.h"

namespace tools::logs_producer {
namespace {

using rabbitmq::testing::ConnectionHarness;
using rabbitmq::testing::FakeChannel;
using rabbitmq::testing::FakeClient;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Standard error goes to a file while it lives.
class CapturedStderr {
 public:
  CapturedStderr() : path_(std::filesystem::temp_directory_path() / "logs_producer_stderr") {
    // Text still buffered from before belongs to the real standard error, so it is written out
    // before the descriptor is switched.
    std::fflush(stderr);
    // Keeps the original stream reachable, so that the destructor can put it back.
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::filesystem::remove(path_);
  }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path path_;
  int saved_;
};

struct ShippingHarness {
  std::shared_ptr<FakeChannel::Script> script = std::make_shared<FakeChannel::Script>();
  ConnectionHarness conn_h;
  std::shared_ptr<rabbitmq::Connection> conn;

  // The client shares `script` with the test, so callbacks set on it steer the channels that this
  // client opens.
  ShippingHarness() { conn_h.first = std::make_shared<FakeClient>(script); }

  std::shared_ptr<LogsPublisher> New(Options options = {}) {
    conn = conn_h.Connect();
    options.publisher_options.push_back(
        rabbitmq::PublisherWithBackoff([](std::shared_ptr<const rabbitmq::Logger>) {
          // Replaces the publisher's own backoff only; the waits in the shipping loop still follow
          // max_retry_wait.
          return std::make_unique<rabbitmq::testing::InstantBackoff>(
              std::make_shared<std::atomic<int>>(0));
        }));
    auto logs = NewLogsPublisher(conn, std::move(options));
    EXPECT_TRUE(logs) << logs.error().Text();
    return *logs;
  }
};

TEST(LogsPublisher, DeclaresTheLogExchangeOnAConfirmingChannel) {
  ShippingHarness h;
  auto logs = h.New();
  EXPECT_THAT(h.conn_h.first->LastChannel()->Declared(), ElementsAre("logstash"));
}

TEST(LogsPublisher, SendsAgainOnTheNextChannelWhatTheBrokerDidNotConfirm) {
  ShippingHarness h;
  std::atomic<int> waits = 0;
  // The first confirmation never comes: the channel goes down under it.
  h.script->confirm = [&](const Context&) -> Result<bool> {
    // Only the first confirmation fails, and the channel is closed before the error is returned,
    // so the retry has to go to a new channel.
    if (++waits == 1) {
      Error gone = errors::New("channel closed by the broker: 404 NOT_FOUND");
      h.conn_h.first->LastChannel()->Closed(gone);
      return Fail(gone);
    }
    return true;
  };
  auto logs = h.New();
  // Kept now, because LastChannel gives another channel once the publisher has replaced this one.
  auto first_channel = h.conn_h.first->LastChannel();
  for (int i = 1; i <= 5; ++i) logs->Enqueue("logstash.x", "record " + std::to_string(i) + "\n");

  ASSERT_TRUE(logs->Flush(std::chrono::seconds(30)));

  EXPECT_EQ(logs->Pending(), 0u);
  auto second_channel = h.conn_h.first->LastChannel();
  ASSERT_NE(first_channel, second_channel);
  std::vector<std::string> unconfirmed = first_channel->Sent();
  std::vector<std::string> again = second_channel->Sent();
  // How many records the first batch held depends on when the shipper woke, from one to all five,
  // so only its first record is compared.
  ASSERT_FALSE(unconfirmed.empty());
  EXPECT_EQ(again.front(), unconfirmed.front()) << "the unconfirmed batch goes out again first";
  EXPECT_EQ(again.back(), "record 5\n");
  // Single-digit numbers make the order of the text the same as the order of the records.
  for (size_t i = 1; i < again.size(); ++i) EXPECT_LT(again[i - 1], again[i]) << "in order";
}

TEST(LogsPublisher, DropsRecordsWhenFullAndSaysHowManyOnceThereIsRoom) {
  // Full at three records of "record N\n", by their number or by their bytes.
  const std::pair<Options, std::string> cases[] = {
      {{.capacity = 3}, "the shipping queue of 3 records or 67108864 bytes was full"},
      {{.capacity_bytes = 30}, "the shipping queue of 100000 records or 30 bytes was full"},
  };
  for (const auto& [options, full] : cases) {
    ShippingHarness h;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    h.script->publish = [released](int attempt) {
      // Records being sent still count as queued, so holding the first publish keeps the queue
      // full however the three were split into batches.
      if (attempt == 1) released.wait();  // the broker is slow to take the first batch
      return Status();
    };
    CapturedStderr err;
    auto logs = h.New(options);

    for (int i = 1; i <= 10; ++i) logs->Enqueue("k", "record " + std::to_string(i) + "\n");
    EXPECT_EQ(logs->Dropped(), 7u) << full;
    release.set_value();
    // The drop line is written under the same lock that raises the confirmed count, so it is
    // already in the file when Flush returns.
    ASSERT_TRUE(logs->Flush(std::chrono::seconds(30)));
    // The confirmed records left room, in records and in bytes.
    logs->Enqueue("k", "record 11\n");
    logs->Enqueue("k", "record 12\n");
    ASSERT_TRUE(logs->Flush(std::chrono::seconds(30)));

    std::string text = err.Text();
    EXPECT_THAT(text, HasSubstr("tools logs_producer LogsPublisher dropped 7 log records: " + full));
    // Finding the same first and last position proves that the word occurs once: the second round
    // of records had nothing new to report.
    EXPECT_EQ(text.find("dropped"), text.rfind("dropped")) << "one line per outage:\n" << text;
    EXPECT_THAT(h.conn_h.first->LastChannel()->Sent(),
                ElementsAre("record 1\n", "record 2\n", "record 3\n", "record 11\n",
                            "record 12\n"));
  }
}

TEST(LogsPublisher, CloseGivesUpOnUnconfirmedRecordsAfterTheFlushTime) {
  ShippingHarness h;
  h.script->confirm = [](const Context& ctx) -> Result<bool> {
    // The context ends when Close cancels the shipping, after the 50 ms flush time; without that,
    // the join in Close would never return.
    ctx.Wait();  // no answer until the shipping is cut short
    return Fail(*ctx.Err());
  };
  CapturedStderr err;
  auto logs = h.New({.flush_timeout = std::chrono::milliseconds(50)});
  logs->Enqueue("k", "record\n");

  ASSERT_TRUE(logs->Close());

  // An unconfirmed record is never erased, so it is still counted after Close and named in the
  // warning.
  EXPECT_EQ(logs->Pending(), 1u);
  EXPECT_THAT(err.Text(), HasSubstr("tools logs_producer LogsPublisher Close left 1 log records "
                                    "unshipped"));
}

}  // namespace
}  // namespace tools::logs_producer
