// The etcd client over the v3 JSON gateway. The gateway takes the gRPC messages as JSON with the
// protocol's own field names: bytes fields travel as base64, 64-bit integers as strings, and
// fields at their zero value are left out of answers. Unary calls answer one object; streaming
// ones (watch, lease keep-alive) a chunked body of one {"result":…} or {"error":…} object a line.
#include "tools/etcd/etcd.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "tools/remote/transport.h"
#include "tools/text/text.h"

namespace tools::etcd {
namespace {

using nlohmann::json;

// A watch answer line longer than this ends the watch: no member sends one that long.
constexpr size_t kMaxWatchLine = 64 << 20;
// A digit's position is its 6-bit value; Base64 indexes this table and FromBase64 inverts it, so
// the two cannot disagree.
constexpr std::string_view kBase64Digits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four digits, and one or two bytes left over are filled up with '='. The
// single byte "a" (0x61) gives the 6-bit values 24 and 16, hence "YQ==".
std::string Base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts through uint8_t matter: a byte from 0x80 up may be a negative char, and its sign
    // bits would spill over the other bytes of the group.
    const uint32_t group = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                           uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kBase64Digits[(group >> shift) & 63]);
  }
  if (const size_t left = bytes.size() - i; left > 0) {
    uint32_t group = uint32_t(uint8_t(bytes[i])) << 16;
    if (left == 2) group |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out.push_back(kBase64Digits[(group >> 18) & 63]);
    out.push_back(kBase64Digits[(group >> 12) & 63]);
    out.push_back(left == 2 ? kBase64Digits[(group >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Padding is optional, and a character outside the alphabet gives nullopt. For "YQ" the values 24
// and 16 make 12 bits; the top 8 are 0x61, "a", and the 4 bits left over are dropped.
std::optional<std::string> FromBase64(std::string_view text) {
  static const std::array<int8_t, 256> kValues = [] {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    for (size_t i = 0; i < kBase64Digits.size(); ++i) values[uint8_t(kBase64Digits[i])] = int8_t(i);
    return values;
  }();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int8_t value = kValues[uint8_t(c)];
    if (value < 0) return std::nullopt;
    // Old bits fall off the top of the 32-bit word harmlessly: at most 12 of the low bits are
    // still unread at this point.
    bits = bits << 6 | uint32_t(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(char((bits >> count) & 0xff));
    }
  }
  return out;
}

// A 64-bit integer field: a string in the gateway's answers, a number in some; 0 when absent.
int64_t Int(const json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (!it->is_string()) return 0;
  const auto& text = it->get_ref<const std::string&>();
  int64_t value = 0;
  // Text that does not begin with a number, or whose number does not fit 64 bits, leaves the value
  // at 0.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// An absent field, one that is no string and one that is not valid base64 all read as empty, so a
// caller cannot tell them apart.
std::string Bytes(const json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return FromBase64(it->get_ref<const std::string&>()).value_or(std::string());
}

bool Flag(const json& object, std::string_view name) {
  auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Gives a shared empty object when the member is absent or no object, so lookups can be chained
// without checks. Otherwise the result refers into `object`, which has to outlive it.
const json& Member(const json& object, std::string_view name) {
  static const json kEmpty = json::object();
  auto it = object.find(name);
  return it != object.end() && it->is_object() ? *it : kEmpty;
}

KeyValue KeyValueOf(const json& object) {
  return {.key = Bytes(object, "key"),
          .value = Bytes(object, "value"),
          .create_revision = Int(object, "create_revision"),
          .mod_revision = Int(object, "mod_revision"),
          .version = Int(object, "version"),
          .lease = Int(object, "lease")};
}

std::vector<KeyValue> KeyValuesOf(const json& object) {
  std::vector<KeyValue> kvs;
  auto it = object.find("kvs");
  if (it == object.end() || !it->is_array()) return kvs;
  kvs.reserve(it->size());
  for (const json& kv : *it) kvs.push_back(KeyValueOf(kv));
  return kvs;
}

Revision HeaderRevision(const json& answer) { return Int(Member(answer, "header"), "revision"); }

// The error that an answer carries, if any: a unary call's {"error": "...", "code": N} or a
// stream's {"error": {"grpc_code": N, "message": "..."}}; for an answer that is no JSON at all,
// its text.
std::optional<Error> ErrorOfAnswer(unsigned http_status, const json& answer,
                                   std::string_view text) {
  // The callers parse without exceptions, so text that is not JSON arrives here as a discarded
  // value. At most 200 bytes of it go into the message.
  if (answer.is_discarded() || !answer.is_object()) {
    return errors::Make<StatusError>(0, http_status,
                                     fmt::format("HTTP {}: {}", http_status, text.substr(0, 200)));
  }
  auto it = answer.find("error");
  if (it == answer.end()) {
    if (http_status == 200) return std::nullopt;
    return errors::Make<StatusError>(0, http_status, fmt::format("HTTP {}", http_status));
  }
  // In the unary form "error" is a string and the code sits beside it, so the fields are read from
  // the answer itself. {"error": "x", "code": 5} gives code 5, and the message falls back to "x".
  const json& error = it->is_object() ? *it : answer;
  int code = static_cast<int>(Int(error, error.contains("grpc_code") ? "grpc_code" : "code"));
  std::string message = error.value("message", std::string());
  if (message.empty() && it->is_string()) message = it->get<std::string>();
  return errors::Make<StatusError>(code, http_status, std::move(message));
}

// An answer that says this member cannot serve now, where another may: no leader, leader
// changed, its own time-out, its gateway's lost connection to it.
bool Refused(const Error& error) {
  // The search goes through wrapping layers. Transport failures carry no StatusError and give
  // false here; Call and Watch deal with those separately.
  const auto* status = errors::As<StatusError>(error);
  if (status == nullptr) return false;
  return status->http_status == 503 || status->http_status == 504 ||
         status->code == kCodeUnavailable || status->code == 4 /* deadline exceeded */;
}

// Every member failed to serve a call: the last one's reason is the cause.
class UnavailableError final : public ErrorDetail {
 public:
  // A kind of its own so that Unavailable can find it beneath the wrapping that Failed adds.
  explicit UnavailableError(const Error& last)
      : ErrorDetail("no etcd member available", std::make_unique<const Error>(last)) {}
};

Error Failed(const Error& cause, std::string_view method) {
  return errors::Wrap(cause, fmt::format("tools etcd Client {} failed", method));
}

std::string_view TargetName(Compare::Target target) {
  switch (target) {
    case Compare::Target::kVersion:
      return "VERSION";
    case Compare::Target::kCreateRevision:
      return "CREATE";
    case Compare::Target::kModRevision:
      return "MOD";
    case Compare::Target::kValue:
      return "VALUE";
    case Compare::Target::kLease:
      return "LEASE";
  }
  return "MOD";
}

std::string_view OpName(Compare::Op op) {
  switch (op) {
    case Compare::Op::kEqual:
      return "EQUAL";
    case Compare::Op::kGreater:
      return "GREATER";
    case Compare::Op::kLess:
      return "LESS";
    case Compare::Op::kNotEqual:
      return "NOT_EQUAL";
  }
  return "EQUAL";
}

// The field that holds the operand depends on the target, and numbers travel as strings. A test
// for version equal to 0, the usual way to ask that a key does not exist, becomes target VERSION,
// result EQUAL, version "0".
json CompareJson(const Compare& compare) {
  json out = {{"key", Base64(compare.key)},
              {"target", TargetName(compare.target)},
              {"result", OpName(compare.op)}};
  const std::string number = std::to_string(compare.number);
  switch (compare.target) {
    case Compare::Target::kVersion:
      out["version"] = number;
      break;
    case Compare::Target::kCreateRevision:
      out["create_revision"] = number;
      break;
    case Compare::Target::kModRevision:
      out["mod_revision"] = number;
      break;
    case Compare::Target::kValue:
      out["value"] = Base64(compare.value);
      break;
    case Compare::Target::kLease:
      out["lease"] = number;
      break;
  }
  return out;
}

// Without range_end etcd takes the request as one single key, so an empty end is left out. Base64
// also keeps arbitrary key bytes out of the JSON text, which has to be UTF-8 for dump to accept
// it.
json KeyRange(std::string_view key, std::string_view range_end) {
  json out = {{"key", Base64(key)}};
  if (!range_end.empty()) out["range_end"] = Base64(range_end);
  return out;
}

json PutJson(std::string_view key, std::string_view value, LeaseId lease) {
  json out = {{"key", Base64(key)}, {"value", Base64(value)}};
  // Lease 0 means that the key is bound to no lease.
  if (lease != 0) out["lease"] = std::to_string(lease);
  return out;
}

json OperationJson(const Operation& operation) {
  switch (operation.kind) {
    case Operation::Kind::kPut:
      return {{"request_put", PutJson(operation.key, operation.value, operation.lease)}};
    case Operation::Kind::kDelete:
      return {{"request_delete_range", KeyRange(operation.key, operation.range_end)}};
    case Operation::Kind::kRange:
      return {{"request_range", KeyRange(operation.key, operation.range_end)}};
  }
  return json::object();
}

// The order is kept, since Txn gives back its ranges by the position of the operation.
json OperationsJson(const std::vector<Operation>& operations) {
  json out = json::array();
  for (const Operation& operation : operations) out.push_back(OperationJson(operation));
  return out;
}

// What a watch's stream has brought so far: the body is cut into lines, each an answer.
class WatchReader {
 public:
  // Only a reference to the callback is kept, so the callback must outlive the reader. In Watch it
  // is a parameter of the coroutine and does.
  explicit WatchReader(const std::function<void(WatchBatch&&)>& on_batch) : on_batch_(on_batch) {}

  // Takes a piece of the body; false once the watch is over (compacted, failed).
  bool Take(std::string_view piece) {
    pending_.append(piece);
    size_t start = 0;
    // Pieces need not end where lines do. If "A\nB" arrives and then "C\n", the first call handles
    // "A" and keeps "B", and the second handles "BC".
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      if (!Line(std::string_view(pending_).substr(start, end - start))) return false;
    }
    // Handled lines are removed in one go after the loop, because the views passed to Line point
    // into this buffer.
    pending_.erase(0, start);
    // Checked after the complete lines are gone, so the limit applies to the unfinished line and
    // not to a large piece made of many short ones.
    if (pending_.size() > kMaxWatchLine) {
      failure_ = errors::New(fmt::format("watch answer line longer than {} bytes", kMaxWatchLine));
      return false;
    }
    return true;
  }

  // The end of the body: what is left is a last answer without its line break (an error answer).
  void Finish(unsigned http_status) {
    // A failure or compaction found earlier stands: the buffer may still hold the line that caused
    // it, and that line must not be judged again.
    if (text::TrimOws(pending_).empty() || failure_ || over_) return;
    json answer = json::parse(pending_, nullptr, false);
    failure_ = ErrorOfAnswer(http_status, answer, pending_);
  }

  bool Created() const { return created_; }
  // The watch ended on a compacted start revision.
  bool Over() const { return over_; }
  const std::optional<Error>& Failure() const { return failure_; }

 private:
  bool Line(std::string_view line) {
    if (text::TrimOws(line).empty()) return true;
    json answer = json::parse(line, nullptr, false);
    // The HTTP status is not at hand while the body is still arriving, so 200 is passed and only
    // the content of the line decides.
    if (auto err = ErrorOfAnswer(200, answer, line)) {
      failure_ = std::move(*err);
      return false;
    }
    const json& result = Member(answer, "result");
    WatchBatch batch{.revision = HeaderRevision(result),
                     .compact_revision = Int(result, "compact_revision"),
                     .created = Flag(result, "created")};
    created_ = created_ || batch.created;
    // Compaction is handed to the callback, so that the caller learns the revision, and is not
    // recorded as a failure. It is tested before "canceled" because etcd marks such an answer as
    // canceled too.
    if (batch.compact_revision > 0) {
      over_ = true;
      on_batch_(std::move(batch));
      return false;
    }
    if (Flag(result, "canceled")) {
      failure_ = errors::New(fmt::format("watch canceled by etcd: {}",
                                         result.value("cancel_reason", std::string("no reason"))));
      return false;
    }
    if (auto events = result.find("events"); events != result.end() && events->is_array()) {
      batch.events.reserve(events->size());
      for (const json& event : *events) {
        // PUT is the zero value of the event type and so is left out of answers; whatever is not
        // DELETE therefore counts as a put.
        batch.events.push_back(
            {.type = event.value("type", std::string()) == "DELETE" ? WatchEvent::Type::kDelete
                                                                     : WatchEvent::Type::kPut,
             .kv = KeyValueOf(Member(event, "kv"))});
      }
    }
    // Batches without events are passed on as well: they tell the caller that the watch was
    // created or how far the revision has moved.
    on_batch_(std::move(batch));
    return true;
  }

  const std::function<void(WatchBatch&&)>& on_batch_;
  std::string pending_;
  bool created_ = false;
  bool over_ = false;
  std::optional<Error> failure_;
};

// Doubled braces are literal ones in fmt, so lease 7 gives {"ID":"7"}.
std::string LeaseRequest(LeaseId id) { return fmt::format(R"({{"ID":"{}"}})", id); }

remote::Request PostJson(const Context& ctx, std::string url, std::string body) {
  remote::Request request{
      .context = ctx, .method = "POST", .url = std::move(url), .body = std::move(body)};
  request.headers.Set("Content-Type", "application/json");
  return request;
}

}  // namespace

// Call fills one of the two, depending on its `lines` argument; the other stays empty.
struct Client::Answer {
  json body;                // a unary call's answer
  std::vector<json> lines;  // a streaming call's, when asked for by line
};

Operation Operation::Put(std::string key, std::string value, LeaseId lease) {
  return {.kind = Kind::kPut, .key = std::move(key), .value = std::move(value), .lease = lease};
}

Operation Operation::Delete(std::string key, std::string range_end) {
  return {.kind = Kind::kDelete, .key = std::move(key), .range_end = std::move(range_end)};
}

Operation Operation::Get(std::string key, std::string range_end) {
  return {.kind = Kind::kRange, .key = std::move(key), .range_end = std::move(range_end)};
}

// Finds the first key after all those with the prefix by raising the last byte that can still
// grow. "ab" gives "ac", and "a" followed by 0xff gives "b", as the 0xff is dropped first.
std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    if (static_cast<uint8_t>(end.back()) < 0xff) {
      end.back() = static_cast<char>(static_cast<uint8_t>(end.back()) + 1);
      return end;
    }
    end.pop_back();
  }
  // Every byte was 0xff (or there was none): every key from the prefix on.
  return std::string(1, '\0');
}

// Counts the line break that KeepAliveMany puts after each request: 10 bytes for lease 7, plus 1,
// make 11.
size_t KeepAliveMessageBytes(LeaseId id) { return LeaseRequest(id).size() + 1; }

// True when no member could serve the call or the deadline ran out first. Errors that a serving
// member answered with, and plain cancellation, give false.
bool Unavailable(const Error& error) {
  return errors::As<UnavailableError>(error) != nullptr ||
         errors::Is(error, context::DeadlineExceeded());
}

Result<std::unique_ptr<Client>> Client::New(Options options) {
  std::vector<std::string> endpoints;
  for (const std::string& entry : options.endpoints) {
    for (std::string_view rest = entry; !rest.empty();) {
      const size_t comma = std::min(rest.find(','), rest.size());
      std::string_view endpoint = text::TrimOws(rest.substr(0, comma));
      // The last part has no comma after it, so the step is capped at what remains; remove_prefix
      // must not go past the end.
      rest.remove_prefix(std::min(comma + 1, rest.size()));
      if (endpoint.empty()) continue;
      auto url = boost::urls::parse_uri(endpoint);
      if (!url || url->scheme_id() != boost::urls::scheme::http || url->encoded_host().empty() ||
          url->has_userinfo() || url->has_query() || url->has_fragment() ||
          (!url->encoded_path().empty() && url->encoded_path() != "/")) {
        return Fail(errors::New(fmt::format(
            "tools etcd Client New: endpoint \"{}\" is not an http URL of a host", endpoint)));
      }
      // Request paths begin with a slash, so a trailing one here would double it.
      if (endpoint.ends_with('/')) endpoint.remove_suffix(1);
      endpoints.emplace_back(endpoint);
    }
  }
  // The other methods rely on at least one endpoint: they take indexes modulo the count and read
  // the last error after their loop.
  if (endpoints.empty()) return Fail(errors::New("tools etcd Client New: no endpoints"));
  // Members are reached directly: a proxy from the environment would hold up watch streams.
  auto transport = remote::NewNetworkTransport(
      {.connect_timeout = options.dial_timeout, .ignore_proxy_environment = true});
  return std::unique_ptr<Client>(new Client(std::move(endpoints), std::move(transport)));
}

Client::Client(std::vector<std::string> endpoints,
               std::shared_ptr<const remote::Transport> transport)
    : endpoints_(std::move(endpoints)), transport_(std::move(transport)) {}

Client::~Client() = default;

std::string Client::CurrentEndpoint() const {
  return endpoints_[current_.load(std::memory_order_relaxed)];
}

// Tries each member at most once, beginning with `from` or else the member that answered last.
// With three members and a start at 2 the order is 2, 0, 1. A transport failure or a refusal moves
// on to the next one; another error is final, since it is an answer to the request itself.
Task<Result<Client::Answer>> Client::Call(const Context& ctx, std::string_view path,
                                          std::string body, bool lines,
                                          std::optional<size_t> from) const {
  const size_t first = from.value_or(current_.load(std::memory_order_relaxed));
  std::optional<Error> last;
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    const size_t index = (first + i) % endpoints_.size();
    const std::string& endpoint = endpoints_[index];
    auto answer =
        co_await transport_->RoundTrip(PostJson(ctx, endpoint + std::string(path), body));
    // Tested before the answer is looked at: a call cut short by its own context must not count
    // against the member or be repeated on the next.
    if (auto err = ctx.Err()) co_return Fail(*err);
    if (!answer) {
      last = errors::Wrap(answer.error(), endpoint);
      continue;
    }
    Answer parsed;
    std::optional<Error> refusal;
    if (lines) {
      for (std::string_view rest = answer->body; !rest.empty() && !refusal;) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = text::TrimOws(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (line.empty()) continue;
        parsed.lines.push_back(json::parse(line, nullptr, false));
        // The first line that carries an error ends the loop and decides for the whole call.
        refusal = ErrorOfAnswer(answer->status_code, parsed.lines.back(), line);
      }
      // A blank body has no line to judge, so the body is judged as a whole; being no JSON, it
      // becomes an error with the HTTP status.
      if (!refusal && parsed.lines.empty()) {
        refusal = ErrorOfAnswer(answer->status_code, json::parse(answer->body, nullptr, false),
                                answer->body);
      }
    } else {
      parsed.body = json::parse(answer->body, nullptr, false);
      refusal = ErrorOfAnswer(answer->status_code, parsed.body, answer->body);
    }
    if (refusal) {
      if (Refused(*refusal)) {
        last = errors::Wrap(*refusal, endpoint);
        continue;
      }
      // A member that answers with an error of this sort is still serving, so later calls start
      // with it too.
      current_.store(index, std::memory_order_relaxed);
      co_return Fail(*refusal);
    }
    current_.store(index, std::memory_order_relaxed);
    co_return parsed;
  }
  // `last` is set here: there is at least one endpoint, and each pass that did not return has
  // stored its reason.
  co_return Fail(errors::Make<UnavailableError>(*last));
}

