// Stand-ins for the broker side in tests of Connection, Publisher and the log shipping: a client
// connection that a test breaks at will, channels whose publishes fail as scripted, backoffs
// that do not wait, and a logger that records lines.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/backoff/backoff.h"
#include "tools/rabbitmq/client.h"
#include "tools/rabbitmq/connection.h"
#include "tools/rabbitmq/logger.h"
#include "tools/testing/recording_logger.h"

namespace tools::rabbitmq::testing {

using RecordingLogger = tools::testing::RecordingLogger;

// Returns at once, unless its context has ended; counts its waits.
class InstantBackoff : public backoff::Backoff {
 public:
  explicit InstantBackoff(std::shared_ptr<std::atomic<int>> waits) : waits_(std::move(waits)) {}
  Status BackoffRetry(const Context& ctx) override {
    ++*waits_;
    if (auto err = ctx.Err()) {
      return Fail(errors::Wrap(*err, std::string(backoff::kDoneFailed)));
    }
    return {};
  }

 private:
  std::shared_ptr<std::atomic<int>> waits_;
};

// Waits until its context ends, like a backoff whose wait is long.
class EndlessBackoff : public backoff::Backoff {
 public:
  Status BackoffRetry(const Context& ctx) override {
    ctx.Wait();
    return Fail(errors::Wrap(*ctx.Err(), std::string(backoff::kDoneFailed)));
  }
};

class FakeChannel : public ClientChannel {
 public:
  struct Script {
    std::function<Status()> exchange_declare = [] { return Status(); };
    // Called per publish: the number of the attempt, from 1.
    std::function<Status(int)> publish = [](int) { return Status(); };
    // Called per confirmation wait: true acks, false nacks, an error fails it.
    std::function<Result<bool>(const Context&)> confirm = [](const Context&) {
      return Result<bool>(true);
    };
  };

  explicit FakeChannel(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  Status ExchangeDeclare(const ExchangeParams& params) override {
    std::lock_guard lock(mu_);
    declared_.push_back(params.name);
    return script_->exchange_declare();
  }
  Result<std::string> QueueDeclare(const QueueParams& params) override { return params.name; }
  Status QueueBind(std::string_view, std::string_view, std::string_view, const Table&) override {
    return {};
  }
  Status Confirm() override { return {}; }
  Result<uint64_t> PublishMany(std::string_view, std::span<const KeyedBody> messages) override {
    int attempt;
    {
      std::lock_guard lock(mu_);
      attempt = ++attempts_;
      for (const KeyedBody& m : messages) sent_.push_back(std::string(m.body));
    }
    if (auto published = script_->publish(attempt); !published) return Fail(published.error());
    tag_ += messages.size();
    return tag_;
  }
  Result<bool> WaitConfirms(uint64_t, uint64_t, const Context& ctx) override {
    return script_->confirm(ctx);
  }
  void NotifyClose(std::shared_ptr<NoticeQueue> queue) override {
    std::lock_guard lock(mu_);
    if (closed_) {
      queue->Offer(close_error_);
      queue->Close();
      return;
    }
    listeners_.push_back(std::move(queue));
  }
  Status Close() override {
    Closed(std::nullopt);
    return {};
  }
  bool IsClosed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // The broker closes the channel (or its connection broke).
  void Closed(std::optional<Error> error) {
    std::vector<std::shared_ptr<NoticeQueue>> listeners;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      close_error_ = error;
      listeners.swap(listeners_);
    }
    for (auto& listener : listeners) {
      listener->Offer(error);
      listener->Close();
    }
  }

  std::vector<std::string> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> Declared() const {
    std::lock_guard lock(mu_);
    return declared_;
  }

 private:
  std::shared_ptr<Script> script_;
  mutable std::mutex mu_;
  int attempts_ = 0;
  uint64_t tag_ = 0;
  bool closed_ = false;
  std::optional<Error> close_error_;
  std::vector<std::shared_ptr<NoticeQueue>> listeners_;
  std::vector<std::string> sent_;
  std::vector<std::string> declared_;
};

class FakeClient : public ClientConnection {
 public:
  explicit FakeClient(
      std::shared_ptr<FakeChannel::Script> script = std::make_shared<FakeChannel::Script>())
      : script_(std::move(script)) {}

