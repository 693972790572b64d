// A consumer for tests, written straight on rabbitmq-c so that it shares no code with the
// publishing side it checks: it binds a private queue to an exchange and hands out what arrives
// exactly as the broker delivered it.
//
//   auto consumer = AmqpConsumer::Connect(broker.Dial());
//   consumer->Bind("logstash", "#");
//   auto delivery = consumer->Next(5s);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tools/errors/errors.h"
#include "tools/rabbitmq/client.h"

namespace tools::testing {

struct Delivery {
  std::string exchange;
  std::string routing_key;
  // rabbitmq-c's bit set of the properties the message carried; 0 when it had none.
  uint32_t property_flags = 0;
  std::string body;
};

class AmqpConsumer {
 public:
  // Connects, opens a channel and declares an exclusive queue named by the broker.
  static Result<std::unique_ptr<AmqpConsumer>> Connect(const rabbitmq::DialConfig& config);
  ~AmqpConsumer();

  // Declares `exchange` (topic, not durable, as the log publisher does), binds the queue to it
  // under `key` and starts consuming, once.
  Status Bind(std::string_view exchange, std::string_view key);
  // The next message; an error when none comes within `timeout`.
  Result<Delivery> Next(std::chrono::milliseconds timeout);
  Status DeleteExchange(std::string_view exchange);

 private:
  struct State;
  explicit AmqpConsumer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tools::testing
