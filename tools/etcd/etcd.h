// A client of an etcd v3 cluster through its JSON gateway: HTTP/1.1 POSTs of JSON to "/v3/…" on
// a member's client URL, sent by the toolkit's outbound transport (tools/remote) on the caller's
// io_context. Every call is awaited, never waited for.
//
//   auto client = etcd::Client::New({.endpoints = {"http://127.0.0.1:2379", "http://127.0.0.1:22379"}});
//   if (!client) ...;
//   // in a coroutine; ctx bounds the whole call, over every member it tries:
//   Result<etcd::LeaseId> lease = co_await (*client)->Grant(ctx, 10);
//   co_await (*client)->Put(ctx, "/modules/files", record, *lease);
//   auto taken = co_await (*client)->Txn(
//       ctx, {{.key = "/names/files", .target = etcd::Compare::Target::kCreateRevision}},  // absent
//       {etcd::Operation::Put("/names/files", "1")}, {etcd::Operation::Get("/names/files")});
//   if (!taken && etcd::Unavailable(taken.error())) ...  // no quorum, no member: answer 503
//   co_await (*client)->Watch(ctx, "/modules/", etcd::PrefixEnd("/modules/"), revision + 1,
//                             [&](etcd::WatchBatch&& batch) { ... });
//
// Members are tried in turn from the one that answered last: a call that cannot connect, or
// whose member answers that it cannot serve (HTTP 503, gRPC "Unavailable": no leader, leader
// changed, its own time-out), goes on to the next; when every member failed so, the error is
// one that Unavailable() recognises. A Client is safe for concurrent use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tools/context/context.h"
#include "tools/errors/errors.h"

namespace tools::remote {
class Transport;
}

namespace tools::etcd {

template <typename T>
using Task = boost::asio::awaitable<T>;
using Revision = int64_t;
using LeaseId = int64_t;

struct KeyValue {
  std::string key, value;
  Revision create_revision = 0, mod_revision = 0;
  int64_t version = 0;
  LeaseId lease = 0;
};

// One condition of a transaction: key's <target> <op> number (or value). A key that does not
// exist has version, create and mod revision 0.
struct Compare {
  enum class Target { kVersion, kCreateRevision, kModRevision, kValue, kLease };
  enum class Op { kEqual, kGreater, kLess, kNotEqual };
  std::string key;
  Target target = Target::kModRevision;
  Op op = Op::kEqual;
  int64_t number = 0;  // for every target but kValue
  std::string value;   // for kValue
};

// One request of a transaction branch.
struct Operation {
  enum class Kind { kPut, kDelete, kRange };
  Kind kind = Kind::kPut;
  std::string key, range_end;  // range_end as etcd's (PrefixEnd for a prefix)
  std::string value;           // kPut
  LeaseId lease = 0;           // kPut
  static Operation Put(std::string key, std::string value, LeaseId lease = 0);
  static Operation Delete(std::string key, std::string range_end = {});
  static Operation Get(std::string key, std::string range_end = {});
};

struct RangeResult {
  std::vector<KeyValue> kvs;
  Revision revision = 0;
  bool more = false;
};

struct TxnResult {
  bool succeeded = false;
  Revision revision = 0;                      // the store's revision after the transaction
  std::vector<std::vector<KeyValue>> ranges;  // per operation of the branch taken; empty for non-range
};

struct WatchEvent {
  enum class Type { kPut, kDelete } type = Type::kPut;
  KeyValue kv;  // of a delete: the key and the deletion's mod_revision
};

struct WatchBatch {
  Revision revision = 0;  // header revision
  std::vector<WatchEvent> events;
  Revision compact_revision = 0;  // > 0: the start revision was compacted away; the watch ended
  bool created = false;           // the first batch of a watch, without events
};

struct Options {
  // "http://127.0.0.1:2379"; an entry may hold several, separated by commas.
  std::vector<std::string> endpoints;
  // Bounds each connection attempt to a member.
  std::chrono::milliseconds dial_timeout{2000};
};

// The answer of a member that refused a call: the gRPC status code and message of the gateway's
// error answer (5 and "etcdserver: requested lease not found"), and the HTTP status.
class StatusError final : public ErrorDetail {
 public:
  StatusError(int code, unsigned http_status, std::string message)
      : ErrorDetail(std::move(message), nullptr), code(code), http_status(http_status) {}
  const int code;
  const unsigned http_status;
};
inline constexpr int kCodeNotFound = 5;
inline constexpr int kCodeUnavailable = 14;
// How long the client keeps its answer to which member leads.
inline constexpr std::chrono::seconds kLeaderCheckPeriod{5};
// The bytes of a streaming request's body that a member's gateway reads before it answers.
inline constexpr size_t kKeepAliveSureBytes = 512;
// The bytes of one lease's keep-alive message, its line end included.
size_t KeepAliveMessageBytes(LeaseId id);

// The range end that selects every key under prefix ("\0" for an empty prefix: every key).
std::string PrefixEnd(std::string_view prefix);
// No member reachable / no leader / time-out: etcd could not take the call now.
bool Unavailable(const Error& error);

class Client {
 public:
  // Validates the endpoints (http URLs); makes no connection.
  static Result<std::unique_ptr<Client>> New(Options options);
  ~Client();