  Result<std::shared_ptr<ClientChannel>> Channel() override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(errors::New("channel/connection is not open"));
    if (channel_error_) return Fail(*channel_error_);
    channels_.push_back(std::make_shared<FakeChannel>(script_));
    return channels_.back();
  }
  void NotifyClose(std::shared_ptr<NoticeQueue> queue) override {
    std::lock_guard lock(mu_);
    if (closed_) {
      queue->Close();
      return;
    }
    listeners_.push_back(std::move(queue));
    listeners_cv_.notify_all();
  }
  // Waits until someone listens for the connection's close.
  void WaitForListener() const {
    std::unique_lock lock(mu_);
    listeners_cv_.wait(lock, [&] { return !listeners_.empty(); });
  }
  Status Close() override {
    ++close_calls_;
    if (close_) {
      if (auto closed = close_(); !closed) return closed;
    }
    End(std::nullopt);
    return {};
  }
  bool IsClosed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::string LocalAddr() const override { return "127.0.0.1:40000"; }

  // The connection breaks (error) or ends in order (none): channels and listeners learn it.
  void End(std::optional<Error> error) {
    std::vector<std::shared_ptr<NoticeQueue>> listeners;
    std::vector<std::shared_ptr<FakeChannel>> channels;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      listeners.swap(listeners_);
      channels = channels_;
    }
    for (auto& channel : channels) channel->Closed(error);
    for (auto& listener : listeners) {
      listener->Offer(error);
      listener->Close();
    }
  }

  void FailChannels(std::optional<Error> error) {
    std::lock_guard lock(mu_);
    channel_error_ = std::move(error);
  }
  // Replaces what Close does before the orderly end (a failure skips the end).
  void OnClose(std::function<Status()> close) { close_ = std::move(close); }

  std::shared_ptr<FakeChannel> LastChannel() const {
    std::lock_guard lock(mu_);
    return channels_.empty() ? nullptr : channels_.back();
  }
  size_t ChannelCount() const {
    std::lock_guard lock(mu_);
    return channels_.size();
  }
  int CloseCalls() const { return close_calls_.load(); }

 private:
  std::shared_ptr<FakeChannel::Script> script_;
  mutable std::mutex mu_;
  mutable std::condition_variable listeners_cv_;
  bool closed_ = false;
  std::optional<Error> channel_error_;
  std::vector<std::shared_ptr<NoticeQueue>> listeners_;
  std::vector<std::shared_ptr<FakeChannel>> channels_;
  std::function<Status()> close_;
  std::atomic<int> close_calls_ = 0;
};

// A connection on fake clients: the factory hands out `dials` in order (an error, or the next
// client), a backoff that does not wait, and a recording logger.
struct ConnectionHarness {
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<std::atomic<int>> waits = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<FakeClient> first = std::make_shared<FakeClient>();
  std::mutex mu;
  std::deque<Result<std::shared_ptr<FakeClient>>> dials;
  std::atomic<int> dial_count = 0;
  std::shared_ptr<const Logger> backoff_logger;
  std::function<void()> on_dial;  // runs inside the factory before it answers

  std::shared_ptr<Connection> Connect(std::vector<ConnectionOption> extra = {}) {
    std::vector<ConnectionOption> options{
        WithLogger({.logger = logger}),
        WithBackoff([this](std::shared_ptr<const Logger> l) -> std::unique_ptr<backoff::Backoff> {
          backoff_logger = l;
          return std::make_unique<InstantBackoff>(waits);
        })};
    options.insert(options.end(), extra.begin(), extra.end());
    return NewConnection(
        first,
        [this]() -> Result<std::shared_ptr<ClientConnection>> {
          if (on_dial) on_dial();
          std::lock_guard lock(mu);
          ++dial_count;
          auto next = std::move(dials.front());
          dials.pop_front();
          if (!next) return Fail(errors::Wrap(next.error(), "di provideRabbit Dial failed"));
          return std::shared_ptr<ClientConnection>(*next);
        },
        options);
  }
};

}  // namespace tools::rabbitmq::testing
