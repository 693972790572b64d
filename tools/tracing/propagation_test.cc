/*
 * Checks header parsing and formatting first as plain functions, then through a composite
 * propagator working on real HTTP headers. The function tests run tables of inputs, with the
 * accepted and the rejected ones apart, and print the failing input. Limits are tested on both
 * sides, at the last accepted size or count and one beyond it. The fixture tests then cover what
 * happens to the context and the headers when fields are repeated, broken or absent.
 */
#include "tools/tracing/propagation.h"

#include <gtest/gtest.h>

#include "tools/tracing/baggage.h"
#include "tools/tracing/tracing.h"

namespace tools::tracing {
namespace {

// The ids used in the well-formed samples below, so one pair of constants serves the comparisons.
constexpr std::string_view kTraceId = "0af7651916cd43dd8448eb211c80319c";
constexpr std::string_view kSpanId = "b7ad6b7169203331";

TEST(TraceParent, ParsesValidValues) {
  struct Case {
    std::string value;
    bool sampled;
  };
  const Case cases[] = {
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", true},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00", false},
      // Unknown flag bits are dropped, the sampled bit is kept.
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-09", true},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-fe", false},
      // A later version is read by its first four fields.
      {"01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", true},
      {"cc-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-what-the-future-holds", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto parsed = ParseTraceParent(c.value);
    // An ASSERT, because dereferencing an empty optional in the lines below would be undefined.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->TraceIdHex(), kTraceId);
    EXPECT_EQ(parsed->SpanIdHex(), kSpanId);
    EXPECT_EQ(parsed->IsSampled(), c.sampled);
    // Guards the masking itself: for the "09" and "fe" samples IsSampled alone would not show that
    // the other bits are gone.
    EXPECT_EQ(parsed->trace_flags & ~kSampledFlag, 0);
    EXPECT_TRUE(parsed->remote);
  }
}

TEST(TraceParent, RejectsInvalidValues) {
  // Nearly every entry differs from a valid header in one spot, so a failure points at a single
  // check. The last one keeps the total length of 55 and moves only a dash, which the length check
  // cannot catch.
  const std::string invalid[] = {
      "",
      "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-0",    // short
      "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-",  // v00 with more
      "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-extra",
      "ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",  // forbidden version
      "0g-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
      "00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01",  // upper case
      "00-0af7651916cd43dd8448eb211c80319c-B7AD6B7169203331-01",
      "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-0A",
      "00-00000000000000000000000000000000-b7ad6b7169203331-01",  // zero trace id
      "00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01",  // zero span id
      "00_0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",  // separators
      "00-0af7651916cd43dd8448eb211c80319c_b7ad6b7169203331-01",
      "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331_01",
      " 00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
      "01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01x",  // later version
      "00-0af7651916cd43dd8448eb211c80319-cb7ad6b7169203331-01",   // misplaced dash
  };
  for (const auto& value : invalid) {
    EXPECT_FALSE(ParseTraceParent(value).has_value()) << value;
  }
}

TEST(TraceParent, FormatsVersionZeroWithTheSampledFlag) {
  auto parsed = ParseTraceParent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(FormatTraceParent(*parsed), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  // Only the flag changes between the two formats, so the last field must go from 01 to 00 with
  // the ids untouched.
  parsed->trace_flags = 0;
  EXPECT_EQ(FormatTraceParent(*parsed), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00");
}

TEST(TraceState, NormalisesValidLists) {
  // Covers blanks and tabs around members, empty members, both key forms, every kind of key
  // character and a value at the full 256 characters. Blanks inside a value must survive.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"rojo=00f067aa0ba902b7", "rojo=00f067aa0ba902b7"},
      {"rojo=00f067aa0ba902b7 ,\t congo=t61rcWkgMzE ", "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
      {"a=1,,  ,b=2", "a=1,b=2"},
      {"tenant1@system=x", "tenant1@system=x"},
      {"0tenant@sys=x", "0tenant@sys=x"},
      {"k_-*/9=v with inner space", "k_-*/9=v with inner space"},
      {"k=" + std::string(256, 'v'), "k=" + std::string(256, 'v')},
  };
  for (const auto& [value, normal] : cases) {
    EXPECT_EQ(NormalizeTraceState(value), normal) << value;
  }
  std::string members;
  // Builds "k0=v,k1=v" up to k31, exactly the 32 members allowed; being in normal form already,
  // the list must come back unchanged.
  for (int i = 0; i < 32; ++i) members += (i ? ",k" : "k") + std::to_string(i) + "=v";
  EXPECT_EQ(NormalizeTraceState(members), members);
}

TEST(TraceState, RejectsBrokenLists) {
  std::string too_many;
  // One member more than the limit, each valid on its own, so only the count can cause the
  // rejection.
  for (int i = 0; i < 33; ++i) too_many += (i ? ",k" : "k") + std::to_string(i) + "=v";
  const std::string invalid[] = {
      "novalue",
      "k=",
      "=v",
      "Upper=v",  // keys are lower case
      "0key=v",   // a simple key starts with a letter
      "k=v=w",
      "k=a\x01",
      "a=1,a=2",  // repeated key
      "tenant@Sys=v",
      "tenant@0sys=v",
      "tenant@systemtoolong12=v",  // system id of 15,
      "k=" + std::string(257, 'v'),
      std::string(257, 'k') + "=v",
      too_many,
  };
  for (const auto& value : invalid) {
    EXPECT_FALSE(NormalizeTraceState(value).has_value()) << value;
  }
}

TEST(Baggage, ParsesMembersWithDecodedValuesAndRawProperties) {
  // Mixes blanks around every separator with percent escapes. "DF%3A28" must decode to "DF:28",
  // and the final %FF is a byte that cannot stand in UTF-8.
  auto baggage = ParseBaggage(
      " userId = alice%20smith , serverNode=DF%3A28;ttl=30 ; secret,isProduction=false,"
      "utf=%E2%82%AC%FF");
  ASSERT_TRUE(baggage);
  ASSERT_EQ(baggage->members().size(), 4u);
  EXPECT_EQ(baggage->Find("userId")->value, "alice smith");
  const BaggageMember* node = baggage->Find("serverNode");
  EXPECT_EQ(node->value, "DF:28");
  // Properties keep their order, and one without '=' has no value.
  EXPECT_EQ(node->properties, (std::vector<BaggageProperty>{{"ttl", "30"}, {"secret", {}}}));
  EXPECT_EQ(baggage->Find("isProduction")->value, "false");
  // Bytes that are not UTF-8 become U+FFFD.
  EXPECT_EQ(baggage->Find("utf")->value, "\xE2\x82\xAC\xEF\xBF\xBD");
}

TEST(Baggage, RejectsHeadersThatBreakTheGrammar) {
  // Unlike a tracestate, baggage does not tolerate empty members, so a leading or trailing comma
  // breaks the whole header. The escapes cover both wrong digits and one cut short.
  const std::string invalid[] = {
      "novalue",       "=v",        "k=v,",  ",k=v", "k=a b",       "k=\"quoted\"",
      "k=back\\slash", "bad key=v", "k=%zz", "k=%4", "k=v;bad key", "k=v;p=bad value",
      "k=v;",
  };
  for (const auto& value : invalid) {
    EXPECT_FALSE(ParseBaggage(value).has_value()) << value;
  }
}

TEST(Baggage, ReadsOnlyTheMembersWithinTheSizeAndCountLimits) {
  // Members "m0", "m1", … with values of `size` bytes, comma-joined.
  auto members = [](size_t count, size_t size) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) text += ',';
      text += "m" + std::to_string(i) + "=" + std::string(size, 'v');
    }
    return text;
  };
  // "a=" takes 2 bytes, so the header is exactly kMaxBaggageBytes long and its only member just
  // fits.
  const std::string at_limit = "a=" + std::string(kMaxBaggageBytes - 2, 'v');
  // With 180 members allowed, the last one kept is "m179". In the size case three members and two
  // commas take 3 * 2103 + 2 = 6311 bytes, and the fourth would end at 8415. One byte over
  // `at_limit` keeps nothing, yet the parse still succeeds with an empty result.
  const struct {
    std::string header;
    size_t kept;
    std::string last_key;
  } cases[] = {
      {members(kMaxBaggageMembers + 1, 1), kMaxBaggageMembers, "m179"},
      // Nothing past the limit is parsed, not even a broken member.
      {members(kMaxBaggageMembers, 1) + ",broken member", kMaxBaggageMembers, "m179"},
      {members(200'000, 1), kMaxBaggageMembers, "m179"},
      // Three members of 2103 bytes end within 8192 bytes, the fourth does not; the small one
      // after it is not read.
      {members(4, 2100) + ",z=1", 3, "m2"},
      {at_limit + ",b=1", 1, "a"},
      {at_limit + "v,b=1", 0, ""},
      {"a=1,b=2,a=3", 2, "b"},
  };
  for (const auto& c : cases) {
    auto baggage = ParseBaggage(c.header);
    ASSERT_TRUE(baggage) << c.header.substr(0, 40);
    EXPECT_EQ(baggage->members().size(), c.kept) << c.header.substr(0, 40);
    // back() on an empty list would be undefined, so the case that keeps nothing skips it.
    if (c.kept > 0) {
      EXPECT_EQ(baggage->members().back().key, c.last_key);
    }
  }
  // A repeated key takes the later value but keeps its first position, which is why the table
  // above expects "b" to be last.
  EXPECT_EQ(ParseBaggage("a=1,b=2,a=3")->Find("a")->value, "3");
}

TEST(Baggage, FormatsEncodedValuesAndDropsWhatExceedsTheSizeLimit) {
  Baggage baggage;
  // The value holds what must be escaped: a space, both separators, the percent sign itself and a
  // character of three UTF-8 bytes.
  baggage.Set({.key = "user", .value = "a b,c;%\xE2\x82\xAC"});
  baggage.Set({.key = "p", .value = "1", .properties = {{"ttl", "30"}, {"flag", {}}}});
  EXPECT_EQ(FormatBaggage(baggage), "user=a%20b%2Cc%3B%25%E2%82%AC,p=1;ttl=30;flag");
  auto again = ParseBaggage(FormatBaggage(baggage));
  ASSERT_TRUE(again);
  // Formatting and parsing must be inverse, for values as well as properties.
  EXPECT_EQ(*again, baggage);

  // The value alone fills the limit, so with "big=" in front it can never fit. It is skipped and
  // the smaller member after it is still written, whereas parsing stops at the first member past
  // the limit.
  baggage.Set({.key = "big", .value = std::string(kMaxBaggageBytes, 'x')});
  baggage.Set({.key = "last", .value = "kept"});
  EXPECT_EQ(FormatBaggage(baggage), "user=a%20b%2Cc%3B%25%E2%82%AC,p=1;ttl=30;flag,last=kept");
}

// Uses the same pair and order as the process-wide default, but built here, so the tests do not
// depend on global state.
class Propagators : public ::testing::Test {
 protected:
  std::shared_ptr<const TextMapPropagator> propagator_ =
      CompositePropagator({TraceContextPropagator(), BaggagePropagator()});
};

TEST_F(Propagators, ExtractsTheRemoteParentStateAndBaggage) {
  // The names vary in case on purpose: lookup has to ignore it, and "tracestate" with "TraceState"
  // must count as one field split in two, joined in the order added.
  http::Headers headers;
  headers.Add("Traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  headers.Add("tracestate", "rojo=00f067aa0ba902b7");
  headers.Add("TraceState", "congo=t61rcWkgMzE");
  headers.Add("baggage", "a=1");
  headers.Add("baggage", "b=2");
  Context ctx = propagator_->Extract(Context(), headers);

  SpanContext parent = SpanContextFromContext(ctx);
  EXPECT_EQ(parent.TraceIdHex(), kTraceId);
  EXPECT_EQ(parent.SpanIdHex(), kSpanId);
  EXPECT_TRUE(parent.remote);
  EXPECT_EQ(parent.trace_state, "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE");
  Baggage baggage = BaggageFromContext(ctx);
  ASSERT_EQ(baggage.members().size(), 2u);
  EXPECT_EQ(baggage.Find("b")->value, "2");
}

TEST_F(Propagators, IgnoresInvalidHeaders) {
  // The starting context already has a span with other ids, so an extraction that wrongly replaced
  // or cleared it would show.
  Context base = ContextWithSpanContext(
      Context(), *ParseTraceParent("00-11111111111111111111111111111111-2222222222222222-01"));
  auto extract = [&](std::initializer_list<std::pair<const char*, const char*>> fields) {
    http::Headers headers;
    for (auto [name, value] : fields) headers.Add(name, value);
    return propagator_->Extract(base, headers);
  };

  // A broken or repeated traceparent leaves the context's own span in place.
  for (Context ctx :
       {extract({{"traceparent", "00-zz"}}),
        extract({{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
                 {"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}}),
        extract({{"tracestate", "a=1"}}), extract({{"baggage", "broken value"}})}) {
    EXPECT_EQ(SpanContextFromContext(ctx).TraceIdHex(), "11111111111111111111111111111111");
    EXPECT_TRUE(BaggageFromContext(ctx).empty());
  }
  // A broken tracestate is dropped on its own.
  Context ctx = extract({{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
                         {"tracestate", "A=1"}});
  EXPECT_EQ(SpanContextFromContext(ctx).TraceIdHex(), kTraceId);
  EXPECT_EQ(SpanContextFromContext(ctx).trace_state, "");
}

TEST_F(Propagators, InjectsTheCurrentSpanAndBaggage) {
  http::Headers headers;
  // An old value shows two things: injecting without a span leaves the header alone, and injecting
  // with one replaces it.
  headers.Add("traceparent", "stale");
  propagator_->Inject(Context(), headers);
  EXPECT_EQ(headers.Get("traceparent"), "stale");  // nothing to say without a span

  SpanContext span = *ParseTraceParent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  span.trace_state = "rojo=1";
  Baggage baggage;
  baggage.Set({.key = "k", .value = "v 1"});
  Context ctx = ContextWithBaggage(ContextWithSpanContext(Context(), span), baggage);
  propagator_->Inject(ctx, headers);
  // Compares the full list of values, since adding a second field instead of replacing the stale
  // one would pass a check of a single value.
  EXPECT_EQ(
      headers.Values("traceparent"),
      std::vector<std::string_view>{"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"});
  EXPECT_EQ(headers.Get("tracestate"), "rojo=1");
  EXPECT_EQ(headers.Get("baggage"), "k=v%201");
  // The names come in the order of the propagators in the composite.
  EXPECT_EQ(propagator_->Fields(),
            (std::vector<std::string>{"traceparent", "tracestate", "baggage"}));
}

}  // namespace
}  // namespace tools::tracing
