/*
 * Records what happens to a span until it ends, then hands a copy to the processors. A null
 * pipeline marks a span that does not record; it has no data, so the methods test IsRecording()
 * before they touch any. In a recording span mu_ guards the data, and once end_time is set the
 * changing methods leave it as it is. Limits from the shared pipeline cut long strings and turn
 * surplus attributes and events into drop counts.
 */
#include "tools/tracing/span.h"

namespace tools::tracing {
namespace {

// Cuts a text to `limit` UTF-8 characters (a negative limit keeps it whole).
void Truncate(AttributeValue& value, int limit) {
  auto* text = std::get_if<std::string>(&value);
  // A character takes at least one byte, so a text with no more bytes than the limit needs no
  // counting.
  if (text == nullptr || limit < 0 || text->size() <= static_cast<size_t>(limit)) return;
  size_t chars = 0;
  for (size_t i = 0; i < text->size(); ++i) {
    // Every byte that does not continue a multi-byte sequence starts a character.
    if ((static_cast<unsigned char>((*text)[i]) & 0xC0) != 0x80) {
      // Tested before counting, so the cut falls where the first surplus character starts and
      // never splits a sequence: "aéb" with limit 2 is cut at byte 3, leaving "aé".
      if (chars == static_cast<size_t>(limit)) {
        text->resize(i);
        return;
      }
      ++chars;
    }
  }
}

// `count` is the size before the addition: with limit 128 a list of 127 may grow and one of 128
// may not.
bool Within(size_t count, int limit) { return limit < 0 || count < static_cast<size_t>(limit); }

}  // namespace

std::shared_ptr<Span> Span::NonRecording(SpanContext span_context) {
  // Plain `new`, because std::make_shared cannot reach the private constructor.
  return std::shared_ptr<Span>(new Span(std::move(span_context)));
}

Span::Span(std::shared_ptr<const SpanPipeline> pipeline, InstrumentationScope scope,
           std::string name, SpanKind kind, SpanContext span_context, SpanContext parent,
           SystemTime start_time, Attributes attributes)
    : span_context_(span_context),
      pipeline_(std::move(pipeline)),
      data_(std::make_unique<SpanData>()) {
  data_->name = std::move(name);
  data_->kind = kind;
  data_->span_context = std::move(span_context);
  data_->parent = std::move(parent);
  data_->start_time = start_time;
  data_->scope = std::move(scope);
  if (pipeline_) data_->resource = pipeline_->resource;
  // Initial attributes obey the same limits as later ones. No lock is needed while no other thread
  // can see the span.
  for (auto& [key, value] : attributes) SetAttributeLocked(std::move(key), std::move(value));
}

// Callers hold mu_, apart from the constructor. Replacing a known key works even at the limit, as
// the list does not grow; a new key is then only counted as dropped.
void Span::SetAttributeLocked(std::string key, AttributeValue value) {
  const SpanLimits& limits = pipeline_->limits;
  Truncate(value, limits.attribute_value_length);
  if (AttributeValue* existing = FindAttribute(data_->attributes, key)) {
    *existing = std::move(value);
  } else if (Within(data_->attributes.size(), limits.attribute_count)) {
    data_->attributes.push_back({std::move(key), std::move(value)});
  } else {
    ++data_->dropped_attributes;
  }
}

void Span::SetName(std::string name) {
  if (!IsRecording()) return;
  std::lock_guard lock(mu_);
  if (!data_->end_time) data_->name = std::move(name);
}

void Span::SetAttribute(std::string key, AttributeValue value) {
  if (!IsRecording()) return;
  std::lock_guard lock(mu_);
  if (!data_->end_time) SetAttributeLocked(std::move(key), std::move(value));
}

void Span::AddEvent(std::string name, Attributes attributes, std::optional<SystemTime> time) {
  if (!IsRecording()) return;
  const SpanLimits& limits = pipeline_->limits;
  // The event is built before locking, which is possible because pipeline_ never changes after
  // construction. An event that finds the span ended is discarded without being counted.
  SpanEvent event{.name = std::move(name), .time = time.value_or(std::chrono::system_clock::now())};
  for (auto& [key, value] : attributes) {
    Truncate(value, limits.attribute_value_length);
    if (FindAttribute(event.attributes, key) ||
        Within(event.attributes.size(), limits.attributes_per_event)) {
      tracing::SetAttribute(event.attributes, std::move(key), std::move(value));
    } else {
      ++event.dropped_attributes;
    }
  }
  std::lock_guard lock(mu_);
  if (data_->end_time) return;
  if (Within(data_->events.size(), limits.event_count)) {
    data_->events.push_back(std::move(event));
  } else {
    ++data_->dropped_events;
  }
}

void Span::RecordError(const Error& error) {
  AddEvent(std::string(kExceptionEvent), {{std::string(kExceptionMessage), error.Text()}});
}

void Span::SetStatus(StatusCode code, std::string description) {
  if (!IsRecording()) return;
  std::lock_guard lock(mu_);
  // An equal code passes, so a second kError replaces the description; kOk after kError clears it,
  // and kError after kOk is ignored.
  if (data_->end_time || code < data_->status.code) return;
  data_->status.code = code;
  data_->status.description = code == StatusCode::kError ? std::move(description) : std::string();
}

void Span::End(std::optional<SystemTime> end_time) {
  if (!IsRecording()) return;
  SpanData ended;
  {
    std::lock_guard lock(mu_);
    if (data_->end_time) return;
    data_->end_time = end_time.value_or(std::chrono::system_clock::now());
    if (pipeline_->processors.empty()) return;
    // Copied, not moved, because Data() still reads the span after its end.
    ended = *data_;
  }
  // Runs without the lock, so a processor may call the span's own methods without deadlock. The
  // end_time check above lets only the first End get here.
  for (const auto& processor : pipeline_->processors) processor->OnEnd(ended);
}

bool Span::HasEnded() const {
  if (!IsRecording()) return false;
  std::lock_guard lock(mu_);
  return data_->end_time.has_value();
}

SpanData Span::Data() const {
  if (!IsRecording()) return SpanData{.span_context = span_context_};
  std::lock_guard lock(mu_);
  return *data_;
}

Context ContextWithSpan(const Context& parent, std::shared_ptr<Span> span) {
  return context::WithValue(parent, std::string(kSpanContextKey), std::move(span));
}

std::shared_ptr<Span> SpanFromContext(const Context& ctx) {
  if (const auto* span = ctx.ValueAs<std::shared_ptr<Span>>(kSpanContextKey)) return *span;
  return nullptr;
}

}  // namespace tools::tracing
