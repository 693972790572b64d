/*
 * Drives a Connection against fake clients and a scripted list of dials, and checks what its
 * subscribers, its logger and the clients see when a client ends or Close is called. Each test
 * connects through the harness and waits for the listener on the first client before it ends that
 * client or closes the connection. A lost client leads to backoff waits and dials until one works
 * or the context is cancelled; an orderly close leads to no dial. Reconnecting runs alongside the
 * test body, so the tests synchronise on notices, promises and awaited log lines rather than on
 * sleeps.
 */
#include "tools/rabbitmq/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "tools/rabbitmq/rabbitmq_fakes_testing.h"

namespace tools::rabbitmq {
namespace {

using testing::FakeClient;
using Harness = testing::ConnectionHarness;
using ::testing::HasSubstr;

struct ReconnectCase {
  const char* name;
  int failed_dials;
};

class ConnectionReconnect : public ::testing::TestWithParam<ReconnectCase> {};

TEST_P(ConnectionReconnect, DialsUntilTheFactoryWorksThenTellsReconnectSubscribersOnly) {
  Harness h;
  // Queues the refusals ahead of the working client: with three failed dials the list holds four
  // results, and the fourth is `second`.
  for (int i = 0; i < GetParam().failed_dials; ++i) h.dials.push_back(Fail(errors::New("refused")));
  auto second = std::make_shared<FakeClient>();
  h.dials.push_back(second);
  auto conn = h.Connect();
  h.first->WaitForListener();

  // Both subscriptions are made before the client ends, and room for one notice lets it be
  // delivered while nobody is receiving yet.
  auto closed = conn->NotifyClose(NoticeQueue::New(1));
  auto reconnected = conn->NotifyReconnect(NoticeQueue::New(1));
  h.first->End(errors::New("broker gone"));
  std::optional<Notice> notice = reconnected->Receive(context::Background());

  ASSERT_TRUE(notice.has_value());
  EXPECT_TRUE(notice->delivered);
  EXPECT_FALSE(notice->error.has_value());
  EXPECT_FALSE(closed->Ready()) << "a reconnect drops the close subscribers without a word";
  EXPECT_TRUE(conn->IsAlive());
  EXPECT_EQ(h.dial_count, GetParam().failed_dials + 1);
  // A wait comes before the first dial too, so no failure still means one wait, and three failures
  // mean four.
  EXPECT_EQ(h.waits->load(), GetParam().failed_dials + 1) << "one backoff wait before each dial";
  EXPECT_EQ(h.backoff_logger, h.logger)
      << "the waits are announced through the connection's logger";
  // Opening a channel shows which client the connection now holds: it is counted on the
  // replacement.
  ASSERT_TRUE(conn->Channel());
  EXPECT_EQ(second->ChannelCount(), 1u);

  // The first start line belongs to the original client and the second to its replacement, so the
  // counts below are read once the new watch is running.
  h.logger->WaitForCount("watchReconnect start", 2);
  EXPECT_EQ(h.logger->Count("warning tools rabbitmq Connection watchReconnect NotifyClose failed: "
                            "broker gone"),
            1u);
  EXPECT_EQ(h.logger->Count("info tools rabbitmq Connection attemptReconnect connectionFactory "
                            "failed: di provideRabbit Dial failed: refused"),
            static_cast<size_t>(GetParam().failed_dials));
  EXPECT_EQ(h.logger->Count("info tools rabbitmq Connection attemptReconnect reconnected "
                            "successfully"),
            1u);
  EXPECT_EQ(h.logger->Count("info tools rabbitmq Connection broadcastReconnect"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dials, ConnectionReconnect,
                         ::testing::Values(ReconnectCase{"FirstDialWorks", 0},
                                           ReconnectCase{"ThreeDialsFail", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Connection, IsNotAliveWhileReconnectingAndCloseThenDoesNothing) {
  Harness h;
  auto second = std::make_shared<FakeClient>();
  h.dials.push_back(second);
  // `dialling` tells the test that the reconnect has reached its dial, and `release` holds it
  // there, so the checks in between see a connection that has lost one client and not yet gained
  // the next.
  std::promise<void> dialling, release;
  std::shared_future<void> released = release.get_future().share();
  h.on_dial = [&] {
    // A promise can be set only once; the single queued dial succeeds, so this hook has no second
    // run.
    dialling.set_value();
    released.wait();
  };
  auto conn = h.Connect();
  h.first->WaitForListener();
  auto reconnected = conn->NotifyReconnect(NoticeQueue::New(1));

  h.first->End(errors::New("broker gone"));
  dialling.get_future().wait();
  EXPECT_FALSE(conn->IsAlive());
  conn->Close(context::Background());
  // Must come before the Receive below: the notice is sent only after the dial returns, and the
  // dial is blocked until now.
  release.set_value();
  ASSERT_TRUE(reconnected->Receive(context::Background()));

  EXPECT_TRUE(conn->IsAlive());
  EXPECT_EQ(h.first->CloseCalls(), 0);
  EXPECT_EQ(second->CloseCalls(), 0) << "Close during the reconnect had no effect";
}

struct CloseCase {
  const char* name;
  // What the fake client does when it is closed: succeed, return an error or throw.
  std::function<Status()> client_close;
  const char* logged;  // empty: nothing logged at error
};

class ConnectionClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(ConnectionClose, ClosesTheClientOnceAndNeverFails) {
  Harness h;
  h.first->OnClose(GetParam().client_close);
  auto conn = h.Connect();
  h.first->WaitForListener();

  conn->Close(context::Background());
  // The second call must change nothing: the client's count stays at one, and a failing close is
  // still logged just once.
  conn->Close(context::Background());

  EXPECT_EQ(h.first->CloseCalls(), 1);
  EXPECT_FALSE(conn->IsAlive());
  if (*GetParam().logged) {
    EXPECT_EQ(h.logger->Count(GetParam().logged), 1u);
  } else {
    EXPECT_EQ(h.logger->Count("error "), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ConnectionClose,
    ::testing::Values(CloseCase{"ClientClosesInOrder", [] { return Status(); }, ""},
                      CloseCase{"ClientCloseFails",
                                [] { return Status(Fail(errors::New("refused"))); },
                                "error tools rabbitmq Connection Close Close failed: refused"},
                      CloseCase{"ClientCloseThrows",
                                []() -> Status { throw std::runtime_error("exploded"); },
                                "error tools rabbitmq Connection Close recover: exploded"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Connection, OrderlyCloseTellsCloseSubscribersWithoutErrorAndStopsWatching) {
  Harness h;
  auto conn = h.Connect();
  h.first->WaitForListener();
  // Told in the order of subscription: once the buffered one has its notice, the unbuffered one
  // (on which nobody waits) has had its turn.
  auto unbuffered = conn->NotifyClose(NoticeQueue::New());
  auto buffered = conn->NotifyClose(NoticeQueue::New(1));
  auto reconnected = conn->NotifyReconnect(NoticeQueue::New(1));

  // Closing in order is told as a notice without an error, whereas a client that ends with an
  // error starts a reconnect instead.
  conn->Close(context::Background());
  Notice told = *buffered->Receive(context::Background());
  h.logger->WaitFor("broadcastClose");
  EXPECT_TRUE(told.delivered);
  EXPECT_FALSE(told.error.has_value());
  ASSERT_TRUE(unbuffered->Ready());
  Notice missed = unbuffered->Take();
  EXPECT_FALSE(missed.delivered) << "closed with nothing in it, which reads as no error";
  EXPECT_FALSE(missed.error.has_value());
  // Nothing was dialled and the watch did not start a second time, so the reconnect subscriber has
  // nothing to hear.
  EXPECT_FALSE(reconnected->Ready());
  EXPECT_EQ(h.dial_count, 0);
  EXPECT_EQ(h.logger->Count("watchReconnect start"), 1u);
}

// The endless backoff keeps the reconnect in its first wait, so cancelling the connection's
// context is what ends it. Since a wait precedes each dial, no dial is made at all.
TEST(Connection, ReconnectCutShortFailsForGoodAndTellsReconnectSubscribersWhy) {
  Harness h;
  CancellableContext scope = context::WithCancel(context::Background());
  auto conn = h.Connect({WithContext(scope.context), WithBackoff([](std::shared_ptr<const Logger>) {
                           return std::make_unique<testing::EndlessBackoff>();
                         })});
  h.first->WaitForListener();
  auto reconnected = conn->NotifyReconnect(NoticeQueue::New(1));

  h.first->End(errors::New("broker gone"));
  scope.cancel();
  std::optional<Notice> notice = reconnected->Receive(context::Background());

  ASSERT_TRUE(notice && notice->error);
  // The text nests from the outside in: the reconnect step, then the backoff that it waited on,
  // then the cancelled context as the root cause.
  EXPECT_EQ(notice->error->Text(),
            "tools rabbitmq Connection attemptReconnect BackoffRetry failed: "
            "tools sigmoidBackoff BackoffRetry Done failed: context canceled");
  EXPECT_FALSE(conn->IsAlive());
  EXPECT_EQ(h.dial_count, 0);
  EXPECT_EQ(h.logger->Count("error tools rabbitmq Connection attemptReconnect failed: tools "
                            "rabbitmq Connection attemptReconnect BackoffRetry failed"),
            1u);
}

}  // namespace
}  // namespace tools::rabbitmq
