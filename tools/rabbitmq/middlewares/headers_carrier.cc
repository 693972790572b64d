/*
 * Adapts a message's header table to the propagator's text-map interfaces and installs a publisher
 * hook that injects the trace context through it. The carrier holds a reference, so Set changes
 * the message's own table.
 */
#include "tools/rabbitmq/middlewares/headers_carrier.h"

namespace tools::rabbitmq_middlewares {

std::string HeadersCarrier::Get(std::string_view key) const {
  auto it = headers_.find(key);
  if (it == headers_.end()) return "";
  const auto* text = std::get_if<std::string>(&it->second);
  return text ? *text : "";
}

void HeadersCarrier::Set(std::string_view key, std::string value) {
  // Replaces whatever was stored under the key, including a value that is not text.
  headers_.insert_or_assign(std::string(key), std::move(value));
}

std::vector<std::string> HeadersCarrier::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(headers_.size());
  for (const auto& [key, value] : headers_) keys.push_back(key);
  return keys;
}

std::vector<std::string_view> HeadersCarrier::Values(std::string_view key) const {
  auto it = headers_.find(key);
  if (it == headers_.end()) return {};
  const auto* text = std::get_if<std::string>(&it->second);
  if (!text) return {};
  // The view points into the table's string, so it must not outlive that entry or a change to it.
  return {*text};
}

rabbitmq::PublisherOption WithTraceInjection() {
  return [](rabbitmq::PublisherSettings& settings) {
    settings.trace_injection = [](const Context& ctx, rabbitmq::Table& headers) {
      HeadersCarrier carrier(headers);
      tracing::GlobalPropagator()->Inject(ctx, carrier);
    };
  };
}

}  // namespace tools::rabbitmq_middlewares
