// The running binary ships its log records to the broker: once it is connected, every record goes
// out as the log file's line under "logstash.Discovery.system", and a broker outage never holds
// up a request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/service.h"
#include "tools/testing/amqp_consumer.h"
#include "tools/testing/http_client.h"
#include "tools/testing/rabbitmq_broker.h"

namespace discovery::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using tools::testing::AmqpConsumer;
using tools::testing::Delivery;
using tools::testing::Fetch;
using tools::testing::SharedBroker;

constexpr std::string_view kRoutingKey = "logstash.Discovery.system";
constexpr auto kArrival = 30s;

std::unique_ptr<AmqpConsumer> Consume(const tools::testing::RabbitmqBroker& broker) {
  auto consumer = AmqpConsumer::Connect(broker.Dial());
  if (!consumer) throw std::runtime_error(consumer.error().Text());
  if (auto bound = (*consumer)->Bind("logstash", kRoutingKey); !bound) {
    throw std::runtime_error(bound.error().Text());
  }
  return std::move(*consumer);
}

// The next shipped record that holds `marker`; earlier ones are kept in `seen`.
tools::Result<Delivery> NextWith(AmqpConsumer& consumer, std::string_view marker,
                                 std::vector<Delivery>& seen) {
  for (;;) {
    auto delivery = consumer.Next(kArrival);
    if (!delivery) return delivery;
    seen.push_back(*delivery);
    if (delivery->body.find(marker) != std::string::npos) return delivery;
  }
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

TEST(Logs, RecordsAfterTheConnectionGoToTheBrokerAsTheFileLinesWithTheSelfIdentifier) {
  auto consumer = Consume(SharedBroker());
  Service service;
  ASSERT_TRUE(service.Ready());
  auto reply = Fetch(service.address(), "GET", "/api/module/v1/config?shipped=1");
  ASSERT_TRUE(reply && reply->status == 200);

  std::vector<Delivery> seen;
  auto request = NextWith(*consumer, "Path=/api/module/v1/config", seen);
  ASSERT_TRUE(request) << request.error().Text();
  EXPECT_EQ(request->exchange, "logstash");
  EXPECT_EQ(request->routing_key, kRoutingKey);
  EXPECT_EQ(request->property_flags, 0u);
  std::vector<std::string> file =
      LinesOf(service.LogOnceItHas("Path=/api/module/v1/config?shipped=1"));
  for (const Delivery& shipped : seen) {
    // Byte for byte a line of the file, stamped by the full stage of the logger.
    EXPECT_THAT(file, Contains(shipped.body));
    EXPECT_THAT(shipped.body, HasSubstr("serviceName=Discovery"));
    EXPECT_THAT(shipped.body, HasSubstr("instanceID=1 "));
  }
}

TEST(Logs, ABrokerOutageHoldsUpNoRequestAndShippingResumesWhenItIsBack) {
  // Stopped and started again: a broker of the test's own.
  tools::testing::RabbitmqBroker broker;
  ASSERT_TRUE(broker.Start());
  Service service(BrokerEnv(broker));
  ASSERT_TRUE(service.Ready());

  ASSERT_TRUE(broker.Stop());
  for (int i = 0; i < 50; ++i) {
    auto reply =
        Fetch(service.address(), "GET", "/api/module/v1/config?during=" + std::to_string(i));
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_THAT(service.LogOnceItHas("Path=/api/module/v1/config?during=49"),
              HasSubstr("Path=/api/module/v1/config?during=49"));

  // The broker comes back empty: records shipped before the consumer listens go nowhere, so
  // requests go on until one of them arrives.
  ASSERT_TRUE(broker.Start());
  auto consumer = Consume(broker);
  std::vector<Delivery> seen;
  tools::Result<Delivery> after = tools::Fail(tools::errors::New("nothing arrived"));
  for (int i = 0; i < 100 && !after; ++i) {
    std::string marker = "after=" + std::to_string(i);
    ASSERT_TRUE(Fetch(service.address(), "GET", "/api/module/v1/config?" + marker));
    while (auto delivery = consumer->Next(300ms)) {
      if (delivery->body.find(marker) != std::string::npos) {
        after = *delivery;
        break;
      }
    }
  }
  ASSERT_TRUE(after) << after.error().Text() << "\n" << service.process().Stderr();
  EXPECT_EQ(after->routing_key, kRoutingKey);
}

}  // namespace
}  // namespace discovery::testing
