#include "tools/rabbitmq/notice.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace tools::rabbitmq {
namespace {

// Notices are rare (a connection loss, a reconnect), so one lock for all queues is cheap, and it
// makes "a reader is waiting right now" and "this wait took an event already" exact across
// the several queues that one reader waits on.
std::mutex& NoticeMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

}  // namespace

struct NoticeQueue::Waiter {
  std::condition_variable cv;
  // Set by the first event that makes the wait ready; later offers to unbuffered queues of the
  // same wait find no reader.
  bool satisfied = false;
  bool ended = false;  // the context ended
};

bool NoticeQueue::Offer(std::optional<Error> notice) {
  std::lock_guard lock(NoticeMutex());
  if (closed_) return false;
  if (items_.size() < capacity_) {
    items_.push_back(std::move(notice));
    for (Waiter* waiter : waiters_) {
      waiter->satisfied = true;
      waiter->cv.notify_all();
    }
    return true;
  }
  // Unbuffered hand-over: only to a reader that is waiting and has taken nothing yet.
  auto waiting = std::find_if(waiters_.begin(), waiters_.end(),
                              [](const Waiter* waiter) { return !waiter->satisfied; });
  if (waiting == waiters_.end() || !items_.empty()) return false;
  items_.push_back(std::move(notice));
  (*waiting)->satisfied = true;
  (*waiting)->cv.notify_all();
  return true;
}

void NoticeQueue::Close() {
  std::lock_guard lock(NoticeMutex());
  closed_ = true;
  for (Waiter* waiter : waiters_) {
    waiter->satisfied = true;
    waiter->cv.notify_all();
  }
}

bool NoticeQueue::Ready() const {
  std::lock_guard lock(NoticeMutex());
  return closed_ || !items_.empty();
}

Notice NoticeQueue::Take() {
  std::lock_guard lock(NoticeMutex());
  if (items_.empty()) return Notice{};
  Notice notice;
  notice.delivered = true;
  notice.error.swap(items_.front());
  items_.pop_front();
  return notice;
}

std::optional<Notice> NoticeQueue::Receive(const Context& ctx,
                                           std::optional<Context::Clock::duration> timeout) {
  if (!WaitAnyOf({this}, ctx, timeout)) return std::nullopt;
  return Take();
}

std::optional<size_t> WaitAny(const std::vector<std::shared_ptr<NoticeQueue>>& queues,
                              const Context& ctx, std::optional<Context::Clock::duration> timeout) {
  std::vector<NoticeQueue*> raw;
  raw.reserve(queues.size());
  for (const auto& queue : queues) raw.push_back(queue.get());
  return NoticeQueue::WaitAnyOf(raw, ctx, timeout);
}

std::optional<size_t> NoticeQueue::WaitAnyOf(const std::vector<NoticeQueue*>& queues,
                                             const Context& ctx,
                                             std::optional<Context::Clock::duration> timeout) {
  Waiter waiter;
  auto ready = [&]() -> std::optional<size_t> {
    for (size_t i = 0; i < queues.size(); ++i) {
      if (queues[i] && (queues[i]->closed_ || !queues[i]->items_.empty())) return i;
    }
    return std::nullopt;
  };

  DoneSubscription on_done;
  if (ctx.CanEnd()) {
    on_done = ctx.OnDone([&waiter] {
      std::lock_guard lock(NoticeMutex());
      waiter.ended = true;
      waiter.cv.notify_all();
    });
  }

  std::optional<size_t> result;
  {
    std::unique_lock lock(NoticeMutex());
    result = ready();
    if (!result && !waiter.ended) {
      for (NoticeQueue* queue : queues) {
        if (queue) queue->waiters_.push_back(&waiter);
      }
      auto done = [&] { return waiter.ended || (result = ready()).has_value(); };
      if (timeout) {
        waiter.cv.wait_for(lock, *timeout, done);
      } else {
        waiter.cv.wait(lock, done);
      }
      for (NoticeQueue* queue : queues) {
        if (!queue) continue;
        std::erase(queue->waiters_, &waiter);
      }
    }
  }
  on_done.Reset();
  return result;
}

}  // namespace tools::rabbitmq