Task<Result<RangeResult>> Client::Range(const Context& ctx, std::string key,
                                        std::string range_end, Revision revision, int64_t limit) {
  json request = KeyRange(key, range_end);
  // Revision 0 stands for the newest state and limit 0 for no limit; both are expressed by leaving
  // the field out.
  if (revision > 0) request["revision"] = std::to_string(revision);
  if (limit > 0) request["limit"] = std::to_string(limit);
  auto answer = co_await Call(ctx, "/v3/kv/range", request.dump());
  if (!answer) co_return Fail(Failed(answer.error(), "Range"));
  co_return RangeResult{.kvs = KeyValuesOf(answer->body),
                        .revision = HeaderRevision(answer->body),
                        .more = Flag(answer->body, "more")};
}

Task<Result<Revision>> Client::Put(const Context& ctx, std::string key, std::string value,
                                   LeaseId lease) {
  auto answer = co_await Call(ctx, "/v3/kv/put", PutJson(key, value, lease).dump());
  if (!answer) co_return Fail(Failed(answer.error(), "Put"));
  co_return HeaderRevision(answer->body);
}

Task<Result<Revision>> Client::Delete(const Context& ctx, std::string key,
                                      std::string range_end) {
  auto answer = co_await Call(ctx, "/v3/kv/deleterange", KeyRange(key, range_end).dump());
  if (!answer) co_return Fail(Failed(answer.error(), "Delete"));
  co_return HeaderRevision(answer->body);
}