  Task<Result<RangeResult>> Range(const Context& ctx, std::string key, std::string range_end = {},
                                  Revision revision = 0, int64_t limit = 0);
  // The store's revision after the change.
  Task<Result<Revision>> Put(const Context& ctx, std::string key, std::string value,
                             LeaseId lease = 0);
  Task<Result<Revision>> Delete(const Context& ctx, std::string key, std::string range_end = {});
  Task<Result<TxnResult>> Txn(const Context& ctx, std::vector<Compare> compare,
                              std::vector<Operation> success, std::vector<Operation> failure = {});
  // `id` 0: etcd picks the lease's identifier.
  Task<Result<LeaseId>> Grant(const Context& ctx, int64_t ttl_seconds, LeaseId id = 0);
  // The lease's remaining TTL in seconds after the keep-alive; 0 when the lease no longer exists.
  Task<Result<int64_t>> KeepAlive(const Context& ctx, LeaseId id);
  // Keeps the leases of `ids` alive in one request, one stream message each: the TTLs of those
  // answered, in order, which may be only the first few. The gateway stops reading a streaming
  // request's body once it has begun to answer, so only the messages in the body's first 512
  // bytes (kKeepAliveSureBytes; 17 leases) are sure to be read; the caller sends the rest again.
  // Fails when none is answered. keepalive_batcher.h gathers concurrent callers' leases so.
  Task<Result<std::vector<int64_t>>> KeepAliveMany(const Context& ctx, std::vector<LeaseId> ids);
  // A lease that is gone is no error.
  Task<Status> Revoke(const Context& ctx, LeaseId id);
  // Streams the changes of [key, range_end) from `start` (0: from now) to `on_batch`, one call
  // per response, in order, until ctx ends (then returns ok) or the stream breaks (an error,
  // Unavailable when the member went away). The first batch is the watch's creation (`created`,
  // no events). A compacted start gives one batch with compact_revision set, then returns ok.
  // Progress notifications (batches without events) are passed too.
  Task<Status> Watch(const Context& ctx, std::string key, std::string range_end, Revision start,
                     std::function<void(WatchBatch&&)> on_batch);
  // Which endpoint answered last, for logs.
  std::string CurrentEndpoint() const;

 private:
  struct Answer;
  Client(std::vector<std::string> endpoints, std::shared_ptr<const remote::Transport> transport);
  // POSTs `body` to `path` on the members in turn, from `first` (by default the member that
  // answered last); the parsed answer of the first that serves it: one object, or with `lines`
  // one object per line of a streaming call's answer.
  Task<Result<Answer>> Call(const Context& ctx, std::string_view path, std::string body,
                            bool lines = false, std::optional<size_t> first = std::nullopt) const;
  // The member that keep-alives go to first: the leader, as the members told at most
  // kLeaderCheckPeriod ago. A follower passes each renewal on to the leader in a request of its
  // own, which costs etcd more than the renewal itself.
  Task<size_t> LeaseMember(const Context& ctx) const;

  const std::vector<std::string> endpoints_;
  const std::shared_ptr<const remote::Transport> transport_;
  // The index of the endpoint that answered last: where the next call starts.
  mutable std::atomic<size_t> current_ = 0;
  // The index of the leader's endpoint, and when it was last asked for (steady clock, ns; 0:
  // never).
  mutable std::atomic<size_t> leader_ = 0;
  mutable std::atomic<int64_t> leader_checked_ = 0;
};

}  // namespace tools::etcd
