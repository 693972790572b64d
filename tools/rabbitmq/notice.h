// One-shot notice queues: how the broker connection tells its subscribers that it closed for
// good or that it reconnected, and how a client connection or channel reports its own close.
//
// A subscriber hands a queue to NotifyClose / NotifyReconnect and waits on it. The sender offers
// at most one notice (an error, or none) without ever waiting, then closes the queue. An offer
// reaches the queue only when it has room or when a reader is waiting on it at that moment; a
// queue of capacity 0 therefore catches a notice only while someone waits on it. A queue that
// was closed with nothing in it reads as a notice without error.
//
//   auto closed = connection.NotifyClose(NoticeQueue::New());
//   auto reconnected = connection.NotifyReconnect(NoticeQueue::New());
//   auto first = WaitAny({stop, closed, reconnected}, ctx);
//   if (first && *first == 1) Notice notice = closed->Take();
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "tools/context/context.h"
#include "tools/errors/errors.h"

namespace tools::rabbitmq {

struct Notice {
  // False when the queue was closed without anything in it.
  bool delivered = false;
  // The error carried by the notice; none for an orderly event or an empty close.
  std::optional<Error> error;
};

class NoticeQueue {
 public:
  static std::shared_ptr<NoticeQueue> New(size_t capacity = 0) {
    return std::make_shared<NoticeQueue>(capacity);
  }
  explicit NoticeQueue(size_t capacity) : capacity_(capacity) {}

  // Never waits: true when the notice went into the queue or to a waiting reader.
  bool Offer(std::optional<Error> notice);
  // Closing twice is harmless; offers after the close are dropped.
  void Close();

  // Whether Take would return at once.
  bool Ready() const;
  // The next notice; a closed, empty queue gives {delivered = false}. Call only when Ready.
  Notice Take();

  // Blocks until the queue is ready and takes its notice; nullopt when `ctx` ends or `timeout`
  // passes first.
  std::optional<Notice> Receive(const Context& ctx,
                                std::optional<Context::Clock::duration> timeout = std::nullopt);

 private:
  friend std::optional<size_t> WaitAny(const std::vector<std::shared_ptr<NoticeQueue>>& queues,
                                       const Context& ctx,
                                       std::optional<Context::Clock::duration> timeout);
  struct Waiter;
  static std::optional<size_t> WaitAnyOf(const std::vector<NoticeQueue*>& queues,
                                         const Context& ctx,
                                         std::optional<Context::Clock::duration> timeout);

  const size_t capacity_;
  std::deque<std::optional<Error>> items_;
  bool closed_ = false;
  std::vector<Waiter*> waiters_;
};

// Waits until one of `queues` is ready (null entries are skipped) and returns its index without
// taking anything; nullopt when `ctx` ends or `timeout` passes first. A wait is satisfied by one
// event only: while it waits, it takes at most one offer made to its queues of capacity 0.
std::optional<size_t> WaitAny(const std::vector<std::shared_ptr<NoticeQueue>>& queues,
                              const Context& ctx,
                              std::optional<Context::Clock::duration> timeout = std::nullopt);

}  // namespace tools::rabbitmq
