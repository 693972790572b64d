/*
 * Runs the publisher and its watcher thread against scripted fake clients, without a broker.
 * PublisherHarness builds the connection and the publisher; the tests then make a preparation
 * fail, end a client, or close a channel, the publisher or the connection. WaitForChannel lets a
 * test meet the watcher before it checks channels, logs and backoff waits; its one-hour timeout is
 * only an upper bound.
 */
#include "tools/rabbitmq/publisher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/rabbitmq/rabbitmq_fakes_testing.h"

namespace tools::rabbitmq {
namespace {

using ::testing::ElementsAre;
using testing::FakeChannel;
using testing::FakeClient;
using testing::InstantBackoff;

// A publisher of the exchange "events" on a connection of fake clients; the publisher's
// backoff does not wait and counts its waits.
struct PublisherHarness {
  std::shared_ptr<FakeChannel::Script> script = std::make_shared<FakeChannel::Script>();
  testing::ConnectionHarness conn_h;
  std::shared_ptr<std::atomic<int>> waits = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Connection> conn;

  PublisherHarness() { conn_h.first = std::make_shared<FakeClient>(script); }

  Result<std::shared_ptr<Publisher>> New(std::vector<PublisherOption> extra = {}) {
    // Connected on first use, so that a test can still change conn_h, for instance add a client to
    // dial.
    if (!conn) conn = conn_h.Connect();
    std::vector<PublisherOption> options{
        PublisherWithLogger({.logger = conn_h.logger}),
        PublisherWithBackoff([this](std::shared_ptr<const Logger>) {
          // The watcher thread calls this factory and reaches `waits` through `this`, so the
          // harness must outlive the publisher; the tests declare it first.
          return std::make_unique<InstantBackoff>(waits);
        })};
    // Options apply in order, so a test's own come last and win over those above.
    options.insert(options.end(), extra.begin(), extra.end());
    return NewPublisher(conn, options, {.name = "events", .kind = "topic"});
  }
  testing::RecordingLogger& Log() { return *conn_h.logger; }
};

Status Boom() { return Fail(errors::New("boom")); }

// The texts are compared whole: each layer puts its message before that of its cause, so they read
// from NewPublisher down to the "boom" of the fake.
TEST(NewPublisher, WrapsWhatFailedWhilePreparingTheChannel) {
  {
    PublisherHarness h;
    h.conn_h.first->FailChannels(errors::New("boom"));
    auto publisher = h.New();
    ASSERT_FALSE(publisher);
    EXPECT_EQ(publisher.error().Text(),
              "tools rabbitmq NewPublisher prepareChannelAndTransport failed: tools rabbitmq "
              "Publisher prepareChannelAndTransport newChannel failed: tools rabbitmq Publisher "
              "newChannel Channel failed: boom");
  }
  {
    PublisherHarness h;
    h.script->exchange_declare = Boom;
    auto publisher = h.New();
    ASSERT_FALSE(publisher);
    EXPECT_EQ(publisher.error().Text(),
              "tools rabbitmq NewPublisher prepareChannelAndTransport failed: tools rabbitmq "
              "Publisher prepareChannelAndTransport declareAndBind failed: tools rabbitmq "
              "Publisher declareAndBind ExchangeDeclare failed: boom");
  }
}

struct FinalCase {
  const char* name;
  std::function<void(Connection&, Publisher&)> end;
};

class PublisherAfterTheEnd : public ::testing::TestWithParam<FinalCase> {};

TEST_P(PublisherAfterTheEnd, IsInactiveAndWaitsNoMore) {
  PublisherHarness h;
  auto publisher = *h.New();

  GetParam().end(*h.conn, *publisher);
  // No channel will exceed the current generation, so only the watcher's end can finish this wait
  // early. Close has already joined the watcher by now, but after a close of the connection the
  // watcher ends on its own thread, and this wait is what makes the check of Active reliable.
  publisher->WaitForChannel(publisher->ChannelGeneration(), context::Background(),
                            std::chrono::hours(1));
  EXPECT_FALSE(publisher->Active());
  EXPECT_EQ(h.waits->load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PublisherAfterTheEnd,
    ::testing::Values(FinalCase{"PublisherClosed",
                                [](Connection&, Publisher& p) { ASSERT_TRUE(p.Close()); }},
                      FinalCase{"ConnectionClosed",
                                [](Connection& c, Publisher&) { c.Close(context::Background()); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Publisher, PreparesAChannelOnTheNewClientAfterAReconnect) {
  PublisherHarness h;
  auto second = std::make_shared<FakeClient>(h.script);
  h.conn_h.dials.push_back(second);
  auto publisher = *h.New({PublisherWithConfirms()});
  h.conn_h.first->WaitForListener();

  h.conn_h.first->End(errors::New("broker gone"));
  publisher->WaitForChannel(1, context::Background(), std::chrono::hours(1));

  // Generation 1 was the channel that New prepared on the first client; 2 is the one on the second
  // client.
  EXPECT_EQ(publisher->ChannelGeneration(), 2u);
  ASSERT_EQ(second->ChannelCount(), 1u);
  EXPECT_THAT(second->LastChannel()->Declared(), ElementsAre("events"));
  KeyedBody message{"k", "b"};
  ASSERT_TRUE(publisher->PublishConfirmed(context::Background(), {&message, 1}));
  EXPECT_THAT(second->LastChannel()->Sent(), ElementsAre("b"));
  // Logged after the channel swap that ends WaitForChannel, so the line may not be there yet and
  // has to be waited for.
  h.Log().WaitFor("tools rabbitmq Publisher watchReconnect reconnected successfully");
}

TEST(Publisher, ReopensAChannelTheBrokerClosedAndDeclaresAgainOnTheBackoff) {
  PublisherHarness h;
  auto publisher = *h.New();
  int declarations = 0;
  // Set after New, so the first channel's declaration is not counted: call 1 is the watcher's
  // first attempt and fails, call 2 succeeds.
  h.script->exchange_declare = [&declarations] {
    return ++declarations == 1 ? Boom() : Status();  // the first new declaration fails
  };

  h.conn_h.first->LastChannel()->Closed(errors::New("404 NOT_FOUND - no exchange 'events'"));
  publisher->WaitForChannel(1, context::Background(), std::chrono::hours(1));

  // The channels are the one from New, the one whose declaration failed and the one that worked.
  // The failed one did not raise the generation, so the wait above lasted until the third, and the
  // single failure cost one backoff wait.
  EXPECT_EQ(h.conn_h.first->ChannelCount(), 3u);
  EXPECT_EQ(h.waits->load(), 1);
  EXPECT_EQ(h.Log().Count("warning tools rabbitmq Publisher watchReconnect channel closed by the "
                          "broker: 404 NOT_FOUND - no exchange 'events'"),
            1u);
  EXPECT_EQ(h.Log().Count("error tools rabbitmq Publisher watchReconnect "
                          "prepareChannelAndTransport failed: tools rabbitmq Publisher "
                          "prepareChannelAndTransport declareAndBind failed: tools rabbitmq "
                          "Publisher declareAndBind ExchangeDeclare failed: boom"),
            1u);
  EXPECT_TRUE(publisher->Active());
}

}  // namespace
}  // namespace tools::rabbitmq
