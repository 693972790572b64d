#include "tools/context/context.h"

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tools {
namespace context_detail {

// A pending deadline of the timer thread; the identifier tells deadlines at the same time apart.
struct TimerKey {
  Context::Clock::time_point when;
  uint64_t id = 0;
  auto operator<=>(const TimerKey&) const = default;
};

// The part of a cancellable scope that changes: whether (and why) it ended, and who waits.
struct DoneState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The callback that Finish is running at the moment (0: none) and the thread running it, so
  // that ending a subscription can wait for its callback to return.
  uint64_t running = 0;
  std::thread::id running_thread;
  // The registration with the parent scope's state and with the deadline timer, ended when this
  // scope ends or is dropped so long-lived parents do not collect dead children.
  std::weak_ptr<DoneState> parent;
  uint64_t parent_subscription = 0;
  std::optional<TimerKey> timer;

  ~DoneState();
  void Finish(const Error& why, std::optional<Error> given_cause);
  uint64_t Subscribe(std::function<void()> callback);
  // With `wait`, also waits while another thread runs the callback, so the caller may free what
  // it refers to once this returns.
  void Unsubscribe(uint64_t id, bool wait = false) {
    std::unique_lock lock(mu);
    callbacks.erase(id);
    if (wait) {
      cv.wait(lock, [&] { return running != id || running_thread == std::this_thread::get_id(); });
    }
  }
  std::optional<Error> Err() {
    std::lock_guard lock(mu);
    return err;
  }
  void Detach();
};

// Scopes whose deadline passes are ended by one timer thread: a scope made outside any event loop
// (at start-up, on a plain thread) still ends on time. Coroutines do not depend on it: AwaitDone
// (await.h) waits with a timer on their own executor.
//
// Most scopes end before their deadline (a probe answers, a request completes), so adding and
// removing a deadline must not disturb the thread: both are a tree insert or erase under a
// mutex, and the thread is woken only when a new deadline is earlier than the time it sleeps
// until. Removing never wakes it; at worst it wakes once for a deadline that is gone and sleeps
// on until the next one.
class DeadlineTimers {
 public:
  static DeadlineTimers& Instance() {
    static auto* timers = new DeadlineTimers();  // never destroyed: scopes may end at exit
    return *timers;
  }

  TimerKey Add(Context::Clock::time_point when, std::weak_ptr<DoneState> state) {
    std::lock_guard lock(mu_);
    if (!thread_started_) {
      std::thread([this] { Run(); }).detach();
      thread_started_ = true;
    }
    TimerKey key{.when = when, .id = next_id_++};
    timers_.emplace(key, std::move(state));
    if (when < wake_at_) {
      wake_at_ = when;
      cv_.notify_one();
    }
    return key;
  }

  void Remove(const TimerKey& key) {
    std::lock_guard lock(mu_);
    timers_.erase(key);
  }

 private:
  void Run() {
    std::vector<std::weak_ptr<DoneState>> due;
    std::unique_lock lock(mu_);
    for (;;) {
      const auto now = Context::Clock::now();
      while (!timers_.empty() && timers_.begin()->first.when <= now) {
        due.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
      if (!due.empty()) {
        // Finish takes the scope's lock and then this one (to remove the deadline): never
        // call it with this one held.
        lock.unlock();
        for (auto& state : due) {
          if (auto s = state.lock()) s->Finish(context::DeadlineExceeded(), std::nullopt);
        }
        due.clear();
        lock.lock();
        continue;
      }
      if (timers_.empty()) {
        wake_at_ = Context::Clock::time_point::max();
        cv_.wait(lock);
      } else {
        wake_at_ = timers_.begin()->first.when;
        cv_.wait_until(lock, wake_at_);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::weak_ptr<DoneState>> timers_;
  // When the thread wakes by itself; an earlier deadline has to wake it.
  Context::Clock::time_point wake_at_ = Context::Clock::time_point::max();
  uint64_t next_id_ = 1;
  bool thread_started_ = false;
};

DoneState::~DoneState() { Detach(); }

void DoneState::Detach() {
  if (parent_subscription != 0) {
    if (auto p = parent.lock()) p->Unsubscribe(parent_subscription);
    parent_subscription = 0;
  }
  if (timer) {
    DeadlineTimers::Instance().Remove(*timer);
    timer.reset();
  }
}

void DoneState::Finish(const Error& why, std::optional<Error> given_cause) {
  {
    std::lock_guard lock(mu);
    if (err) return;
    err = why;
    cause = given_cause ? std::move(given_cause) : why;
    Detach();
  }
  cv.notify_all();
  // One at a time, taken out under the lock: a subscription ended meanwhile is skipped, and one
  // ended while its callback runs waits for it (DoneSubscription::Reset).
  for (;;) {
    std::function<void()> callback;
    {
      std::lock_guard lock(mu);
      if (callbacks.empty()) break;
      auto first = callbacks.begin();
      running = first->first;
      running_thread = std::this_thread::get_id();
      callback = std::move(first->second);
      callbacks.erase(first);
    }
    callback();
    callback = nullptr;  // what it holds goes before a waiting Reset returns
    {
      std::lock_guard lock(mu);
      running = 0;
    }
    cv.notify_all();
  }
}

uint64_t DoneState::Subscribe(std::function<void()> callback) {
  {
    std::lock_guard lock(mu);
    if (!err) {
      uint64_t id = next_id++;
      callbacks.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

struct Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<DoneState> done;  // null: the scope never ends
  std::optional<Context::Clock::time_point> deadline;
  // The whole printable name for the root, a suffix otherwise; a value's adds its key in
  // parentheses. Put together only when asked for: every request makes scopes.
  const char* name = "";
  std::string key;
  std::any value;
  bool has_value = false;
};

}  // namespace context_detail

using context_detail::DoneState;
using context_detail::Node;

struct ContextAccess {
  static const std::shared_ptr<const Node>& NodeOf(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<const Node> node) { return Context(std::move(node)); }
};

DoneSubscription& DoneSubscription::operator=(DoneSubscription&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void DoneSubscription::Reset() {
  if (id_ != 0) {
    if (auto s = state_.lock()) s->Unsubscribe(id_, /*wait=*/true);
    id_ = 0;
  }
  state_.reset();
}

namespace {
std::shared_ptr<const Node> BackgroundNode() {
  static const auto* node = new std::shared_ptr<const Node>(
      std::make_shared<const Node>(Node{.name = "context.Background"}));
  return *node;
}
}  // namespace

Context::Context() : node_(BackgroundNode()) {}

std::optional<Context::Clock::time_point> Context::Deadline() const { return node_->deadline; }

// A scope whose deadline has passed reports it at once, even before the deadline timer has ended
// it (and run its callbacks): whoever saw the clock reach the deadline, such as AwaitDone's own
// timer, then always finds an error.
std::optional<Error> Context::Err() const {
  if (!node_->done) return std::nullopt;
  if (std::optional<Error> err = node_->done->Err()) return err;
  if (node_->deadline && Clock::now() >= *node_->deadline) return context::DeadlineExceeded();
  return std::nullopt;
}

std::optional<Error> Context::Cause() const {
  if (!node_->done) return std::nullopt;
  {
    std::lock_guard lock(node_->done->mu);
    if (node_->done->cause) return node_->done->cause;
  }
  return Err();
}

bool Context::CanEnd() const { return node_->done != nullptr; }

DoneSubscription Context::OnDone(std::function<void()> callback) const {
  if (!node_->done) return {};
  uint64_t id = node_->done->Subscribe(std::move(callback));
  if (id == 0) return {};
  return DoneSubscription(node_->done, id);
}

bool Context::WaitFor(Clock::duration timeout) const {
  if (!node_->done) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(node_->done->mu);
  return node_->done->cv.wait_for(lock, timeout, [&] { return node_->done->err.has_value(); });
}

void Context::Wait() const {
  if (!node_->done) {
    std::promise<void>().get_future().wait();
    return;
  }
  std::unique_lock lock(node_->done->mu);
  node_->done->cv.wait(lock, [&] { return node_->done->err.has_value(); });
}

const std::any* Context::Value(std::string_view key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->has_value && n->key == key) return &n->value;
  }
  return nullptr;
}

std::string Context::Name() const {
  std::string own = node_->name;
  if (node_->has_value) own += "(" + node_->key + ")";
  if (!node_->parent) return own;
  return ContextAccess::Make(node_->parent).Name() + own;
}

namespace context {

const Error& Canceled() {
  static const auto* err = new Error(errors::New("context canceled"));
  return *err;
}

const Error& DeadlineExceeded() {
  static const auto* err = new Error(errors::New("context deadline exceeded"));
  return *err;
}

Context Background() { return Context(); }

namespace {

CancellableContext NewCancellable(const Context& parent, const char* name,
                                  std::optional<Context::Clock::time_point> deadline) {
  const auto& parent_node = ContextAccess::NodeOf(parent);
  auto state = std::make_shared<DoneState>();
  auto node = std::make_shared<Node>();
  node->parent = parent_node;
  node->done = state;
  node->name = name;
  node->deadline = parent_node->deadline;
  if (deadline && (!node->deadline || *deadline < *node->deadline)) node->deadline = deadline;

  if (const auto& parent_state = parent_node->done) {
    std::weak_ptr<DoneState> weak = state;
    DoneState* from = parent_state.get();  // alive while it runs its callbacks
    uint64_t id = parent_state->Subscribe([weak, from] {
      std::optional<Error> err, cause;
      {
        std::lock_guard lock(from->mu);
        err = from->err;
        cause = from->cause;
      }
      if (auto s = weak.lock()) s->Finish(*err, cause);
    });
    std::lock_guard lock(state->mu);
    if (id != 0 && !state->err) {
      state->parent = parent_state;
      state->parent_subscription = id;
    } else if (id != 0) {
      parent_state->Unsubscribe(id);
    }
  }
  if (node->deadline) {
    if (*node->deadline <= Context::Clock::now()) {
      state->Finish(DeadlineExceeded(), std::nullopt);
    } else {
      auto timer = context_detail::DeadlineTimers::Instance().Add(*node->deadline, state);
      std::lock_guard lock(state->mu);
      if (!state->err) {
        state->timer = timer;
      } else {
        context_detail::DeadlineTimers::Instance().Remove(timer);
      }
    }
  }

  std::weak_ptr<DoneState> weak = state;
  CancelFunc cancel([weak](std::optional<Error> cause) {
    if (auto s = weak.lock()) s->Finish(Canceled(), std::move(cause));
  });
  return {ContextAccess::Make(std::move(node)), std::move(cancel)};
}

}  // namespace

CancellableContext WithCancel(const Context& parent) {
  return NewCancellable(parent, ".WithCancel", std::nullopt);
}

CancellableContext WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return NewCancellable(parent, ".WithDeadline", deadline);
}

CancellableContext WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return NewCancellable(parent, ".WithDeadline", Context::Clock::now() + timeout);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  const auto& parent_node = ContextAccess::NodeOf(parent);
  auto node = std::make_shared<Node>();
  node->parent = parent_node;
  node->done = parent_node->done;
  node->deadline = parent_node->deadline;
  node->name = ".WithValue";
  node->key = std::move(key);
  node->value = std::move(value);
  node->has_value = true;
  return ContextAccess::Make(std::move(node));
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<Node>();
  node->parent = ContextAccess::NodeOf(parent);
  node->name = ".WithoutCancel";
  return ContextAccess::Make(std::move(node));
}

}  // namespace context
}  // namespace tools
