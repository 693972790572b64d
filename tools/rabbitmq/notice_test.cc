/*
 * Checks the notice queues from both sides: what an offer does at capacity 0 and 1, with and
 * without a waiting reader, and how a wait on several queues ends. Where a reader has to be
 * waiting first, the offering thread repeats Offer until it is accepted, so the tests need no
 * sleeps.
 */
#include "tools/rabbitmq/notice.h"

#include <gtest/gtest.h>

#include <thread>

namespace tools::rabbitmq {
namespace {

TEST(NoticeQueue, UnbufferedQueueTakesANoticeOnlyWhileSomeoneWaits) {
  auto idle = NoticeQueue::New();
  EXPECT_FALSE(idle->Offer(errors::New("lost")));
  idle->Close();
  Notice missed = idle->Take();
  EXPECT_FALSE(missed.delivered);
  EXPECT_FALSE(missed.error) << "closed with nothing in it reads as no error";

  auto waited = NoticeQueue::New();
  std::thread sender([&] {
    // Offer until the reader below is waiting; each offer before that is dropped.
    while (!waited->Offer(errors::New("gone"))) std::this_thread::yield();
  });
  std::optional<Notice> got = waited->Receive(context::Background());
  sender.join();
  ASSERT_TRUE(got && got->delivered && got->error);
  EXPECT_EQ(got->error->Text(), "gone");
}

TEST(NoticeQueue, BufferedQueueKeepsANoticeForALaterReader) {
  auto queue = NoticeQueue::New(1);
  EXPECT_TRUE(queue->Offer(std::nullopt));
  EXPECT_FALSE(queue->Offer(errors::New("second"))) << "full";
  queue->Close();
  Notice notice = queue->Take();
  EXPECT_TRUE(notice.delivered);
  EXPECT_FALSE(notice.error);
}

TEST(WaitAny, OneWaitTakesOneUnbufferedNoticeOnly) {
  auto a = NoticeQueue::New();
  auto b = NoticeQueue::New();
  std::optional<size_t> ready;
  std::thread reader([&] { ready = WaitAny({a, b}, context::Background()); });
  while (!a->Offer(std::nullopt)) std::this_thread::yield();
  // Refused however the threads interleave: the accepted offer to `a` has marked the reader's wait
  // as satisfied, and a reader that has already returned is no longer registered with `b`.
  bool b_taken = b->Offer(std::nullopt);
  reader.join();

  EXPECT_EQ(ready, 0u);
  EXPECT_FALSE(b_taken) << "the wait was already satisfied";
  EXPECT_FALSE(b->Ready());
}

TEST(WaitAny, EndsWithoutANoticeWhenTheContextEnds) {
  auto queue = NoticeQueue::New();
  CancellableContext ctx = context::WithCancel(context::Background());
  std::thread canceller([&] { ctx.cancel(); });
  EXPECT_EQ(WaitAny({queue}, ctx.context), std::nullopt);
  canceller.join();
}

}  // namespace
}  // namespace tools::rabbitmq
