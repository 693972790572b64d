/*
 * Wraps one RabbitMQ connection so that a test can receive what is published to a topic exchange.
 * Connect logs in and declares a queue, Bind ties that queue to an exchange and starts delivery,
 * and Next hands out one message at a time. Bind must come before the messages of interest are
 * published, because an exchange does not keep messages for queues bound later. All calls share
 * one connection and one channel.
 */
#include "tools/testing/amqp_consumer.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <fmt/format.h>

namespace tools::testing {
namespace {

// Points at the caller's text without copying, so the text must live until the library call
// returns; the cast only satisfies the field type.
amqp_bytes_t Bytes(std::string_view text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

std::string Text(amqp_bytes_t bytes) {
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

std::optional<Error> ReplyError(const amqp_rpc_reply_t& reply, std::string_view what) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return std::nullopt;
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return errors::New(fmt::format("{}: {}", what, amqp_error_string2(reply.library_error)));
    default:
      return errors::New(fmt::format("{}: refused by the broker", what));
  }
}

constexpr amqp_channel_t kChannel = 1;

}  // namespace

struct AmqpConsumer::State {
  amqp_connection_state_t conn = nullptr;
  std::string queue;
  bool consuming = false;
};

AmqpConsumer::AmqpConsumer(std::unique_ptr<State> state) : state_(std::move(state)) {}

AmqpConsumer::~AmqpConsumer() {
  amqp_connection_close(state_->conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(state_->conn);
}

Result<std::unique_ptr<AmqpConsumer>> AmqpConsumer::Connect(const rabbitmq::DialConfig& config) {
  auto state = std::make_unique<State>();
  state->conn = amqp_new_connection();
  // Ownership passes to the consumer before the steps that report errors, so each early return
  // below closes and frees the connection through the destructor.
  std::unique_ptr<AmqpConsumer> consumer(new AmqpConsumer(std::move(state)));
  amqp_connection_state_t conn = consumer->state_->conn;
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (int status = amqp_socket_open(socket, config.host.c_str(), std::stoi(config.port));
      status != AMQP_STATUS_OK) {
    return Fail(errors::New(fmt::format("consumer: connect: {}", amqp_error_string2(status))));
  }
  // An empty vhost stands for "/". The zero heartbeat turns heartbeats off.
  amqp_rpc_reply_t login = amqp_login(conn, config.vhost.empty() ? "/" : config.vhost.c_str(), 0,
                                      AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN,
                                      config.user.c_str(), config.password.c_str());
  if (auto err = ReplyError(login, "consumer: login")) return Fail(*err);
  amqp_channel_open(conn, kChannel);
  if (auto err = ReplyError(amqp_get_rpc_reply(conn), "consumer: channel.open")) return Fail(*err);
  // An empty name makes the broker choose one. The queue is exclusive and auto-delete, so it goes
  // away with this connection.
  amqp_queue_declare_ok_t* ok = amqp_queue_declare(conn, kChannel, amqp_empty_bytes, false, false,
                                                   true, true, amqp_empty_table);
  if (auto err = ReplyError(amqp_get_rpc_reply(conn), "consumer: queue.declare")) {
    return Fail(*err);
  }
  consumer->state_->queue = Text(ok->queue);
  return consumer;
}

Status AmqpConsumer::Bind(std::string_view exchange, std::string_view key) {
  amqp_connection_state_t conn = state_->conn;
  // Declaring an exchange that already exists succeeds only with the same settings, here topic,
  // non-durable and not auto-delete.
  amqp_exchange_declare(conn, kChannel, Bytes(exchange), amqp_cstring_bytes("topic"), false, false,
                        false, false, amqp_empty_table);
  if (auto err = ReplyError(amqp_get_rpc_reply(conn), "consumer: exchange.declare")) {
    return Fail(*err);
  }
  amqp_queue_bind(conn, kChannel, Bytes(state_->queue), Bytes(exchange), Bytes(key),
                  amqp_empty_table);
  if (auto err = ReplyError(amqp_get_rpc_reply(conn), "consumer: queue.bind")) return Fail(*err);
  // Consuming starts once; a later Bind only adds a binding to the same queue. Messages are taken
  // without acknowledgement (no_ack).
  if (!state_->consuming) {
    amqp_basic_consume(conn, kChannel, Bytes(state_->queue), amqp_empty_bytes, false, true, false,
                       amqp_empty_table);
    if (auto err = ReplyError(amqp_get_rpc_reply(conn), "consumer: basic.consume")) {
      return Fail(*err);
    }
    state_->consuming = true;
  }
  return {};
}

Result<Delivery> AmqpConsumer::Next(std::chrono::milliseconds timeout) {
  // Lets the library reuse memory from earlier calls; deliveries already returned own their
  // strings and are unaffected.
  amqp_maybe_release_buffers(state_->conn);
  amqp_envelope_t envelope;
  // A timeout of 1500 ms becomes 1 second and 500000 microseconds.
  timeval tv{.tv_sec = static_cast<time_t>(timeout.count() / 1000),
             .tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  amqp_rpc_reply_t reply = amqp_consume_message(state_->conn, &envelope, &tv, 0);
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
      reply.library_error == AMQP_STATUS_TIMEOUT) {
    return Fail(errors::New("consumer: nothing arrived in time"));
  }
  if (auto err = ReplyError(reply, "consumer: basic.deliver")) return Fail(*err);
  Delivery delivery{.exchange = Text(envelope.exchange),
                    .routing_key = Text(envelope.routing_key),
                    .property_flags = envelope.message.properties._flags,
                    .body = Text(envelope.message.body)};
  // The envelope owns the bytes that Text copied above, so it must be destroyed only after the
  // delivery is built.
  amqp_destroy_envelope(&envelope);
  return delivery;
}

Status AmqpConsumer::DeleteExchange(std::string_view exchange) {
  // The last argument is if_unused: false deletes the exchange even while queues are bound to it.
  amqp_exchange_delete(state_->conn, kChannel, Bytes(exchange), false);
  if (auto err = ReplyError(amqp_get_rpc_reply(state_->conn), "consumer: exchange.delete")) {
    return Fail(*err);
  }
  return {};
}

}  // namespace tools::testing
