/*
 * Checks how the carrier treats text, other kinds of value and missing keys, then follows a span
 * context from a publishing call into the headers that the fake channel received.
 */
#include "tools/rabbitmq/middlewares/headers_carrier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/rabbitmq/rabbitmq_fakes_testing.h"
#include "tools/tracing/span_context.h"

namespace tools::rabbitmq_middlewares {
namespace {

using ::testing::UnorderedElementsAre;

TEST(HeadersCarrier, GivesTextOnlyAndEmptyTextForAnythingElse) {
  // An integer under a key that normally holds text shows that such a value reads as empty, while
  // Keys still lists it.
  rabbitmq::Table headers{{"traceparent", int64_t{42}}, {"tracestate", std::string("a=1")}};
  HeadersCarrier carrier(headers);
  carrier.Set("baggage", "k=v");

  EXPECT_EQ(carrier.Get("traceparent"), "");
  EXPECT_TRUE(carrier.Values("traceparent").empty());
  EXPECT_EQ(carrier.Get("tracestate"), "a=1");
  EXPECT_EQ(carrier.Get("missing"), "");
  EXPECT_THAT(carrier.Keys(), UnorderedElementsAre("traceparent", "tracestate", "baggage"));
}

TEST(WithTraceInjection, PublishesTheRequestsTraceInTheMessageHeaders) {
  rabbitmq::testing::ConnectionHarness h;
  auto conn = h.Connect();
  auto publisher = rabbitmq::NewPublisher(conn, {WithTraceInjection()}, {.name = "events"});
  ASSERT_TRUE(publisher);
  tracing::SpanContext span;
  // Setting only the last byte of each identifier makes the expected header easy to read: 16 bytes
  // become 32 hex digits ending in 01, 8 bytes become 16 digits ending in 02, and the flags become
  // the final 01.
  span.trace_id[15] = 1;
  span.span_id[7] = 2;
  span.trace_flags = 1;
  Context ctx = tracing::ContextWithSpanContext(context::Background(), span);

  ASSERT_TRUE((*publisher)->Publish(ctx, "k", false, false, {.body = "b"}));

  auto headers = h.first->LastChannel()->LastHeaders();
  ASSERT_TRUE(headers);
  EXPECT_EQ(HeadersCarrier(*headers).Get("traceparent"),
            "00-00000000000000000000000000000001-0000000000000002-01");
}

}  // namespace
}  // namespace tools::rabbitmq_middlewares