Task<Result<TxnResult>> Client::Txn(const Context& ctx, std::vector<Compare> compare,
                                    std::vector<Operation> success,
                                    std::vector<Operation> failure) {
  json request = {{"compare", json::array()},
                  {"success", OperationsJson(success)},
                  {"failure", OperationsJson(failure)}};
  for (const Compare& condition : compare) request["compare"].push_back(CompareJson(condition));
  auto answer = co_await Call(ctx, "/v3/kv/txn", request.dump());
  if (!answer) co_return Fail(Failed(answer.error(), "Txn"));
  TxnResult result{.succeeded = Flag(answer->body, "succeeded"),
                   .revision = HeaderRevision(answer->body)};
  if (auto responses = answer->body.find("responses");
      responses != answer->body.end() && responses->is_array()) {
    for (const json& response : *responses) {
      // Each response gets an entry so that positions match the operations; a put or delete has no
      // "response_range" and yields an empty one. For {Put, Get} the keys are in ranges[1].
      result.ranges.push_back(KeyValuesOf(Member(response, "response_range")));
    }
  }
  // Makes the size equal to the branch that ran, even if the answer held fewer responses, so a
  // caller can index by its own operation list.
  result.ranges.resize((result.succeeded ? success : failure).size());
  co_return result;
}

