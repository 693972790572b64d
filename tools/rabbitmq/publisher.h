// Publishes to one exchange over a channel of a self-reconnecting Connection.
//
// NewPublisher opens a channel, declares the exchange and starts a watcher thread that prepares a
// fresh channel whenever the connection reconnects or the broker closes the channel while the
// connection stays up (for example after the exchange was deleted), retrying that preparation on
// the backoff until it works. Messages go in confirmed batches; the caller (the log shipping)
// sends a failed batch again once a new channel is ready.
//
//   auto publisher = NewPublisher(conn, {PublisherWithConfirms()},
//                                 {.name = "events", .kind = "topic"});
//   if (!publisher) return Fail(publisher.error());
//   (*publisher)->PublishConfirmed(ctx, batch);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/context/context.h"
#include "tools/errors/errors.h"
#include "tools/rabbitmq/client.h"
#include "tools/rabbitmq/connection.h"
#include "tools/rabbitmq/logger.h"

namespace tools::rabbitmq {

inline constexpr std::string_view kNewPublisherFailed =
    "tools rabbitmq NewPublisher prepareChannelAndTransport failed";
inline constexpr std::string_view kNewChannelFailed =
    "tools rabbitmq Publisher newChannel Channel failed";
inline constexpr std::string_view kPrepareNewChannelFailed =
    "tools rabbitmq Publisher prepareChannelAndTransport newChannel failed";
inline constexpr std::string_view kExchangeDeclareFailed =
    "tools rabbitmq Publisher declareAndBind ExchangeDeclare failed";
inline constexpr std::string_view kConfirmFailed =
    "tools rabbitmq Publisher declareAndBind Confirm failed";
inline constexpr std::string_view kPrepareDeclareFailed =
    "tools rabbitmq Publisher prepareChannelAndTransport declareAndBind failed";
inline constexpr std::string_view kPublishRefused = "the broker refused the message";
inline constexpr std::string_view kPublishConfirmedFailed =
    "tools rabbitmq Publisher PublishConfirmed failed";
inline constexpr std::string_view kPublisherCloseFailed = "rabbitmq Publisher Close Close failed";
inline constexpr std::string_view kPublisherWatchCloseFailed =
    "tools rabbitmq Publisher watchReconnect NotifyClose failed";
inline constexpr std::string_view kPublisherWatchReconnectFailed =
    "tools rabbitmq Publisher watchReconnect NotifyReconnect failed";
inline constexpr std::string_view kPublisherWatchPrepareFailed =
    "tools rabbitmq Publisher watchReconnect prepareChannelAndTransport failed";
inline constexpr std::string_view kPublisherWatchChannelClosed =
    "tools rabbitmq Publisher watchReconnect channel closed by the broker";
inline constexpr std::string_view kPublisherWatchReconnected =
    "tools rabbitmq Publisher watchReconnect reconnected successfully";

// The default most the watcher waits between two attempts to prepare a channel.
inline constexpr std::chrono::seconds kPublishMaxWait{15};

struct PublisherSettings {
  std::chrono::nanoseconds max_timeout = kPublishMaxWait;
  LoggerConfig logger_cfg{.logger = DefaultLogger()};
  // Puts the channel in confirm mode: a publish succeeds only once the broker confirmed it.
  bool confirms = false;
  // Null: the sigmoid backoff with max_timeout and the publisher's logger.
  BackoffFactory backoff;
};
using PublisherOption = std::function<void(PublisherSettings&)>;

// A null logger in `cfg` discards every message of the publisher, its backoff and its watcher.
PublisherOption PublisherWithLogger(LoggerConfig cfg);
PublisherOption PublisherWithConfirms();
PublisherOption PublisherWithBackoff(BackoffFactory factory);

class Publisher {
 public:
  Publisher(std::shared_ptr<Connection> conn, PublisherSettings settings, ExchangeParams exchange);
  // Stops the watcher if Close did not.
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Confirm mode only: sends `messages` in order on the current channel, once, and waits until
  // the broker has confirmed every one of them. An error leaves it open which of them arrived.
  Status PublishConfirmed(const Context& ctx, std::span<const KeyedBody> messages);

  // Stops the watcher and closes the channel. Call it once.
  Status Close();

  // Counts the channels prepared so far; it grows each time the watcher replaces the channel.
  uint64_t ChannelGeneration() const;
  // Returns once the channel generation exceeds `seen`, the watcher has ended (no channel will
  // come), `ctx` ends, or `timeout` passes.
  void WaitForChannel(uint64_t seen, const Context& ctx, std::chrono::nanoseconds timeout) const;
  // True while the watcher runs: the channel is replaced after a reconnect. False for good after Close, the connection's final close or a failed reconnect.
  bool Active() const { return !conn_closed_.load(); }

 private:
  friend Result<std::shared_ptr<Publisher>> NewPublisher(
      std::shared_ptr<Connection> conn, const std::vector<PublisherOption>& options,
      ExchangeParams exchange);
  // Opens a channel on the connection's current client connection, declares, and makes it the
  // current channel.
  Status PrepareChannel();
  void Watch();
  std::shared_ptr<ClientChannel> CurrentChannel() const;

  const std::shared_ptr<Connection> conn_;
  const PublisherSettings settings_;
  const ExchangeParams exchange_;
  const std::shared_ptr<const Logger> logger_;

  std::atomic<bool> conn_closed_ = false;

  mutable std::mutex ch_mu_;
  mutable std::condition_variable ch_cv_;
  std::shared_ptr<ClientChannel> ch_;
  uint64_t generation_ = 0;

  CancellableContext stop_;
  std::thread watcher_;
};

// Prepares the channel and starts the watcher; `options` apply in order.
Result<std::shared_ptr<Publisher>> NewPublisher(std::shared_ptr<Connection> conn,
                                                const std::vector<PublisherOption>& options,
                                                ExchangeParams exchange);

}  // namespace tools::rabbitmq
