// Spans: one timed unit of work in a trace, with its name, kind, attributes, events and status.
//
// Spans are made by a Tracer (tracer.h). A span is shared by the context that carries it and by
// the code that opened it, and may be used from several threads. A span that is not recording
// (sampled out, or standing for a remote parent) carries only its SpanContext and ignores every
// change.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/context/context.h"
#include "tools/errors/errors.h"
#include "tools/tracing/attributes.h"
#include "tools/tracing/resource.h"
#include "tools/tracing/span_context.h"

namespace tools::tracing {

using SystemTime = std::chrono::system_clock::time_point;

enum class SpanKind { kInternal, kServer, kClient, kProducer, kConsumer };

// Ordered so that a later status replaces an earlier one only when it ranks at least as high:
// Ok is final, and Unset never clears an Error.
enum class StatusCode { kUnset = 0, kError = 1, kOk = 2 };

struct SpanStatus {
  StatusCode code = StatusCode::kUnset;
  std::string description;  // only for kError
};

struct SpanEvent {
  std::string name;
  SystemTime time;
  Attributes attributes;
  size_t dropped_attributes = 0;
};

// Bounds on what one span keeps; a negative bound means none.
struct SpanLimits {
  int attribute_count = 128;
  int attribute_value_length = -1;  // in characters, for string values
  int event_count = 128;
  int attributes_per_event = 128;
};

struct InstrumentationScope {
  std::string name;
  std::string version;
};

// Everything a span recorded, as a value: what processors receive when the span ends.
struct SpanData {
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  SpanContext span_context;
  SpanContext parent;  // invalid for a root span
  SystemTime start_time;
  std::optional<SystemTime> end_time;
  Attributes attributes;
  size_t dropped_attributes = 0;
  std::vector<SpanEvent> events;
  size_t dropped_events = 0;
  SpanStatus status;
  InstrumentationScope scope;
  std::shared_ptr<const Resource> resource;
};

// Sees every recording span when it ends. Must be safe for concurrent calls.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(const SpanData& span) = 0;
};

// What all spans of one provider share.
struct SpanPipeline {
  std::shared_ptr<const Resource> resource;
  SpanLimits limits;
  std::vector<std::shared_ptr<SpanProcessor>> processors;
};

class Span {
 public:
  // A span that records nothing and only carries `span_context`.
  static std::shared_ptr<Span> NonRecording(SpanContext span_context);

  // A recording span; Tracer::Start is the way to make one.
  Span(std::shared_ptr<const SpanPipeline> pipeline, InstrumentationScope scope, std::string name,
       SpanKind kind, SpanContext span_context, SpanContext parent, SystemTime start_time,
       Attributes attributes);

  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const SpanContext& span_context() const { return span_context_; }
  bool IsRecording() const { return pipeline_ != nullptr; }

  void SetName(std::string name);
  void SetAttribute(std::string key, AttributeValue value);
  void AddEvent(std::string name, Attributes attributes = {},
                std::optional<SystemTime> time = std::nullopt);
  // Adds an "exception" event that holds the error's text.
  void RecordError(const Error& error);
  void SetStatus(StatusCode code, std::string description = {});
  // Ends the span and hands it to the processors; later calls do nothing.
  void End(std::optional<SystemTime> end_time = std::nullopt);
  bool HasEnded() const;

  // A copy of what the span holds now.
  SpanData Data() const;

 private:
  explicit Span(SpanContext span_context) : span_context_(std::move(span_context)) {}
  void SetAttributeLocked(std::string key, AttributeValue value);

  const SpanContext span_context_;
  const std::shared_ptr<const SpanPipeline> pipeline_;  // null: not recording

  mutable std::mutex mu_;
  // Only a recording span has data: most spans only carry their context (one for every request
  // that no sampler picked), and that is all they cost.
  std::unique_ptr<SpanData> data_;
};

// A child of `parent` whose current span is `span`.
Context ContextWithSpan(const Context& parent, std::shared_ptr<Span> span);
// The current span of the context, or null when it has none.
std::shared_ptr<Span> SpanFromContext(const Context& ctx);

// Attribute and event names that spans use.
inline constexpr std::string_view kExceptionEvent = "exception";
inline constexpr std::string_view kExceptionMessage = "exception.message";

}  // namespace tools::tracing