Task<Result<LeaseId>> Client::Grant(const Context& ctx, int64_t ttl_seconds, LeaseId id) {
  json request = {{"TTL", std::to_string(ttl_seconds)}};
  // With ID left out etcd chooses the lease's identifier, which is returned below.
  if (id != 0) request["ID"] = std::to_string(id);
  auto answer = co_await Call(ctx, "/v3/lease/grant", request.dump());
  if (!answer) co_return Fail(Failed(answer.error(), "Grant"));
  if (auto refusal = answer->body.value("error", std::string()); !refusal.empty()) {
    co_return Fail(Failed(errors::New(refusal), "Grant"));
  }
  co_return Int(answer->body, "ID");
}

Task<Result<int64_t>> Client::KeepAlive(const Context& ctx, LeaseId id) {
  // A streaming call: one request in the body, so one answer line, and the stream ends.
  std::string request = LeaseRequest(id);
  const size_t leader = co_await LeaseMember(ctx);
  // Starts with the member believed to lead; if that one cannot serve, Call still goes on to the
  // others.
  auto answer = co_await Call(ctx, "/v3/lease/keepalive", std::move(request), false, leader);
  if (!answer) co_return Fail(Failed(answer.error(), "KeepAlive"));
  // A zero TTL is left out of the answer and reads as 0, which is how etcd reports a lease that
  // has expired or does not exist.
  co_return std::max<int64_t>(0, Int(Member(answer->body, "result"), "TTL"));
}

