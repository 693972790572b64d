/*
 * Checks how resources and limits are built from variables, how spans are started, limited and
 * ended, and what Setup installs. Tests that depend on variables pass a FixedEnv in place of the
 * process environment, and those that count problems hold a ReportedErrors guard. The Tracing
 * fixture gives each test its own provider and recorder and leaves the process-wide ones alone.
 * The Setup test does replace the globals, so it ends with a second, plain Setup.
 */
#include "tools/tracing/tracing.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tools/tracing/ids.h"
#include "tools/tracing/tracing_testing.h"

namespace tools::tracing {
namespace {

using testing::FixedEnv;

std::string Text(const Resource& resource, std::string_view key) {
  const AttributeValue* value = resource.Get(key);
  return value ? AttributeText(*value) : "<none>";
}

TEST(ServiceResource, NamesTheServiceWhateverTheEnvironmentSays) {
  // Must exist before the call below, because problems are reported while the resource is being
  // built.
  testing::ReportedErrors reported;
  Resource resource = ServiceResource({
      .service_name = "discovery",
      .service_version = "1.11.3",
      .env = FixedEnv({{"OTEL_SERVICE_NAME", "other"},
                       {"OTEL_RESOURCE_ATTRIBUTES",
                        "service.name=third, service.version=0.1 ,deployment.environment=prod,"
                        "team=a%20b%2Cc"}}),
  });
  EXPECT_EQ(Text(resource, "service.name"), "discovery");
  EXPECT_EQ(Text(resource, "service.version"), "1.11.3");
  // The service sets no such key, so the value from the environment survives the merge.
  EXPECT_EQ(Text(resource, "deployment.environment"), "prod");
  // The list is split at commas before percent-decoding: "a%20b%2Cc" stays one item and its %2C
  // becomes a comma inside the value.
  EXPECT_EQ(Text(resource, "team"), "a b,c");
  EXPECT_EQ(Text(resource, "telemetry.sdk.language"), "cpp");
  EXPECT_EQ(resource.schema_url(), "https://opentelemetry.io/schemas/1.17.0");
  EXPECT_TRUE(reported.Texts().empty());
}

TEST(ServiceResource, UsesTheDefaultVersionAndSkipsAMalformedAttributeList) {
  testing::ReportedErrors reported;
  Resource resource = ServiceResource({
      .service_name = "discovery",
      .env = FixedEnv({{"OTEL_RESOURCE_ATTRIBUTES", "good=1,broken"}}),
  });
  EXPECT_EQ(Text(resource, "service.version"), "1.0.0");
  // One item without "=" discards the whole list, even the well-formed "good=1".
  EXPECT_EQ(Text(resource, "good"), "<none>");
  EXPECT_EQ(reported.Texts().size(), 1u);
}

TEST(ResourceFromEnvironment, LetsTheServiceNameVariableWinOverTheList) {
  Resource resource = ResourceFromEnvironment(
      FixedEnv({{"OTEL_SERVICE_NAME", "named"}, {"OTEL_RESOURCE_ATTRIBUTES", "service.name=x"}}));
  EXPECT_EQ(Text(resource, "service.name"), "named");
}

TEST(ResourceMerge, RefusesDifferentSchemaUrls) {
  Resource a({}, "https://example.test/1"), b({}, "https://example.test/2");
  EXPECT_FALSE(Resource::Merge(a, b).has_value());
  // A default Resource has no conflicting schema URL, so the merge succeeds and keeps the first
  // one.
  EXPECT_EQ(Resource::Merge(a, Resource())->schema_url(), "https://example.test/1");
}

TEST(SpanLimitsFromEnvironment, ReadsSpecificThenGeneralLimits) {
  testing::ReportedErrors reported;
  SpanLimits limits = SpanLimitsFromEnvironment(FixedEnv({
      {"OTEL_ATTRIBUTE_COUNT_LIMIT", "10"},
      {"OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "5"},
      {"OTEL_SPAN_EVENT_COUNT_LIMIT", "many"},
  }));
  // Both variables apply to span attributes, and the specific 5 beats the general 10.
  EXPECT_EQ(limits.attribute_count, 5);
  // No variable specific to event attributes is given, so the general 10 applies.
  EXPECT_EQ(limits.attributes_per_event, 10);
  // "many" is not a number: the default stays and the one report counted below is made.
  EXPECT_EQ(limits.event_count, 128);
  EXPECT_EQ(limits.attribute_value_length, -1);
  EXPECT_EQ(reported.Texts().size(), 1u);
}

class Tracing : public ::testing::Test {
 protected:
  // Adds the recorder to whatever options a test passes. Tests call GetTracer on the returned
  // temporary, so a tracer has to keep working after its provider object is gone.
  TracerProvider Provider(TracerProviderOptions options = {}) {
    options.processors.push_back(recorder_);
    return TracerProvider(std::move(options));
  }

  // Shared with the provider so a test can still read the ended spans later. GoogleTest builds a
  // new fixture for each test, so the list starts empty.
  std::shared_ptr<testing::RecordingProcessor> recorder_ =
      std::make_shared<testing::RecordingProcessor>();
};

TEST_F(Tracing, RootAndChildSpansShareTheTraceAndLinkTheirIds) {
  Tracer tracer = Provider().GetTracer("cmd");
  EXPECT_EQ(SpanContextFromContext(Context()).TraceIdHex(), std::string(32, '0'));

  StartedSpan run = tracer.Start(Context(), "Run");
  StartedSpan child = tracer.Start(run.context, "child");
  const SpanContext& root = run.span->span_context();
  EXPECT_TRUE(root.IsValid());
  EXPECT_TRUE(root.IsSampled());
  EXPECT_EQ(SpanContextFromContext(run.context), root);
  EXPECT_EQ(child.span->span_context().trace_id, root.trace_id);
  EXPECT_NE(child.span->span_context().span_id, root.span_id);
  EXPECT_EQ(child.span->Data().parent, root);
  // A root has no parent, which shows as an invalid span context and not as a missing field.
  EXPECT_FALSE(run.span->Data().parent.IsValid());

  StartedSpan other = tracer.Start(Context(), "Run");
  EXPECT_NE(other.span->span_context().trace_id, root.trace_id);
  // new_root makes Start ignore the span that run.context carries.
  StartedSpan detached = tracer.Start(run.context, "new", {.new_root = true});
  EXPECT_NE(detached.span->span_context().trace_id, root.trace_id);
}

TEST_F(Tracing, ARemoteParentGivesItsTraceAndState) {
  Tracer tracer = Provider().GetTracer("cmd");
  // The ids need only be nonzero to be valid; elements not listed are zero.
  SpanContext remote{.trace_id = {9, 9},
                     .span_id = {7},
                     .trace_flags = kSampledFlag,
                     .trace_state = "k=v",
                     .remote = true};
  StartedSpan span = tracer.Start(ContextWithSpanContext(Context(), remote), "s");
  EXPECT_EQ(span.span->span_context().trace_id, remote.trace_id);
  EXPECT_EQ(span.span->span_context().trace_state, "k=v");
  // The new span is made in this process, so only its parent keeps the remote mark.
  EXPECT_FALSE(span.span->span_context().remote);
  EXPECT_TRUE(span.span->Data().parent.remote);
}

TEST_F(Tracing, SampledOutSpansRecordNothingButStillHaveIds) {
  Tracer tracer = Provider({.sampler = AlwaysOffSampler()}).GetTracer("cmd");
  StartedSpan span = tracer.Start(Context(), "quiet");
  EXPECT_FALSE(span.span->IsRecording());
  // Ids are made even when the sampler says no, so there is still a valid context to pass on.
  EXPECT_TRUE(span.span->span_context().IsValid());
  EXPECT_FALSE(span.span->span_context().IsSampled());
  // Calls on a span that does not record must be harmless, and its End must not reach the
  // processor.
  span.span->SetAttribute("a", int64_t{1});
  span.span->End();
  EXPECT_TRUE(recorder_->Ended().empty());
}

TEST_F(Tracing, EndedSpansAreCompleteAndEndOnce) {
  // Small limits make each one bite: two attributes, text values of three characters, one event.
  Tracer tracer =
      Provider({.limits = {.attribute_count = 2, .attribute_value_length = 3, .event_count = 1}})
          .GetTracer("cmd");
  StartedSpan started =
      tracer.Start(Context(), "work", {.kind = SpanKind::kServer, .attributes = {{"a", "abcdef"}}});
  Span& span = *started.span;
  span.SetAttribute("b", true);
  span.SetAttribute("c", 1.5);  // over the count: dropped
  span.SetAttribute("a", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");  // replaced, cut
  span.RecordError(errors::New("boom"));
  span.AddEvent("second");  // over the count: dropped
  span.SetStatus(StatusCode::kError, "failed");
  span.SetStatus(StatusCode::kUnset);  // never clears an error
  span.SetName("renamed");
  span.End();
  // The second End must not deliver the span again, and the attribute set after it must be
  // ignored.
  span.End();
  span.SetAttribute("late", int64_t{1});

  std::vector<SpanData> ended = recorder_->Ended();
  ASSERT_EQ(ended.size(), 1u);
  const SpanData& data = ended[0];
  EXPECT_EQ(data.name, "renamed");
  EXPECT_EQ(data.kind, SpanKind::kServer);
  EXPECT_EQ(data.scope.name, "cmd");
  // The length limit counts characters, not bytes: four euro signs of three bytes each are cut to
  // three, nine bytes in all. Replacing "a" takes no new slot, so it works although "a" and "b"
  // already fill the limit.
  EXPECT_EQ(data.attributes,
            (Attributes{{"a", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"}, {"b", true}}));
  // Only "c" counts as dropped; the replaced "a" and the late attribute do not.
  EXPECT_EQ(data.dropped_attributes, 1u);
  ASSERT_EQ(data.events.size(), 1u);
  // RecordError stores an event, which uses up the single slot before "second" arrives.
  EXPECT_EQ(data.events[0].name, "exception");
  EXPECT_EQ(data.events[0].attributes, (Attributes{{"exception.message", "boo"}}));  // cut too
  EXPECT_EQ(data.dropped_events, 1u);
  EXPECT_EQ(data.status.code, StatusCode::kError);
  EXPECT_EQ(data.status.description, "failed");
  // Stops the test here if the end time is unset, since the next line dereferences it.
  ASSERT_TRUE(data.end_time);
  EXPECT_GE(*data.end_time, data.start_time);
  EXPECT_EQ(data.resource->Get("telemetry.sdk.language") != nullptr, true);
  EXPECT_TRUE(span.HasEnded());
}

TEST(Ids, AreNeverZeroAndDoNotRepeatAcrossThreads) {
  // One set per thread, so the inserts need no lock. The vector has its full size from the start,
  // so the references the threads hold stay valid.
  std::vector<std::set<TraceId>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& ids : per_thread) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 1000; ++i) ids.insert(NewTraceId());
    });
  }
  // The sets may be read only after every thread has finished writing.
  for (auto& t : threads) t.join();
  std::set<TraceId> all;
  for (const auto& ids : per_thread) all.insert(ids.begin(), ids.end());
  // Four threads with 1000 ids each give 4000 distinct ids only if none repeats within or between
  // threads.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(all.count(TraceId{}), 0u);
}

TEST(Setup, InstallsTheServiceProviderAndTheW3CPropagators) {
  tracing::Setup({.service_name = "discovery",
                  .service_version = "1.11.3",
                  .env = FixedEnv({{"OTEL_TRACES_SAMPLER", "always_on"}})});
  auto provider = GlobalTracerProvider();
  EXPECT_EQ(Text(provider->resource(), "service.name"), "discovery");
  // Shows that the variable reached the sampler through options.env.
  EXPECT_EQ(provider->sampler().Description(), "AlwaysOnSampler");
  // The order follows the composite: the two Trace Context fields, then Baggage.
  EXPECT_EQ(GlobalPropagator()->Fields(),
            (std::vector<std::string>{"traceparent", "tracestate", "baggage"}));

  StartedSpan run = GetTracer("cmd").Start(Context(), "Run");
  http::Headers headers;
  GlobalPropagator()->Inject(run.context, headers);
  EXPECT_EQ(headers.Get("traceparent"), FormatTraceParent(run.span->span_context()));
  // The globals outlive this test, so this replaces the provider built with "always_on" before
  // other tests run.
  tracing::Setup({.service_name = "discovery", .env = FixedEnv({})});
}

}  // namespace
}  // namespace tools::tracing
