// A broker connection that keeps itself alive. When the client connection breaks, a watcher
// thread dials again through the factory, pacing the attempts with the sigmoid backoff (15 s
// maximum), and then tells the subscribers of NotifyReconnect, so that publishers open new
// channels. When the connection closes for good (Close, or an orderly close by the broker's
// side), the subscribers of NotifyClose are told instead and the watcher ends.
//
// Every subscription is good for one notice: a broadcast empties both subscriber lists, so a
// subscriber that wants to hear more subscribes again, to both.
//
//   auto client = Dial(config);
//   if (!client) return Fail(errors::Wrap(client.error(), "di - provideRabbit Dial failed"));
//   auto conn = NewConnection(*client, [config]() -> Result<std::shared_ptr<ClientConnection>> {
//     auto again = Dial(config);
//     if (!again) return Fail(errors::Wrap(again.error(), "di provideRabbit Dial failed"));
//     return again;
//   });
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/backoff/backoff.h"
#include "tools/context/context.h"
#include "tools/errors/errors.h"
#include "tools/rabbitmq/client.h"
#include "tools/rabbitmq/logger.h"
#include "tools/rabbitmq/notice.h"

namespace tools::rabbitmq {

inline constexpr std::string_view kWatchStart = "tools rabbitmq Connection watchReconnect start";
inline constexpr std::string_view kWatchNotifyCloseFailed =
    "tools rabbitmq Connection watchReconnect NotifyClose failed";
inline constexpr std::string_view kReconnectFailed =
    "tools rabbitmq Connection attemptReconnect failed";
inline constexpr std::string_view kReconnected =
    "tools rabbitmq Connection attemptReconnect reconnected successfully";
inline constexpr std::string_view kReconnectBackoffFailed =
    "tools rabbitmq Connection attemptReconnect BackoffRetry failed";
inline constexpr std::string_view kFactoryFailed =
    "tools rabbitmq Connection attemptReconnect connectionFactory failed";
inline constexpr std::string_view kBroadcastClose = "tools rabbitmq Connection broadcastClose";
inline constexpr std::string_view kBroadcastReconnect =
    "tools rabbitmq Connection broadcastReconnect";
inline constexpr std::string_view kCloseFailed = "tools rabbitmq Connection Close Close failed";
inline constexpr std::string_view kCloseRecover = "tools rabbitmq Connection Close recover";

// The most the reconnect loop waits between two attempts.
inline constexpr std::chrono::seconds kReconnectMaxWait{15};

using ConnectionFactory = std::function<Result<std::shared_ptr<ClientConnection>>()>;
// Makes the backoff for one reconnect episode; `logger` is the connection's.
using BackoffFactory =
    std::function<std::unique_ptr<backoff::Backoff>(std::shared_ptr<const Logger> logger)>;

struct ConnectionSettings {
  LoggerConfig logger_cfg{.logger = DefaultLogger()};
  // Ends the reconnect loop when it ends (the connection then stays down for good).
  Context context = context::Background();
  BackoffFactory backoff;
};
using ConnectionOption = std::function<void(ConnectionSettings&)>;

// Replaces the connection's logger (a null logger discards).
ConnectionOption WithLogger(LoggerConfig cfg);
// The scope of the reconnect loop; by default it never ends.
ConnectionOption WithContext(Context ctx);
// Replaces the sigmoid backoff of the reconnect loop (tests pace it faster).
ConnectionOption WithBackoff(BackoffFactory factory);

class Connection {
 public:
  Connection(std::shared_ptr<ClientConnection> client, ConnectionFactory factory,
             ConnectionSettings settings);
  // Stops the watcher; the client connection is released, not closed.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Subscribes `queue` to the next close broadcast and returns it. Once the connection has
  // closed for good, the queue is closed at once.
  std::shared_ptr<NoticeQueue> NotifyClose(std::shared_ptr<NoticeQueue> queue);
  // Subscribes `queue` to the next reconnect broadcast and returns it. Once reconnecting has
  // failed for good, the queue gets that error at once.
  std::shared_ptr<NoticeQueue> NotifyReconnect(std::shared_ptr<NoticeQueue> queue);

  // False while reconnecting and for good after Close or a failed reconnect.
  bool IsAlive() const { return !reconnecting_.load(); }
  // Closes the client connection once; does nothing while a reconnect runs. Never fails: a
  // failure is logged.
  void Close(const Context& ctx);

  // Forwarded to the current client connection.
  Result<std::shared_ptr<ClientChannel>> Channel();
  bool IsClosed() const;
  std::string LocalAddr() const;

 private:
  void Watch();
  Status AttemptReconnect();
  void Broadcast(bool close, std::optional<Error> error);
  std::shared_ptr<ClientConnection> Client() const;

  ConnectionFactory factory_;
  std::shared_ptr<const Logger> logger_;
  BackoffFactory backoff_;
  // Ends the reconnect wait: the caller's scope, also cancelled by the destructor.
  CancellableContext watch_;
  // Ends the watcher's wait for a close: cancelled only by the destructor.
  CancellableContext life_;
  std::atomic<bool> destroying_ = false;

  std::atomic<bool> reconnecting_ = false;
  mutable std::mutex client_mu_;
  std::shared_ptr<ClientConnection> client_;
  std::mutex mu_;  // guards the subscriber lists
  std::vector<std::shared_ptr<NoticeQueue>> notify_close_;
  std::vector<std::shared_ptr<NoticeQueue>> notify_reconnect_;
  // The watcher's last broadcast: late subscribers learn the end from it.
  enum class End { kNone, kClosed, kFailed } end_ = End::kNone;
  std::optional<Error> end_error_;
  std::thread watcher_;
};

// Starts the watcher and returns the connection. `options` apply in order.
std::shared_ptr<Connection> NewConnection(std::shared_ptr<ClientConnection> client,
                                          ConnectionFactory factory,
                                          const std::vector<ConnectionOption>& options = {});

}  // namespace tools::rabbitmq