// Gives the index of the member to ask first about leases, remembered for kLeaderCheckPeriod. It
// is only a hint: a stale index costs an extra hop or attempt, since Call can try the other
// members.
Task<size_t> Client::LeaseMember(const Context& ctx) const {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  const int64_t checked = leader_checked_.load(std::memory_order_relaxed);
  // A check time of 0 means that nobody has asked yet. With a single endpoint there is nothing to
  // choose.
  if (endpoints_.size() == 1 ||
      (checked != 0 && now - checked < std::chrono::nanoseconds(kLeaderCheckPeriod).count())) {
    co_return leader_.load(std::memory_order_relaxed);
  }
  // One caller asks; the others meanwhile keep the answer as it was.
  int64_t expected = checked;
  // The time is stored before asking, so exactly one of several callers that read the same old
  // time goes on. It also means that a round which finds no leader is not repeated until the
  // period is over.
  if (!leader_checked_.compare_exchange_strong(expected, now, std::memory_order_relaxed)) {
    co_return leader_.load(std::memory_order_relaxed);
  }
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    auto answer = co_await transport_->RoundTrip(
        PostJson(ctx, endpoints_[i] + "/v3/maintenance/status", "{}"));
    if (!answer || answer->status_code != 200) continue;
    json status = json::parse(answer->body, nullptr, false);
    if (status.is_discarded() || !status.is_object()) continue;
    // Member identifiers are unsigned 64-bit numbers, sent as text: compared as sent.
    const json& header = Member(status, "header");
    auto leader = status.find("leader");
    auto member = header.find("member_id");
    // A member's status names the leader and the member itself; where the two are equal, this
    // endpoint is the leader. If none matches, the earlier index stays.
    if (leader != status.end() && member != header.end() && *leader == *member) {
      leader_.store(i, std::memory_order_relaxed);
      break;
    }
  }
  co_return leader_.load(std::memory_order_relaxed);
}

