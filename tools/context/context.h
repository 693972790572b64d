// Request contexts: cancellation, deadline and request-scoped values.
//
// A Context is a cheap, copyable handle on an immutable node in a tree of scopes. Cancelling a
// scope ends it and every scope derived from it; a scope derived with WithoutCancel keeps its
// parent's values but never ends. Values are looked up by text key, innermost first.
//
//   auto [ctx, cancel] = context::WithTimeout(parent, 5s);
//   auto stop = ctx.OnDone([&] { timer.cancel(); });
//   if (auto err = ctx.Err()) ...
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/errors/errors.h"

namespace tools {

namespace context_detail {
struct Node;
struct DoneState;
}  // namespace context_detail

// Ends an OnDone registration when destroyed (or on Reset), so a callback never outlives the
// object it refers to: when the callback is running on another thread just then, Reset waits
// for it to return.
class DoneSubscription {
 public:
  DoneSubscription() = default;
  DoneSubscription(std::weak_ptr<context_detail::DoneState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  DoneSubscription(DoneSubscription&& other) noexcept { *this = std::move(other); }
  DoneSubscription& operator=(DoneSubscription&& other) noexcept;
  ~DoneSubscription() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<context_detail::DoneState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never ends, holds no values.
  Context();

  // When the scope must end at the latest.
  std::optional<Clock::time_point> Deadline() const;
  // Why the scope ended ("context canceled", "context deadline exceeded"); empty while it runs.
  // Set as soon as the deadline has passed, even before the scope's callbacks have run.
  std::optional<Error> Err() const;
  // The cause given to the cancellation, or Err() when none was given.
  std::optional<Error> Cause() const;
  bool IsDone() const { return Err().has_value(); }
  // Whether this scope can ever end (WithoutCancel and Background cannot).
  bool CanEnd() const;

  // Runs `callback` once when the scope ends, on the thread that ends it, or right away when it
  // has ended already. The callback must not block.
  [[nodiscard]] DoneSubscription OnDone(std::function<void()> callback) const;
  // Blocks the calling thread until the scope ends or `timeout` passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the scope ends (for ever for a scope that cannot end).
  void Wait() const;

  // The value stored under `key` by this scope or the nearest ancestor that has one.
  const std::any* Value(std::string_view key) const;
  template <typename T>
  const T* ValueAs(std::string_view key) const {
    const std::any* value = Value(key);
    return value ? std::any_cast<T>(value) : nullptr;
  }

  // The printable name of the scope, for instance "context.Background.WithCancel".
  std::string Name() const;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const context_detail::Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const context_detail::Node> node_;
};

// Ends a cancellable scope. Calling it again does nothing. Cheap to copy.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::function<void(std::optional<Error>)> fn) : fn_(std::move(fn)) {}
  void operator()() const {
    if (fn_) fn_(std::nullopt);
  }
  // Ends the scope with a cause that Context::Cause reports.
  void WithCause(Error cause) const {
    if (fn_) fn_(std::move(cause));
  }

 private:
  std::function<void(std::optional<Error>)> fn_;
};

struct CancellableContext {
  Context context;
  CancelFunc cancel;
};

namespace context {

Context Background();

CancellableContext WithCancel(const Context& parent);
CancellableContext WithDeadline(const Context& parent, Context::Clock::time_point deadline);
CancellableContext WithTimeout(const Context& parent, Context::Clock::duration timeout);
Context WithValue(const Context& parent, std::string key, std::any value);
// Keeps the parent's values but never ends: no deadline, no done signal, no error.
Context WithoutCancel(const Context& parent);

// The two errors a scope ends with.
const Error& Canceled();
const Error& DeadlineExceeded();

}  // namespace context
}  // namespace tools
