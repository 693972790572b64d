// The broker connection, the publisher and the log shipping against a real broker: the test run's,
// in a vhost of this binary's own (see tools/testing/rabbitmq_broker.h). Each test routes its
// messages under a key of its own, so tests never see each other's messages; the outage test
// stops and restarts a broker of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "tools/logging/hooks/rabbitmq_hook.h"
#include "tools/logging/system_logger/system_logger.h"
#include "tools/rabbitmq/client.h"
#include "tools/rabbitmq/connection.h"
#include "tools/rabbitmq/logs_producer/logs_producer.h"
#include "tools/rabbitmq/publisher.h"
#include "tools/testing/amqp_consumer.h"
#include "tools/testing/rabbitmq_broker.h"

namespace tools::rabbitmq {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using tools::testing::AmqpConsumer;
using tools::testing::SharedBroker;

class BrokerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { tools::testing::StopSharedBroker(); }
};
const auto* const kBrokerEnvironment = ::testing::AddGlobalTestEnvironment(new BrokerEnvironment);

constexpr auto kArrival = 30s;

std::shared_ptr<ClientConnection> MustDial(const DialConfig& config) {
  auto client = Dial(config);
  if (!client) throw std::runtime_error(client.error().Text());
  return *client;
}

// A connection whose reconnects go through only while `may_dial` is set.
std::shared_ptr<Connection> Connect(
    const DialConfig& config,
    std::shared_ptr<std::atomic<bool>> may_dial = std::make_shared<std::atomic<bool>>(true)) {
  return NewConnection(MustDial(config),
                       [config, may_dial]() -> Result<std::shared_ptr<ClientConnection>> {
                         if (!*may_dial) return Fail(errors::New("held back by the test"));
                         return Dial(config);
                       });
}

std::unique_ptr<AmqpConsumer> Consume(
    std::string_view key, const tools::testing::RabbitmqBroker& broker = SharedBroker()) {
  auto consumer = AmqpConsumer::Connect(broker.Dial());
  if (!consumer) throw std::runtime_error(consumer.error().Text());
  if (auto bound = (*consumer)->Bind("logstash", key); !bound) {
    throw std::runtime_error(bound.error().Text());
  }
  return std::move(*consumer);
}

TEST(Dial, LogsInWithCredentialsAUrlWouldHaveToEscape) {
  DialConfig config = SharedBroker().Dial();
  ASSERT_THAT(config.password, HasSubstr("@"));
  auto client = Dial(config);
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_THAT((*client)->LocalAddr(), HasSubstr("127.0.0.1:"));
  EXPECT_TRUE((*client)->Close());
  EXPECT_TRUE((*client)->IsClosed());

  config.password = "not-the-password";
  auto refused = Dial(config);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(),
              HasSubstr(fmt::format("login to 127.0.0.1:{} as", SharedBroker().Port())));
  EXPECT_THAT(refused.error().Text(), Not(HasSubstr("not-the-password")));
}

TEST(Client, ChannelTheBrokerClosesEndsAloneAndConfirmsCountPerChannel) {
  auto client = MustDial(SharedBroker().Dial());
  auto topic = *client->Channel();
  ASSERT_TRUE(topic->ExchangeDeclare({.name = "client-test", .kind = "topic"}));
  auto other = *client->Channel();
  auto closed = NoticeQueue::New(1);
  other->NotifyClose(closed);

  Status redeclared = other->ExchangeDeclare({.name = "client-test", .kind = "direct"});

  ASSERT_FALSE(redeclared);
  EXPECT_THAT(redeclared.error().Text(), HasSubstr("406 PRECONDITION_FAILED"));
  EXPECT_TRUE(other->IsClosed());
  ASSERT_TRUE(closed->Ready());
  EXPECT_TRUE(closed->Take().error);
  EXPECT_FALSE(client->IsClosed());
  ASSERT_TRUE(topic->Confirm());
  KeyedBody messages[] = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  auto last = topic->PublishMany("client-test", messages);
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ(*last, 3u);
  auto acked = topic->WaitConfirms(1, 3, context::Background());
  ASSERT_TRUE(acked) << acked.error().Text();
  EXPECT_TRUE(*acked);
}

