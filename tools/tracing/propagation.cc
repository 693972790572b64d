/*
 * Turns trace identity and baggage into text headers and back. Incoming header fields are gathered
 * through a reader, joined where they form one list, checked strictly and stored in a new context;
 * outgoing ones are formatted from the context and set through a writer. A composite chains
 * propagators, and the process-wide slot hands out a default composite until another is set. The
 * HTTP overloads only wrap the headers in an adapter and forward to the virtual methods. Bad input
 * is never an error here: the context passes through unchanged, or just the tracestate is lost.
 */
#include "tools/tracing/propagation.h"

#include <algorithm>

#include "tools/tracing/baggage.h"
#include "tools/tracing/process_wide.h"
#include "tools/tracing/text.h"

namespace tools::tracing {
namespace {

// The sum is 3 + 32 + 1 + 16 + 1 + 2 = 55, which puts the dashes at offsets 2, 35 and 52.
constexpr size_t kTraceParentSize = 55;  // "00-" 32 "-" 16 "-" 2
constexpr size_t kMaxTraceStateMembers = 32;

int LowerHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads 2*N lower-case hexadecimal digits into `out`.
template <size_t N>
bool ParseHex(std::string_view text, std::array<uint8_t, N>& out) {
  // The exact length check keeps the indexing below in range. On a bad digit `out` may already be
  // partly written, so callers must discard it when this returns false.
  if (text.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = LowerHexDigit(text[2 * i]);
    int lo = LowerHexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Two digits make one byte, high half first: "af" gives 10 << 4 | 15 = 175.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool IsLcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsKeyChar(char c) {
  return IsLcAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '*' || c == '/';
}

// `first` checks the first character; the rest are key characters; 1..max_size characters.
bool IsKeyPart(std::string_view s, size_t max_size, bool (*first)(char)) {
  return !s.empty() && s.size() <= max_size && first(s[0]) &&
         std::all_of(s.begin() + 1, s.end(), IsKeyChar);
}

// Without '@' a key has up to 256 characters and starts with a letter. With '@' the limits 241 + 1
// + 14 add up to the same 256, and the part before it may start with a digit. A second '@' falls
// into the last part and fails there, since it is not a key character.
bool IsTraceStateKey(std::string_view key) {
  size_t at = key.find('@');
  if (at == std::string_view::npos) return IsKeyPart(key, 256, IsLcAlpha);
  return IsKeyPart(key.substr(0, at), 241, [](char c) { return IsLcAlpha(c) || IsDigit(c); }) &&
         IsKeyPart(key.substr(at + 1), 14, IsLcAlpha);
}

// 1..256 printable characters other than ',' and '='; the member is trimmed already, so a
// space can only stand inside.
bool IsTraceStateValue(std::string_view value) {
  if (value.empty() || value.size() > 256) return false;
  // Bytes from 0x80 up fail whether char is signed or not: as negative numbers they are below
  // 0x20, as positive ones above 0x7E.
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7E && c != ',' && c != '='; });
}

// Joins repeated header fields into one list in field order. Empty values at the front add no
// comma, but one after a non-empty value leaves an empty member behind.
std::string Join(const std::vector<std::string_view>& values) {
  std::string joined;
  for (std::string_view value : values) {
    if (!joined.empty()) joined += ',';
    joined += value;
  }
  return joined;
}

// The using declarations keep the http::Headers overloads of the base visible, which the overrides
// would otherwise hide. The tracestate is looked at only once a valid traceparent is found, since
// it means nothing without its parent.
class TraceContext final : public TextMapPropagator {
 public:
  using TextMapPropagator::Extract;
  using TextMapPropagator::Inject;

  Context Extract(const Context& ctx, const TextMapReader& carrier) const override {
    // A repeated traceparent cannot name one parent.
    std::vector<std::string_view> parents = carrier.Values(kTraceParentHeader);
    if (parents.size() != 1) return ctx;
    auto parent = ParseTraceParent(parents[0]);
    if (!parent) return ctx;
    // A tracestate split over several fields is one list; a malformed one is dropped.
    std::vector<std::string_view> states = carrier.Values(kTraceStateHeader);
    if (!states.empty()) {
      // A malformed list costs only the state; the parent that was just parsed is still used.
      parent->trace_state = NormalizeTraceState(Join(states)).value_or("");
    }
    return ContextWithSpanContext(ctx, std::move(*parent));
  }