Task<Result<std::vector<int64_t>>> Client::KeepAliveMany(const Context& ctx,
                                                        std::vector<LeaseId> ids) {
  std::string request;
  // Room enough for long identifiers: the fixed text takes 9 bytes, 19 digits and the line break
  // bring it to 29.
  request.reserve(ids.size() * 32);
  for (LeaseId id : ids) {
    request += LeaseRequest(id);
    request += '\n';
  }
  const size_t leader = co_await LeaseMember(ctx);
  auto answer =
      co_await Call(ctx, "/v3/lease/keepalive", std::move(request), /*lines=*/true, leader);
  if (!answer) co_return Fail(Failed(answer.error(), "KeepAliveMany"));
  std::vector<int64_t> ttls;
  ttls.reserve(ids.size());
  // Fewer answers than requests are accepted, so the result may cover only the first leases. The
  // caller has to compare its size with the number of identifiers.
  for (size_t i = 0; i < ids.size() && i < answer->lines.size(); ++i) {
    const json& result = Member(answer->lines[i], "result");
    // Answers are matched by position alone, so each identifier is verified; a shift would
    // otherwise credit one lease with the TTL of another.
    if (Int(result, "ID") != ids[i]) {
      co_return Fail(Failed(errors::New(fmt::format("keep-alive {} answered for lease {}", i,
                                                    Int(result, "ID"))),
                            "KeepAliveMany"));
    }
    ttls.push_back(std::max<int64_t>(0, Int(result, "TTL")));
  }
  if (ttls.empty() && !ids.empty()) {
    co_return Fail(Failed(errors::New("no keep-alive answered"), "KeepAliveMany"));
  }
  co_return ttls;
}