// Records the lines that the logger's other outputs (file, standard output) would write.
class LineCapture : public logging::Output {
 public:
  Status Fire(logging::Record& record) override {
    auto line = record.Bytes();
    if (!line) return Fail(line.error());
    std::lock_guard lock(mu_);
    lines_.emplace_back(*line);
    return {};
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(LogShipping, ShipsEachRecordAboveTheThresholdAsTheFileLineWithoutProperties) {
  auto consumer = Consume("logstash.Discovery.system");
  auto conn = Connect(SharedBroker().Dial());
  auto logs = logs_producer::NewLogsPublisher(conn);
  ASSERT_TRUE(logs) << logs.error().Text();
  logging::Entry logger = system_logger::New();
  auto file = std::make_shared<LineCapture>();
  logger.GetCore()->ReplaceOutputs(
      {file, std::make_shared<hooks::RabbitmqHook>(*logs, "logstash.Discovery.system")});
  const Context ctx = context::Background();

  logger.InfofWithCtx(ctx, "incoming request | StatusCode={} | Method={} | Path={}", 200, "GET",
                      "/api/v1/discovery");
  logger.LogWithCtx(logging::Level::kDebug, ctx, "below the threshold");
  logger.InfofWithCtx(hooks::WithLogsDisabled(ctx), "the shipping's own activity");
  logger.InfofWithCtx(ctx, "last");

  auto first = consumer->Next(kArrival);
  ASSERT_TRUE(first) << first.error().Text();
  auto second = consumer->Next(kArrival);
  ASSERT_TRUE(second) << second.error().Text();
  std::vector<std::string> lines = file->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(first->body, lines[0]);
  EXPECT_EQ(first->body.back(), '\n');
  EXPECT_EQ(first->exchange, "logstash");
  EXPECT_EQ(first->routing_key, "logstash.Discovery.system");
  EXPECT_EQ(first->property_flags, 0u);
  EXPECT_EQ(second->body, lines[2]);
  EXPECT_FALSE(consumer->Next(300ms)) << "nothing else was shipped";
}

// The numbers in the bodies must count up from `first` to `last` once duplicates (records
// sent again after a failure) are left out.
void ExpectAllInOrder(AmqpConsumer& consumer, int first, int last) {
  int highest = first - 1;
  while (highest < last) {
    auto delivery = consumer.Next(kArrival);
    ASSERT_TRUE(delivery) << delivery.error().Text() << " after record " << highest;
    int number = std::stoi(delivery->body.substr(delivery->body.find(' ') + 1));
    if (number <= highest || number < first) continue;  // sent again after a failure
    ASSERT_EQ(number, highest + 1) << "records arrive in order";
    highest = number;
  }
}

TEST(LogShipping, RecordsLoggedWhileTheBrokerIsDownArriveInOrderOnceItIsBack) {
  // Stopped and started again: a broker of the test's own.
  tools::testing::RabbitmqBroker broker;
  ASSERT_TRUE(broker.Start());
  auto may_dial = std::make_shared<std::atomic<bool>>(true);
  auto conn = Connect(broker.Dial(), may_dial);
  auto logs = *logs_producer::NewLogsPublisher(conn);
  int number = 0;
  auto log = [&](int n) {
    for (int i = 0; i < n; ++i) logs->Enqueue("outage.test", fmt::format("record {}\n", ++number));
  };
  auto consumer = Consume("outage.#", broker);
  log(200);
  ExpectAllInOrder(*consumer, 1, 200);

  // The consumer's queue goes with the broker; the connection dials again only once the
  // consumer is bound anew, so that nothing is routed before it listens.
  *may_dial = false;
  ASSERT_TRUE(broker.Stop());
  log(200);
  ASSERT_TRUE(broker.Start());
  fmt::print(stderr, "test broker restarted in {} ms\n", broker.StartTook().count());
  consumer = Consume("outage.#", broker);
  *may_dial = true;
  log(200);

  ExpectAllInOrder(*consumer, 201, 600);
  EXPECT_TRUE(logs->Flush(kArrival));
  EXPECT_EQ(logs->Dropped(), 0u);
}

// Batches go out as frames written by the client itself: a body longer than the broker's frame
// size spans several body frames, an empty body has none, and all arrive whole and in order.
TEST(LogShipping, BodiesOfAnySizeArriveWholeAndInOrder) {
  auto consumer = Consume("sizes.#");
  auto conn = Connect(SharedBroker().Dial());
  auto logs = *logs_producer::NewLogsPublisher(conn);
  std::string large(300000, 'x');
  for (size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>('a' + i % 26);
  const std::vector<std::string> bodies = {"small\n", large, "", std::string(131064, 'y'),
                                           "last\n"};
  for (const auto& body : bodies) logs->Enqueue("sizes.test", body);
  for (const auto& body : bodies) {
    auto delivery = consumer->Next(kArrival);
    ASSERT_TRUE(delivery) << delivery.error().Text();
    EXPECT_EQ(delivery->body.size(), body.size());
    EXPECT_TRUE(delivery->body == body);
    EXPECT_EQ(delivery->routing_key, "sizes.test");
  }
}

TEST(LogShipping, RecoversWhenTheExchangeIsDeletedUnderIt) {
  auto consumer = Consume("deleted.#");
  auto conn = Connect(SharedBroker().Dial());
  auto logs = *logs_producer::NewLogsPublisher(conn);
  logs->Enqueue("deleted.test", "record 1\n");
  ASSERT_TRUE(consumer->Next(kArrival));

  ASSERT_TRUE(consumer->DeleteExchange("logstash"));
  logs->Enqueue("deleted.test", "record 2\n");
  // Confirmed only once the publisher has opened a new channel and declared the exchange again.
  ASSERT_TRUE(logs->Flush(kArrival));
  ASSERT_TRUE(consumer->Bind("logstash", "deleted.#"));
  logs->Enqueue("deleted.test", "record 3\n");

  auto delivery = consumer->Next(kArrival);
  ASSERT_TRUE(delivery) << delivery.error().Text();
  EXPECT_EQ(delivery->body, "record 3\n");
}

}  // namespace
}  // namespace tools::rabbitmq
