// Trace propagation through message headers: HeadersCarrier shows a message's header table as
// the text map that the W3C propagators read and write, and WithTraceInjection makes a
// publisher write the request's trace context into every message it sends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/rabbitmq/client.h"
#include "tools/rabbitmq/publisher.h"
#include "tools/tracing/propagation.h"

namespace tools::rabbitmq_middlewares {

class HeadersCarrier : public tracing::TextMapReader, public tracing::TextMapWriter {
 public:
  explicit HeadersCarrier(rabbitmq::Table& headers) : headers_(headers) {}

  // The text stored under `key`; empty when the key is missing or holds another kind of value.
  std::string Get(std::string_view key) const;
  void Set(std::string_view key, std::string value) override;
  // Every key, in no particular order.
  std::vector<std::string> Keys() const;

  std::vector<std::string_view> Values(std::string_view key) const override;

 private:
  rabbitmq::Table& headers_;
};

// Writes the trace context of the publishing request into the message headers through the
// process-wide propagator.
rabbitmq::PublisherOption WithTraceInjection();

}  // namespace tools::rabbitmq_middlewares
