/*
 * Checks which sampler the environment selects and how the ratio and parent-based samplers decide.
 * The environment cases compare Description() texts, so the settings inside a sampler are checked
 * along with its kind. The decision tests build trace ids with chosen low bytes and pass them
 * through ShouldSample, mostly by way of Decide, which keeps only the decision.
 */
#include "tools/tracing/sampler.h"

#include <gtest/gtest.h>

#include "tools/tracing/tracing_testing.h"

namespace tools::tracing {
namespace {

using testing::FixedEnv;

const std::string kDefault =
    "ParentBased{root:AlwaysOnSampler,remoteParentSampled:AlwaysOnSampler,"
    "remoteParentNotSampled:AlwaysOffSampler,localParentSampled:AlwaysOnSampler,"
    "localParentNotSampled:AlwaysOffSampler}";

// Replaces the first "AlwaysOnSampler" (15 characters) in kDefault, which is the root entry
// because root comes first; the same name under the parent entries stays. Putting another entry
// ahead of root would make this change the wrong one.
std::string ParentBasedOver(std::string_view root) {
  std::string description = kDefault;
  description.replace(description.find("AlwaysOnSampler"), 15, root);
  return description;
}

TEST(SamplerFromEnvironment, ChoosesTheNamedSamplerOrTheDefault) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string description;
    bool reported;
  };
  // A missing ratio gives 1 without a report, while 1.5, -0.1 and "half" also give 1 but are
  // reported: an out-of-range ratio is rejected, not clamped, or -0.1 would have become 0.
  const Case cases[] = {
      {{}, kDefault, false},
      {{{"OTEL_TRACES_SAMPLER", ""}}, kDefault, false},
      {{{"OTEL_TRACES_SAMPLER", "always_on"}}, "AlwaysOnSampler", false},
      {{{"OTEL_TRACES_SAMPLER", " ALWAYS_OFF "}}, "AlwaysOffSampler", false},
      {{{"OTEL_TRACES_SAMPLER", "traceidratio"}}, "TraceIdRatioBased{1}", false},
      {{{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "0.25"}},
       "TraceIdRatioBased{0.25}",
       false},
      {{{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "1.5"}},
       "TraceIdRatioBased{1}",
       true},
      {{{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "-0.1"}},
       "TraceIdRatioBased{1}",
       true},
      {{{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "half"}},
       "TraceIdRatioBased{1}",
       true},
      {{{"OTEL_TRACES_SAMPLER", "parentbased_always_on"}}, kDefault, false},
      {{{"OTEL_TRACES_SAMPLER", "parentbased_always_off"}},
       ParentBasedOver("AlwaysOffSampler"),
       false},
      {{{"OTEL_TRACES_SAMPLER", "parentbased_traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "0.5"}},
       ParentBasedOver("TraceIdRatioBased{0.5}"),
       false},
      {{{"OTEL_TRACES_SAMPLER", "jaeger_remote"}}, kDefault, true},
      {{{"OTEL_TRACES_SAMPLER", "sometimes"}}, kDefault, true},
  };
  for (const auto& c : cases) {
    // Must exist before the sampler is built, since errors are reported during that call. A new
    // one for each case keeps the counts apart.
    testing::ReportedErrors reported;
    auto sampler = SamplerFromEnvironment(FixedEnv(c.env));
    EXPECT_EQ(sampler->Description(), c.description);
    EXPECT_EQ(reported.Texts().size(), c.reported ? 1u : 0u) << c.description;
  }
}

// Writes `low` big-endian into bytes 8 to 15, last byte first, so 0x8000000000000000 gives id[8] =
// 0x80 and zeros after it. Byte 0 is set to 1 so that the id is not all zeros even when `low` is
// 0.
TraceId IdEndingWith(uint64_t low) {
  TraceId id{};
  id[0] = 1;
  for (int i = 15; i >= 8; --i, low >>= 8) id[i] = static_cast<uint8_t>(low);
  return id;
}

SamplingDecision Decide(const Sampler& sampler, const SpanContext& parent, const TraceId& id) {
  Attributes none;
  return sampler
      .ShouldSample({.parent = parent,
                     .trace_id = id,
                     .name = "x",
                     .kind = SpanKind::kInternal,
                     .attributes = none})
      .decision;
}

// Half of the 64-bit space ends at 0x8000000000000000: the value just below it is sampled and the
// value itself is dropped, so the bound is exclusive. As byte 0 is 1 in each id here, only the
// last eight bytes can make that difference.
TEST(TraceIdRatioBased, SamplesTheIdsBelowTheRatioOfTheIdSpace) {
  auto half = TraceIdRatioBasedSampler(0.5);
  SpanContext root;
  EXPECT_EQ(Decide(*half, root, IdEndingWith(0)), SamplingDecision::kRecordAndSample);
  EXPECT_EQ(Decide(*half, root, IdEndingWith(0x7FFFFFFFFFFFFFFF)),
            SamplingDecision::kRecordAndSample);
  EXPECT_EQ(Decide(*half, root, IdEndingWith(0x8000000000000000)), SamplingDecision::kDrop);
  // The extremes: ratio 0 drops even the lowest id, and ratio 1 samples even the highest, which an
  // exclusive 64-bit bound alone would miss.
  EXPECT_EQ(Decide(*TraceIdRatioBasedSampler(0), root, IdEndingWith(0)), SamplingDecision::kDrop);
  EXPECT_EQ(Decide(*TraceIdRatioBasedSampler(1), root, IdEndingWith(~uint64_t{0})),
            SamplingDecision::kRecordAndSample);
}

TEST(ParentBased, FollowsTheParentAndKeepsItsTraceState) {
  // The root sampler is always off, so a sampled result below can come only from the parent's
  // flag. The parent needs a nonzero trace id and span id, or it would count as no parent.
  auto sampler = ParentBasedSampler(AlwaysOffSampler());
  SpanContext parent{.trace_id = IdEndingWith(1), .span_id = {1}, .trace_state = "k=v"};
  Attributes none;
  for (bool remote : {false, true}) {
    parent.remote = remote;
    parent.trace_flags = kSampledFlag;
    SamplingResult result = sampler->ShouldSample({.parent = parent,
                                                   .trace_id = parent.trace_id,
                                                   .name = "x",
                                                   .kind = SpanKind::kServer,
                                                   .attributes = none});
    EXPECT_EQ(result.decision, SamplingDecision::kRecordAndSample);
    EXPECT_EQ(result.trace_state, "k=v");
    parent.trace_flags = 0;
    EXPECT_EQ(Decide(*sampler, parent, parent.trace_id), SamplingDecision::kDrop);
  }
  // An empty SpanContext is invalid, so the root sampler decides: off for this sampler, on for the
  // default one.
  EXPECT_EQ(Decide(*sampler, SpanContext{}, IdEndingWith(1)), SamplingDecision::kDrop);
  EXPECT_EQ(Decide(*DefaultSampler(), SpanContext{}, IdEndingWith(1)),
            SamplingDecision::kRecordAndSample);
}

}  // namespace
}  // namespace tools::tracing