  void Inject(const Context& ctx, TextMapWriter& carrier) const override {
    SpanContext span_context = SpanContextFromContext(ctx);
    if (!span_context.IsValid()) return;
    carrier.Set(kTraceParentHeader, FormatTraceParent(span_context));
    if (!span_context.trace_state.empty()) {
      carrier.Set(kTraceStateHeader, span_context.trace_state);
    }
  }

  std::vector<std::string> Fields() const override {
    return {std::string(kTraceParentHeader), std::string(kTraceStateHeader)};
  }
};

class BaggageHeader final : public TextMapPropagator {
 public:
  using TextMapPropagator::Extract;
  using TextMapPropagator::Inject;

  Context Extract(const Context& ctx, const TextMapReader& carrier) const override {
    std::vector<std::string_view> values = carrier.Values(kBaggageHeader);
    if (values.empty()) return ctx;
    auto baggage = ParseBaggage(Join(values));
    // Returning `ctx` here keeps baggage it already holds, rather than replacing it with an empty
    // set.
    if (!baggage || baggage->empty()) return ctx;
    return ContextWithBaggage(ctx, std::move(*baggage));
  }

  void Inject(const Context& ctx, TextMapWriter& carrier) const override {
    Baggage baggage = BaggageFromContext(ctx);
    if (baggage.empty()) return;
    std::string text = FormatBaggage(baggage);
    // The text can be empty although the baggage is not, because FormatBaggage drops members that
    // exceed the size limit.
    if (!text.empty()) carrier.Set(kBaggageHeader, std::move(text));
  }

  std::vector<std::string> Fields() const override { return {std::string(kBaggageHeader)}; }
};

// Extraction threads one context through the chain, while injection gives each propagator the same
// context. If two of them write the same field, the later one wins, because a writer replaces the
// field. The pointers are called unchecked and must not be null.
class Composite final : public TextMapPropagator {
 public:
  using TextMapPropagator::Extract;
  using TextMapPropagator::Inject;

  explicit Composite(std::vector<std::shared_ptr<const TextMapPropagator>> propagators)
      : propagators_(std::move(propagators)) {}

  Context Extract(const Context& ctx, const TextMapReader& carrier) const override {
    Context result = ctx;
    for (const auto& propagator : propagators_) result = propagator->Extract(result, carrier);
    return result;
  }

  void Inject(const Context& ctx, TextMapWriter& carrier) const override {
    for (const auto& propagator : propagators_) propagator->Inject(ctx, carrier);
  }

  std::vector<std::string> Fields() const override {
    std::vector<std::string> fields;
    for (const auto& propagator : propagators_) {
      for (auto& field : propagator->Fields()) fields.push_back(std::move(field));
    }
    return fields;
  }

 private:
  std::vector<std::shared_ptr<const TextMapPropagator>> propagators_;
};

// Borrows the headers, so they must outlive the reader and the views it returns.
class HeadersReader final : public TextMapReader {
 public:
  explicit HeadersReader(const http::Headers& headers) : headers_(headers) {}
  std::vector<std::string_view> Values(std::string_view key) const override {
    return headers_.Values(key);
  }

 private:
  const http::Headers& headers_;
};

class HeadersWriter final : public TextMapWriter {
 public:
  explicit HeadersWriter(http::Headers& headers) : headers_(headers) {}
  void Set(std::string_view key, std::string value) override {
    headers_.Set(std::string(key), std::move(value));
  }

