// The AMQP 0-9-1 client underneath Connection and Publisher: one TCP connection to the broker
// (ClientConnection) and the channels opened on it (ClientChannel), as interfaces so that the
// reconnect and publish logic can be tested against fakes. Dial opens a real one.
//
// A real client connection has a reader thread of its own that answers heartbeats and takes in
// the broker's asynchronous frames (publish confirmations, a channel or the connection closed
// by the broker). Every call blocks the calling thread until the broker has answered, so callers
// are the connection's and the publisher's own threads, never an HTTP I/O thread.
//
//   auto client = Dial({.host = "127.0.0.1", .port = "5672", .user = "guest", .password = pw});
//   auto channel = (*client)->Channel();
//   (*channel)->ExchangeDeclare({.name = "logstash", .kind = "topic"});
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tools/context/context.h"
#include "tools/errors/errors.h"
#include "tools/rabbitmq/notice.h"

namespace tools::rabbitmq {

// An AMQP field table (declaration arguments).
using FieldValue = std::variant<std::string, int64_t, bool, double>;
using Table = std::map<std::string, FieldValue, std::less<>>;

// A message without properties, for sending many at once.
struct KeyedBody {
  std::string_view key;
  std::string_view body;
};

struct ExchangeParams {
  std::string name;
  std::string kind;
  bool durable = false;
  bool auto_delete = false;
  bool internal = false;
  bool no_wait = false;
  Table args;
};

struct QueueParams {
  std::string name;
  bool durable = false;
  bool auto_delete = false;
  bool exclusive = false;
  bool no_wait = false;
  Table args;
};

class ClientChannel {
 public:
  virtual ~ClientChannel() = default;

  virtual Status ExchangeDeclare(const ExchangeParams& params) = 0;
  // The queue's name as the broker gave it (it names a queue declared with an empty name).
  virtual Result<std::string> QueueDeclare(const QueueParams& params) = 0;
  virtual Status QueueBind(std::string_view queue, std::string_view key, std::string_view exchange,
                           const Table& args) = 0;
  // Puts the channel in confirm mode: the broker then acknowledges every publish.
  virtual Status Confirm() = 0;

  // Sends `messages` in order, without properties. In confirm mode the result is the delivery
  // tag of the last one (tags count from 1 on each channel); otherwise 0.
  virtual Result<uint64_t> PublishMany(std::string_view exchange,
                                       std::span<const KeyedBody> messages) = 0;
  // Confirm mode: waits until the broker has answered for every tag in [first, last]. True when
  // it acknowledged them all, false when it refused one; an error when the channel closed or
  // `ctx` ended first.
  virtual Result<bool> WaitConfirms(uint64_t first, uint64_t last, const Context& ctx) = 0;

  // Told once when the channel closes: with the broker's reason when the broker closed it or the
  // connection broke, without error when it was closed here. An already closed channel tells
  // its reason at once.
  virtual void NotifyClose(std::shared_ptr<NoticeQueue> queue) = 0;
  virtual Status Close() = 0;
  virtual bool IsClosed() const = 0;
};

class ClientConnection {
 public:
  virtual ~ClientConnection() = default;

  virtual Result<std::shared_ptr<ClientChannel>> Channel() = 0;
  // Told once when the connection closes: with the cause when it broke or the broker closed it,
  // without error after Close. An already closed connection closes the queue at once.
  virtual void NotifyClose(std::shared_ptr<NoticeQueue> queue) = 0;
  // The orderly close; the second call does nothing.
  virtual Status Close() = 0;
  virtual bool IsClosed() const = 0;
  // "host:port" of the local end; empty when there is none.
  virtual std::string LocalAddr() const = 0;
};

// Where and how to reach the broker. Credentials travel as fields, never inside a URL, so any
// character works in them; the password is never written into an error or a log line.
struct DialConfig {
  std::string host = "127.0.0.1";
  std::string port = "5672";
  std::string user = "guest";
  std::string password;
  // Empty means the broker's default virtual host "/".
  std::string vhost;
  std::chrono::seconds heartbeat{10};
  // Connecting and the opening handshake each give up after this long.
  std::chrono::seconds connect_timeout{30};
};

// "host:port", the host in square brackets when it holds a colon (an IPv6 literal).
std::string JoinHostPort(std::string_view host, std::string_view port);

// Connects and logs in (locale "en_US", channel and frame limits as the broker offers them).
Result<std::shared_ptr<ClientConnection>> Dial(const DialConfig& config);

}  // namespace tools::rabbitmq