Task<Status> Client::Revoke(const Context& ctx, LeaseId id) {
  std::string request = LeaseRequest(id);
  auto answer = co_await Call(ctx, "/v3/lease/revoke", std::move(request));
  if (!answer) {
    const auto* status = errors::As<StatusError>(answer.error());
    // A lease that is already gone is what the caller wanted, so revoking twice succeeds.
    if (status != nullptr && status->code == kCodeNotFound) co_return Status{};
    co_return Fail(Failed(answer.error(), "Revoke"));
  }
  co_return Status{};
}

// Runs for as long as the watch does, handing batches to `on_batch`. It succeeds when the context
// ends or the start revision was compacted; otherwise it returns the reason the stream broke.
Task<Status> Client::Watch(const Context& ctx, std::string key, std::string range_end,
                           Revision start, std::function<void(WatchBatch&&)> on_batch) {
  json create = KeyRange(key, range_end);
  // Without a start revision etcd watches from the present on.
  if (start > 0) create["start_revision"] = std::to_string(start);
  // Asks etcd for empty batches during quiet times, so the caller's known revision keeps moving
  // and a later watch need not start far back.
  create["progress_notify"] = true;
  json request = {{"create_request", std::move(create)}};
  const std::string body = request.dump();

  const size_t first = current_.load(std::memory_order_relaxed);
  std::optional<Error> last;
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    const size_t index = (first + i) % endpoints_.size();
    const std::string& endpoint = endpoints_[index];
    // A new reader for each member, so that half a line or a failure from the previous one cannot
    // leak into this stream.
    WatchReader reader(on_batch);
    auto answer = co_await transport_->Stream(PostJson(ctx, endpoint + "/v3/watch", body),
                                              [&](std::string_view piece) {
                                                return reader.Take(piece);
                                              });
    // Ending the context is the normal way to stop a watch, so what the broken stream reported is
    // ignored.
    if (ctx.Err()) co_return Status{};
    if (answer) reader.Finish(answer->status_code);
    if (reader.Over()) co_return Status{};
    // Once created, the watch is not moved to another member here: batches may have been
    // delivered, and the same start revision would bring them again. The caller starts anew from
    // the revision it has reached.
    if (reader.Created()) {
      // It ran on this member, then broke.
      current_.store(index, std::memory_order_relaxed);
      Error why = reader.Failure() ? *reader.Failure()
                  : answer         ? errors::New("the member ended the watch")
                                   : answer.error();
      if (reader.Failure() && !Refused(why)) co_return Fail(Failed(why, "Watch"));
      // The unavailable kind tells the caller, through Unavailable, that the watch can be started
      // again. An error that etcd gave for the watch itself was returned above without it.
      co_return Fail(
          Failed(errors::Make<UnavailableError>(errors::Wrap(why, endpoint)), "Watch"));
    }
    Error why = reader.Failure() ? *reader.Failure()
                : answer         ? errors::New("the member ended the watch before creating it")
                                 : answer.error();
    // The member rejected the request itself, so the others are not asked. Connection failures,
    // refusals and streams that ended early fall through to the next member.
    if (reader.Failure() && !Refused(why)) {
      current_.store(index, std::memory_order_relaxed);
      co_return Fail(Failed(why, "Watch"));
    }
    last = errors::Wrap(why, endpoint);
  }
  co_return Fail(Failed(errors::Make<UnavailableError>(*last), "Watch"));
}

}  // namespace tools::etcd