 private:
  http::Headers& headers_;
};

// The function-local static is built on the first call, safely across threads, so it does not
// depend on the initialization order of other globals.
ProcessWide<std::shared_ptr<const TextMapPropagator>>& GlobalPropagatorSlot() {
  static auto* global = new ProcessWide<std::shared_ptr<const TextMapPropagator>>();
  return *global;
}

}  // namespace

Context TextMapPropagator::Extract(const Context& ctx, const http::Headers& headers) const {
  return Extract(ctx, HeadersReader(headers));
}

void TextMapPropagator::Inject(const Context& ctx, http::Headers& headers) const {
  // Inject takes a non-const reference, so the writer has to be a named object; the reader above
  // can be a temporary.
  HeadersWriter writer(headers);
  Inject(ctx, writer);
}

std::shared_ptr<const TextMapPropagator> TraceContextPropagator() {
  static const auto propagator = std::make_shared<const TraceContext>();
  return propagator;
}

std::shared_ptr<const TextMapPropagator> BaggagePropagator() {
  static const auto propagator = std::make_shared<const BaggageHeader>();
  return propagator;
}

std::shared_ptr<const TextMapPropagator> CompositePropagator(
    std::vector<std::shared_ptr<const TextMapPropagator>> propagators) {
  return std::make_shared<const Composite>(std::move(propagators));
}

std::shared_ptr<const TextMapPropagator> GlobalPropagator() {
  // The default is built while the slot's lock is held, so this lambda must not call
  // GlobalPropagator or SetGlobalPropagator: the mutex is not recursive.
  return GlobalPropagatorSlot().Get([] {
    return CompositePropagator({TraceContextPropagator(), BaggagePropagator()});
  });
}

// Setting null brings the default back, since the next Get finds no value and builds it again.
// Callers still holding the old propagator keep it alive.
void SetGlobalPropagator(std::shared_ptr<const TextMapPropagator> propagator) {
  GlobalPropagatorSlot().Set(std::move(propagator));
}

std::optional<SpanContext> ParseTraceParent(std::string_view value) {
  // Every fixed offset used below lies within these 55 characters, so this check has to come
  // first.
  if (value.size() < kTraceParentSize) return std::nullopt;
  uint8_t version;
  {
    std::array<uint8_t, 1> bytes;
    if (!ParseHex(value.substr(0, 2), bytes)) return std::nullopt;
    version = bytes[0];
  }
  if (version == 0xff) return std::nullopt;
  // Version 00 is exactly four fields; a later version may add fields after a '-'.
  if (version == 0 ? value.size() != kTraceParentSize
                   : value.size() > kTraceParentSize && value[kTraceParentSize] != '-') {
    return std::nullopt;
  }
  if (value[2] != '-' || value[35] != '-' || value[52] != '-') return std::nullopt;
  SpanContext span_context;
  std::array<uint8_t, 1> flags;
  if (!ParseHex(value.substr(3, 32), span_context.trace_id) ||
      !ParseHex(value.substr(36, 16), span_context.span_id) ||
      !ParseHex(value.substr(53, 2), flags)) {
    return std::nullopt;
  }
  if (!span_context.IsValid()) return std::nullopt;
  // Other flag bits are not passed on: "09" becomes 01 and "fe" becomes 00.
  span_context.trace_flags = flags[0] & kSampledFlag;
  span_context.remote = true;
  return span_context;
}

// The version written is 00 even when the parent was parsed from a later one.
std::string FormatTraceParent(const SpanContext& span_context) {
  std::string out = "00-";
  out += span_context.TraceIdHex();
  out += '-';
  out += span_context.SpanIdHex();
  out += span_context.IsSampled() ? "-01" : "-00";
  return out;
}

std::optional<std::string> NormalizeTraceState(std::string_view value) {
  std::vector<std::string_view> keys;
  std::string normal;
  size_t start = 0;
  // `start` may equal the size, which reads the empty member after a trailing comma; the last step
  // moves it past the size and ends the loop. For "a=1,b=2" it goes 0, 4, 8.
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view member = TrimOws(value.substr(start, end - start));
    start = end + 1;
    if (member.empty()) continue;
    // Splitting at the first '=' leaves any further one in the value, which then fails its check,
    // as in "k=v=w".
    size_t eq = member.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = member.substr(0, eq);
    if (!IsTraceStateKey(key) || !IsTraceStateValue(member.substr(eq + 1))) return std::nullopt;
    // A linear search is enough, because the list never grows beyond 33 keys. They are views into
    // `value`.
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return std::nullopt;
    keys.push_back(key);
    if (keys.size() > kMaxTraceStateMembers) return std::nullopt;
    if (!normal.empty()) normal += ',';
    normal += member;
  }
  return normal;
}

}  // namespace tools::tracing
