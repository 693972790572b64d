// The client connection on rabbitmq-c. rabbitmq-c is a blocking library whose connection state
// must never be used by two threads at once, so one lock guards it: the callers' threads run
// their requests under it, and a reader thread takes it between polls of the socket to take in
// what the broker sends unasked (heartbeats, publish confirmations, a channel or the connection
// closed by the broker). Frames that arrive while another thread waits for an answer are kept
// by the library and handed to the reader afterwards.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tools/rabbitmq/client.h"

namespace tools::rabbitmq {
namespace {

// AMQP 0-9-1 frames of one basic.publish without properties: the method frame (basic.publish,
// class 60 method 40), the content header (body size, no property flags) and the body in frames
// of at most `body_max` bytes. Every frame ends with the octet 0xCE.
void PutU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
// Most significant byte first, the order AMQP uses: 0x1234 becomes 0x12, 0x34. The wider writers
// are built on this one and put their high half first, so they keep the same order.
void PutU16(std::string& out, uint16_t v) {
  PutU8(out, static_cast<uint8_t>(v >> 8));
  PutU8(out, static_cast<uint8_t>(v));
}
void PutU32(std::string& out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v >> 16));
  PutU16(out, static_cast<uint16_t>(v));
}
void PutU64(std::string& out, uint64_t v) {
  PutU32(out, static_cast<uint32_t>(v >> 32));
  PutU32(out, static_cast<uint32_t>(v));
}
// The length has a single octet, so `text` may hold at most 255 bytes; a length of 256 would be
// written as 0 and the broker would misread all that follows. PublishMany checks the exchange and
// the keys before anything is encoded.
void PutShortString(std::string& out, std::string_view text) {
  PutU8(out, static_cast<uint8_t>(text.size()));
  out.append(text);
}

// Puts 8 bytes around the payload: type 1, channel 2, size 4, end octet 1. The size field counts
// the payload alone.
void AppendFrame(std::string& out, uint8_t type, uint16_t channel, std::string_view payload) {
  PutU8(out, type);
  PutU16(out, channel);
  PutU32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  PutU8(out, AMQP_FRAME_END);
}

// Appends to `out`, so a batch can be gathered in one buffer. `body_max` must be above zero, or
// the loop over the body would never advance.
void AppendPublishFrames(std::string& out, uint16_t channel, std::string_view exchange,
                         std::string_view key, std::string_view body, size_t body_max) {
  std::string payload;
  // The method payload has 9 fixed bytes plus the two names and the header payload has 14 bytes,
  // so this one reservation serves both.
  payload.reserve(16 + exchange.size() + key.size());
  PutU16(payload, AMQP_BASIC_CLASS);
  PutU16(payload, 40);  // basic.publish
  PutU16(payload, 0);   // reserved
  PutShortString(payload, exchange);
  PutShortString(payload, key);
  PutU8(payload, 0);  // neither mandatory nor immediate
  AppendFrame(out, AMQP_FRAME_METHOD, channel, payload);

  payload.clear();
  PutU16(payload, AMQP_BASIC_CLASS);
  PutU16(payload, 0);  // weight
  // The size of the whole body, not of one frame: the receiver collects body frames until it has
  // this many bytes.
  PutU64(payload, body.size());
  PutU16(payload, 0);  // no properties
  AppendFrame(out, AMQP_FRAME_HEADER, channel, payload);

  // With `body_max` 4096, a body of 10,000 bytes gives frames of 4096, 4096 and 1808; substr
  // shortens the last one. An empty body gives no body frame, which the size 0 in the header
  // announces.
  for (size_t at = 0; at < body.size(); at += body_max) {
    AppendFrame(out, AMQP_FRAME_BODY, channel, body.substr(at, body_max));
  }
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// The reader wakes at least this often to send and check heartbeats.
constexpr int kReaderTickMs = 1000;
// A publish write that makes no progress for this long gives up on the connection.
constexpr int kWriteStallMs = 30'000;

// Borrows the text without a copy, so the text has to stay alive for as long as the library uses
// the result. The cast is needed because amqp_bytes_t has no const pointer.
amqp_bytes_t Bytes(std::string_view text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

// Makes a copy, because bytes that come from the library lie in buffers that are released after
// the reply or frame has been dealt with.
std::string Text(amqp_bytes_t bytes) {
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

timeval Timeval(std::chrono::seconds seconds) {
  return timeval{.tv_sec = static_cast<time_t>(seconds.count()), .tv_usec = 0};
}

// A Table as rabbitmq-c wants it; it points into the Table, which must outlive it.
class AmqpTable {
 public:
  explicit AmqpTable(const Table& table) {
    entries_.reserve(table.size());
    for (const auto& [key, value] : table) {
      amqp_table_entry_t entry{};
      entry.key = Bytes(key);
      std::visit(
          [&entry]<typename T>(const T& v) {
            if constexpr (std::is_same_v<T, std::string>) {
              entry.value.kind = AMQP_FIELD_KIND_UTF8;
              entry.value.value.bytes = Bytes(v);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              entry.value.kind = AMQP_FIELD_KIND_I64;
              entry.value.value.i64 = v;
            } else if constexpr (std::is_same_v<T, bool>) {
              entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
              entry.value.value.boolean = v;
            } else {
              // Whatever is not text, int64_t or bool lands here, so a new alternative in the
              // Table's value type needs a branch of its own above.
              entry.value.kind = AMQP_FIELD_KIND_F64;
              entry.value.value.f64 = v;
            }
          },
          value);
      entries_.push_back(entry);
    }
  }
  // Points into `entries_`, so this object must live until the library call that takes the table
  // has returned. The callers below hold it in a local variable across the call.
  amqp_table_t Get() { return amqp_table_t{static_cast<int>(entries_.size()), entries_.data()}; }

 private:
  std::vector<amqp_table_entry_t> entries_;
};

// The port is stored in network byte order, hence ntohs. An address family other than IPv4 and
// IPv6 gives an empty text.
std::string SockAddrText(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(in.sin_port)));
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(in6.sin6_port)));
  }
  return "";
}

// The fallback for a closed channel or connection that has no recorded reason, for example after a
// Close the caller asked for.
Error ClosedError() { return errors::New("channel/connection is not open"); }

// The confirmation bookkeeping and close state of one channel; guarded by the client's lock.
struct ChannelState {
  amqp_channel_t id = 0;
  bool open = true;
  // Stays empty when the channel was closed without an error.
  std::optional<Error> close_error;
  std::vector<std::shared_ptr<NoticeQueue>> close_listeners;

  // While this is false, publishes get the tag 0 and are not tracked.
  bool confirm = false;
  uint64_t last_tag = 0;       // the tag of the latest publish
  uint64_t base = 1;           // the lowest tag without an answer
  // Entry i stands for tag base + i, so the size is always last_tag - base + 1. Published adds at
  // the back and Answer removes at the front; both have to move their counter along.
  std::deque<bool> answered;   // tags [base, last_tag]
  std::set<uint64_t> refused;  // nacked tags not yet reported

  // Takes in one ack or nack; with `multiple` it covers every tag from `base` up to `tag`. Example
  // with tags 1 to 4 published: an ack for 3 alone sets answered[2] and `base` stays 1. An ack for
  // 2 with `multiple` then sets the first two entries, the loop at the end removes three, and
  // `base` becomes 4.
  void Answer(uint64_t tag, bool multiple, bool refuse) {
    // Keeps a repeated answer from making the index t - base wrap around.
    if (tag < base) return;
    uint64_t first = multiple ? base : tag;
    // Tags above `last_tag` have no entry; the limit keeps the index inside the deque.
    uint64_t last = std::min(tag, last_tag);
    for (uint64_t t = first; t <= last; ++t) {
      bool& done = answered[t - base];
      // Only the first answer to a tag counts: a nack after an ack does not turn it into a
      // refusal.
      if (!done && refuse) refused.insert(t);
      done = true;
    }
    while (!answered.empty() && answered.front()) {
      answered.pop_front();
      ++base;
    }
  }
  // Tags below `base` have their answer, so a range that lies wholly below it is true at once. A
  // tag that was not yet published lies beyond the deque and counts as unanswered.
  bool Answered(uint64_t first, uint64_t last) const {
    for (uint64_t t = std::max(first, base); t <= last; ++t) {
      if (t - base >= answered.size() || !answered[t - base]) return false;
    }
    return true;
  }

  // The first close wins: a later call changes neither the reason nor the listeners. Each listener
  // is offered the reason before its queue is closed.
  void Closed(std::optional<Error> error) {
    if (!open) return;
    open = false;
    close_error = error;
    for (auto& listener : close_listeners) {
      listener->Offer(error);
      listener->Close();
    }
    close_listeners.clear();
  }
};

class AmqpClient;

// A handle that forwards each operation to the client together with its own ChannelState, so that
// locking and library calls stay in AmqpClient. Its shared_ptr keeps the connection alive for as
// long as a channel handle exists.
class AmqpChannel : public ClientChannel {
 public:
  AmqpChannel(std::shared_ptr<AmqpClient> client, std::shared_ptr<ChannelState> state)
      : client_(std::move(client)), state_(std::move(state)) {}
  ~AmqpChannel() override;

  Status ExchangeDeclare(const ExchangeParams& params) override;
  Result<std::string> QueueDeclare(const QueueParams& params) override;
  Status QueueBind(std::string_view queue, std::string_view key, std::string_view exchange,
                   const Table& args) override;
  Status Confirm() override;
  Result<uint64_t> PublishMany(std::string_view exchange,
                               std::span<const KeyedBody> messages) override;
  Result<bool> WaitConfirms(uint64_t first, uint64_t last, const Context& ctx) override;
  void NotifyClose(std::shared_ptr<NoticeQueue> queue) override;
  Status Close() override;
  bool IsClosed() const override;

 private:
  std::shared_ptr<AmqpClient> client_;
  std::shared_ptr<ChannelState> state_;
};

// Owns the library connection, the wake descriptor and the reader thread. `mu_` guards the
// connection and all channel states; the private helpers expect it to be held, apart from Wake and
// ReadLoop. Has to be owned by a shared_ptr, because Channel calls shared_from_this.
class AmqpClient : public ClientConnection, public std::enable_shared_from_this<AmqpClient> {
 public:
  // Takes over `conn` and `wake_fd`, which the destructor releases. The connection must already be
  // logged in, since the channel limit read here is the one agreed with the broker.
  AmqpClient(amqp_connection_state_t conn, std::string address, int wake_fd)
      : conn_(conn), address_(std::move(address)), wake_fd_(wake_fd) {
    int channel_max = amqp_get_channel_max(conn_);
    // A limit of 0 means that none was agreed, so the full range of 16-bit ids may be used.
    channel_max_ = channel_max > 0 ? static_cast<amqp_channel_t>(channel_max) : 65535;
    int fd = amqp_get_sockfd(conn_);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      local_addr_ = SockAddrText(local);
    }
  }

  // Apart from the constructor, so that the thread sees a complete object. Call it once; Dial does
  // so before it hands the client out.
  void Start() {
    reader_ = std::thread([this] { ReadLoop(); });
  }

  // The order matters: the flag is set under the lock, Wake cuts the reader's poll short, and only
  // after the join, when the reader no longer uses them, are the connection and the descriptor
  // released.
  ~AmqpClient() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    Wake();
    if (reader_.joinable()) reader_.join();
    amqp_destroy_connection(conn_);
    ::close(wake_fd_);
  }

  Result<std::shared_ptr<ClientChannel>> Channel() override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ClosedError());
    amqp_channel_t id = 0;
    // Tries the ids in a ring, so one that was just freed is not taken again at once. With a limit
    // of 3, channels 1 and 3 open and `next_channel_` at 3, it passes over 3 and 1 and takes 2.
    for (uint32_t tries = 0; tries < channel_max_; ++tries) {
      amqp_channel_t candidate = next_channel_;
      next_channel_ = next_channel_ >= channel_max_ ? 1 : next_channel_ + 1;
      if (!channels_.contains(candidate)) {
        id = candidate;
        break;
      }
    }
    if (id == 0) return Fail(errors::New("no free channel id"));
    // The return value is not needed: CheckReply asks the library for the outcome. The other
    // requests below that wait for a reply work the same way.
    amqp_channel_open(conn_, id);
    auto state = std::make_shared<ChannelState>();
    state->id = id;
    if (auto err = CheckReply(*state, "channel.open")) return Fail(*err);
    // Entered only after the broker has opened the channel, so a failed open leaves its id free.
    channels_[id] = state;
    return std::make_shared<AmqpChannel>(shared_from_this(), std::move(state));
  }

  void NotifyClose(std::shared_ptr<NoticeQueue> queue) override {
    std::lock_guard lock(mu_);
    // A listener that comes too late gets a closed queue at once instead of waiting for a notice
    // that can no longer come.
    if (closed_) {
      queue->Close();
      return;
    }
    close_listeners_.push_back(std::move(queue));
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    amqp_rpc_reply_t reply = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    std::optional<Error> err;
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      err =
          errors::New(fmt::format("connection.close: {}", amqp_error_string2(reply.library_error)));
    }
    // Closed either way: what is left of the connection is of no use.
    MarkClosed(std::nullopt);
    if (err) return Fail(*err);
    return {};
  }

  // Reads the atomic copy of `closed_`, so the caller does not wait for a lock that another thread
  // may hold through a whole request to the broker.
  bool IsClosed() const override { return closed_flag_.load(); }
  std::string LocalAddr() const override { return local_addr_; }

  // The channel operations, each under the lock.
  Status ExchangeDeclare(ChannelState& ch, const ExchangeParams& p) {
    std::lock_guard lock(mu_);
    if (!Usable(ch)) return Fail(Closed(ch));
    AmqpTable args(p.args);
    // The library's own declare call waits for an answer, which the broker does not send for
    // `no_wait`, so the method is sent by hand. If the broker refuses it, that shows later as a
    // closed channel, found by the reader or by the next request.
    if (p.no_wait) {
      amqp_exchange_declare_t method{};
      method.exchange = Bytes(p.name);
      method.type = Bytes(p.kind);
      method.durable = p.durable;
      method.auto_delete = p.auto_delete;
      method.internal = p.internal;
      method.nowait = true;
      method.arguments = args.Get();
      return Sent(amqp_send_method(conn_, ch.id, AMQP_EXCHANGE_DECLARE_METHOD, &method),
                  "exchange.declare");
    }
    amqp_exchange_declare(conn_, ch.id, Bytes(p.name), Bytes(p.kind), false, p.durable,
                          p.auto_delete, p.internal, args.Get());
    if (auto err = CheckReply(ch, "exchange.declare")) return Fail(*err);
    return {};
  }

  Result<std::string> QueueDeclare(ChannelState& ch, const QueueParams& p) {
    std::lock_guard lock(mu_);
    if (!Usable(ch)) return Fail(Closed(ch));
    AmqpTable args(p.args);
    if (p.no_wait) {
      amqp_queue_declare_t method{};
      method.queue = Bytes(p.name);
      method.durable = p.durable;
      method.exclusive = p.exclusive;
      method.auto_delete = p.auto_delete;
      method.nowait = true;
      method.arguments = args.Get();
      if (auto sent = Sent(amqp_send_method(conn_, ch.id, AMQP_QUEUE_DECLARE_METHOD, &method),
                           "queue.declare");
          !sent) {
        return Fail(sent.error());
      }
      // There is no answer to take a name from, so the caller gets back the name it passed in.
      return p.name;
    }
    amqp_queue_declare_ok_t* ok = amqp_queue_declare(conn_, ch.id, Bytes(p.name), false, p.durable,
                                                     p.exclusive, p.auto_delete, args.Get());
    // Has to be copied before CheckReply, which may release the buffers that `ok` points into.
    // `ok` is null when the request failed.
    std::string name = ok ? Text(ok->queue) : std::string();
    if (auto err = CheckReply(ch, "queue.declare")) return Fail(*err);
    return name;
  }

  Status QueueBind(ChannelState& ch, std::string_view queue, std::string_view key,
                   std::string_view exchange, const Table& table) {
    std::lock_guard lock(mu_);
    if (!Usable(ch)) return Fail(Closed(ch));
    AmqpTable args(table);
    amqp_queue_bind(conn_, ch.id, Bytes(queue), Bytes(exchange), Bytes(key), args.Get());
    if (auto err = CheckReply(ch, "queue.bind")) return Fail(*err);
    return {};
  }

  Status Confirm(ChannelState& ch) {
    std::lock_guard lock(mu_);
    if (!Usable(ch)) return Fail(Closed(ch));
    amqp_confirm_select(conn_, ch.id);
    if (auto err = CheckReply(ch, "confirm.select")) return Fail(*err);
    // Set only once the broker has agreed. Both sides count from 1 from here on, so a publish
    // before this point must not take a tag.
    ch.confirm = true;
    return {};
  }

  // The whole batch is encoded into one buffer and written with as few writes as the socket
  // takes: the library would write each message's three frames with a call each, which cost a
  // quarter of the service's processor time under a logged request load.
  Result<uint64_t> PublishMany(ChannelState& ch, std::string_view exchange,
                               std::span<const KeyedBody> messages) {
    // Lengths are checked before any byte is written, so one overlong key refuses the whole batch
    // with nothing sent.
    if (exchange.size() > 255) return Fail(errors::New("basic.publish: exchange name too long"));
    for (const KeyedBody& message : messages) {
      if (message.key.size() > 255) return Fail(errors::New("basic.publish: routing key too long"));
    }
    std::lock_guard lock(mu_);
    if (!Usable(ch)) return Fail(Closed(ch));
    const int frame_max = amqp_get_frame_max(conn_);
    // Body bytes per frame: the frame's 7-byte header and its end octet are counted in frame_max.
    const size_t body_max = frame_max > 8 ? static_cast<size_t>(frame_max) - 8 : 4096;
    // Keeps the capacity, so later batches can reuse the memory of earlier ones.
    batch_.clear();
    for (const KeyedBody& message : messages) {
      AppendPublishFrames(batch_, ch.id, exchange, message.key, message.body, body_max);
    }
    // After a failure the stream may end in the middle of a frame and nothing valid could follow
    // it, so the whole connection is given up, not just this channel.
    if (auto err = WriteAll(batch_)) {
      MarkClosed(*err);
      return Fail(*err);
    }
    // The lock is held from the write to the end of this count, so the reader cannot take in a
    // confirmation for a tag that has no entry yet. The result is the last tag: with `last_tag` at
    // 7, three messages return 10 and own the tags 8 to 10. An empty batch, or a channel without
    // confirmations, returns 0.
    uint64_t tag = 0;
    for (size_t i = 0; i < messages.size(); ++i) tag = Published(ch);
    return tag;
  }

  Result<bool> WaitConfirms(ChannelState& ch, uint64_t first, uint64_t last, const Context& ctx) {
    // Declared before the lock, so it is also destroyed after the lock is released. The callback
    // takes `mu_` itself and would block if this thread ran it, or waited for it, while holding
    // the lock.
    DoneSubscription on_done;
    if (ctx.CanEnd()) {
      on_done = ctx.OnDone([this] {
        // Without the lock the notice could fall between the waiter's test of its condition and
        // its sleep, and be lost.
        std::lock_guard lock(mu_);
        confirm_cv_.notify_all();
      });
    }
    std::unique_lock lock(mu_);
    // The wait gives up the lock, so the reader can take in the confirmations it is waiting for.
    confirm_cv_.wait(lock, [&] { return ch.Answered(first, last) || !ch.open || ctx.IsDone(); });
    // Complete answers come first: if the whole range was answered, the result is returned even
    // when the channel has closed or the context has ended.
    if (!ch.Answered(first, last)) {
      if (!ch.open) return Fail(Closed(ch));
      return Fail(*ctx.Err());
    }
    // With refused tags {4, 9} and the range 5 to 8, lower_bound finds 9, which is above 8, so the
    // range counts as acknowledged. The erase below removes everything up to `last`, the 4
    // included, so ranges have to be waited for in ascending order.
    auto refused = ch.refused.lower_bound(first);
    bool all_acked = refused == ch.refused.end() || *refused > last;
    ch.refused.erase(ch.refused.begin(), ch.refused.upper_bound(last));
    return all_acked;
  }

  void NotifyChannelClose(ChannelState& ch, std::shared_ptr<NoticeQueue> queue) {
    std::lock_guard lock(mu_);
    // The channel has told its listeners already, so a late one gets the recorded reason here.
    if (!ch.open) {
      queue->Offer(ch.close_error);
      queue->Close();
      return;
    }
    ch.close_listeners.push_back(std::move(queue));
  }

  // Also runs when an AmqpChannel is destroyed; after an explicit Close it then finds the channel
  // closed and returns at once.
  Status CloseChannel(ChannelState& ch) {
    std::lock_guard lock(mu_);
    if (!ch.open) return {};
    if (closed_) {
      ch.Closed(std::nullopt);
      return {};
    }
    amqp_channel_close(conn_, ch.id, AMQP_REPLY_SUCCESS);
    // CheckReply may already have marked the channel or the whole connection closed; the steps
    // below then change nothing. `ch` outlives the erase, because the channel handle holds a
    // reference of its own.
    std::optional<Error> err = CheckReply(ch, "channel.close");
    ch.Closed(std::nullopt);
    channels_.erase(ch.id);
    // Threads in WaitConfirms have to wake up to see that no more answers will come.
    confirm_cv_.notify_all();
    if (err) return Fail(*err);
    return {};
  }

  bool ChannelIsClosed(const ChannelState& ch) const {
    std::lock_guard lock(mu_);
    return !ch.open;
  }

 private:
  bool Usable(const ChannelState& ch) const { return !closed_ && ch.open; }
  // The most specific reason comes first: the channel's own, then the connection's, then the
  // general text.
  Error Closed(const ChannelState& ch) const {
    if (ch.close_error) return *ch.close_error;
    if (close_error_) return *close_error_;
    return ClosedError();
  }

  // Writes `bytes` to the connection's socket (non-blocking: waits for room with poll). Under the
  // lock, so frames of other writers never interleave. The reader waits for the lock meanwhile,
  // so a broker that takes no byte for kWriteStallMs ends the connection rather than this thread
  // and every caller of the connection waiting for ever; the reconnect sends the batch again.
  std::optional<Error> WriteAll(std::string_view bytes) {
    // Writes past the library straight to the socket, which works because Dial opens plain TCP; an
    // encrypted connection would need the library's own write path.
    int fd = amqp_get_sockfd(conn_);
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by
      // default end the process. send may take only a part, so the loop goes on with the rest.
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd out{.fd = fd, .events = POLLOUT, .revents = 0};
        // The limit holds for one wait, not for the batch: a broker that makes some room every 20
        // seconds never reaches it.
        int ready = ::poll(&out, 1, kWriteStallMs);
        if (ready == 0) {
          return errors::New(
              fmt::format("basic.publish: the broker took no data for {} ms", kWriteStallMs));
        }
        // poll also reports a broken socket as ready; the next send then gives the actual error.
        if (ready > 0 || errno == EINTR) continue;
      }
      return errors::New(fmt::format("basic.publish: {}", std::strerror(errno)));
    }
    return std::nullopt;
  }

  // Counts one message under the lock, in the order written, because the broker numbers the
  // publishes of a channel by their order of arrival.
  uint64_t Published(ChannelState& ch) {
    if (!ch.confirm) return 0;
    ch.answered.push_back(false);
    return ++ch.last_tag;
  }

  // For methods sent without waiting for an answer. A failed send leaves the connection unusable,
  // so it is marked closed here.
  Status Sent(int status, std::string_view what) {
    if (status == AMQP_STATUS_OK) return {};
    Error err = errors::New(fmt::format("{}: {}", what, amqp_error_string2(status)));
    MarkClosed(err);
    return Fail(err);
  }

  // Turns the reply of the request just made into an error, and follows up on it: a channel or
  // connection closed by the broker is acknowledged and marked closed, a library failure closes
  // the connection. Called under the lock.
  std::optional<Error> CheckReply(ChannelState& ch, std::string_view what) {
    // The library keeps only the outcome of the connection's latest request, so nothing else may
    // use `conn_` between a request and this call. The lock held by the caller ensures that.
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn_);
    std::optional<Error> err;
    switch (reply.reply_type) {
      case AMQP_RESPONSE_NORMAL:
        break;
      case AMQP_RESPONSE_NONE:
        err = errors::New(fmt::format("{}: no reply", what));
        MarkClosed(err);
        break;
      case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        err = errors::New(fmt::format("{}: {}", what, amqp_error_string2(reply.library_error)));
        MarkClosed(err);
        break;
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
          auto* m = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
          err = errors::New(fmt::format("{}: channel closed by the broker: {} {}", what,
                                        m->reply_code, Text(m->reply_text)));
          // Passes the state itself, because a channel that is still being opened is not in
          // `channels_` yet and could not be found by its id.
          BrokerClosedChannel(ch.id, &ch, *err);
        } else if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
          auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
          err = errors::New(fmt::format("{}: connection closed by the broker: {} {}", what,
                                        m->reply_code, Text(m->reply_text)));
          // The broker expects this answer before it drops the connection. Channel 0 carries the
          // methods that concern the connection as a whole.
          amqp_connection_close_ok_t ok{};
          amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          MarkClosed(err);
        } else {
          err = errors::New(fmt::format("{}: unexpected reply {:#x}", what, reply.reply.id));
        }
        break;
    }
    if (!closed_) {
      amqp_maybe_release_buffers_on_channel(conn_, ch.id);
      // The wait for this reply may have taken in frames for the reader.
      if (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_)) Wake();
    }
    return err;
  }

  // `ch` is null when the reader calls, which knows only the id. The broker is answered first in
  // either case, even for an id that is no longer in the map.
  void BrokerClosedChannel(amqp_channel_t id, ChannelState* ch, const Error& err) {
    amqp_channel_close_ok_t ok{};
    amqp_send_method(conn_, id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    if (!ch) {
      auto it = channels_.find(id);
      if (it == channels_.end()) return;
      ch = it->second.get();
    }
    ch->Closed(err);
    channels_.erase(id);
    confirm_cv_.notify_all();
  }

  // Ends the connection's life: every channel and every listener learns why. Under the lock.
  void MarkClosed(std::optional<Error> error) {
    // The first cause stays on record; failures that merely follow from it do not replace it.
    if (closed_) return;
    closed_ = true;
    closed_flag_ = true;
    close_error_ = error;
    for (auto& [id, ch] : channels_) ch->Closed(error ? error : std::optional<Error>());
    // Drops only the map's references. The channel handles keep their states, so later calls on
    // them still report the reason.
    channels_.clear();
    confirm_cv_.notify_all();
    for (auto& listener : close_listeners_) {
      listener->Offer(error);
      listener->Close();
    }
    close_listeners_.clear();
    // Lets the reader see `closed_` and leave its loop now instead of after the next tick.
    Wake();
  }

  // Adds 1 to the eventfd's counter, which makes the reader's poll return. A wake sent before the
  // reader gets to poll is not lost, since the counter stays above zero until read, and several
  // wakes become one. The socket alone would not do: frames already taken into memory do not make
  // it readable.
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  // Called by the reader under the lock. `frame` points into library buffers, so what outlives the
  // call is copied, such as the texts of the errors.
  void HandleFrame(const amqp_frame_t& frame) {
    if (frame.frame_type != AMQP_FRAME_METHOD) return;  // no consumers: no content to take
    const amqp_method_t& method = frame.payload.method;
    switch (method.id) {
      case AMQP_BASIC_ACK_METHOD:
      case AMQP_BASIC_NACK_METHOD: {
        auto it = channels_.find(frame.channel);
        // The channel may have been closed before its last confirmations were read; these have no
        // state left to go to.
        if (it == channels_.end()) return;
        if (method.id == AMQP_BASIC_ACK_METHOD) {
          auto* m = static_cast<amqp_basic_ack_t*>(method.decoded);
          it->second->Answer(m->delivery_tag, m->multiple, false);
        } else {
          auto* m = static_cast<amqp_basic_nack_t*>(method.decoded);
          it->second->Answer(m->delivery_tag, m->multiple, true);
        }
        confirm_cv_.notify_all();
        return;
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* m = static_cast<amqp_channel_close_t*>(method.decoded);
        BrokerClosedChannel(frame.channel, nullptr,
                            errors::New(fmt::format("channel closed by the broker: {} {}",
                                                    m->reply_code, Text(m->reply_text))));
        return;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* m = static_cast<amqp_connection_close_t*>(method.decoded);
        Error err = errors::New(fmt::format("connection closed by the broker: {} {}", m->reply_code,
                                            Text(m->reply_text)));
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        MarkClosed(err);
        return;
      }
      default:
        return;  // basic.return, connection.blocked and the like: nothing to do here
    }
  }

  // Each round empties the library's queue under the lock without waiting, then polls without the
  // lock, so that requests of other threads can run in between.
  void ReadLoop() {
    for (;;) {
      int fd;
      {
        std::lock_guard lock(mu_);
        if (stopping_ || closed_) return;
        for (;;) {
          amqp_frame_t frame;
          // A timeout of zero makes the call return at once when no frame is there, which ends
          // this round. The library also deals with heartbeats inside this call, so the loop has
          // to come round on a quiet socket too.
          timeval now{0, 0};
          int status = amqp_simple_wait_frame_noblock(conn_, &frame, &now);
          if (status == AMQP_STATUS_TIMEOUT) break;
          if (status != AMQP_STATUS_OK) {
            MarkClosed(errors::New(fmt::format("read: {}", amqp_error_string2(status))));
            return;
          }
          HandleFrame(frame);
          // The frame may have closed the connection, after which nothing more may be read from
          // it.
          if (closed_) return;
        }
        // Done only after the inner loop, because the decoded methods of the frames handled there
        // lie in these buffers.
        amqp_maybe_release_buffers(conn_);
        fd = amqp_get_sockfd(conn_);
      }
      pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                       {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
      ::poll(fds, 2, kReaderTickMs);
      // The read sets the counter back to zero; without it every later poll would return
      // immediately and the loop would spin.
      if (fds[1].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
      }
    }
  }

  mutable std::mutex mu_;
  // Shared by all channels and all waiting ranges, so it is signalled with notify_all and each
  // waiter tests its own condition.
  std::condition_variable confirm_cv_;
  amqp_connection_state_t conn_;
  std::string batch_;  // the frames of the batch being published; guarded by mu_
  const std::string address_;
  const int wake_fd_;
  // Written only in the constructor, which is why LocalAddr reads it without the lock.
  std::string local_addr_;
  amqp_channel_t channel_max_ = 65535;
  amqp_channel_t next_channel_ = 1;
  std::map<amqp_channel_t, std::shared_ptr<ChannelState>> channels_;
  std::vector<std::shared_ptr<NoticeQueue>> close_listeners_;
  bool closed_ = false;
  std::atomic<bool> closed_flag_ = false;
  std::optional<Error> close_error_;
  bool stopping_ = false;
  std::thread reader_;
};

// The error is dropped because a destructor has no way to return it. The client is still there:
// `client_` is released only after this body has run.
AmqpChannel::~AmqpChannel() { (void)client_->CloseChannel(*state_); }
Status AmqpChannel::ExchangeDeclare(const ExchangeParams& params) {
  return client_->ExchangeDeclare(*state_, params);
}
Result<std::string> AmqpChannel::QueueDeclare(const QueueParams& params) {
  return client_->QueueDeclare(*state_, params);
}
Status AmqpChannel::QueueBind(std::string_view queue, std::string_view key,
                              std::string_view exchange, const Table& args) {
  return client_->QueueBind(*state_, queue, key, exchange, args);
}
Status AmqpChannel::Confirm() { return client_->Confirm(*state_); }
Result<uint64_t> AmqpChannel::PublishMany(std::string_view exchange,
                                          std::span<const KeyedBody> messages) {
  return client_->PublishMany(*state_, exchange, messages);
}
Result<bool> AmqpChannel::WaitConfirms(uint64_t first, uint64_t last, const Context& ctx) {
  return client_->WaitConfirms(*state_, first, last, ctx);
}
void AmqpChannel::NotifyClose(std::shared_ptr<NoticeQueue> queue) {
  client_->NotifyChannelClose(*state_, std::move(queue));
}
Status AmqpChannel::Close() { return client_->CloseChannel(*state_); }
bool AmqpChannel::IsClosed() const { return client_->ChannelIsClosed(*state_); }

// Returns a text of its own, so the message does not depend on the library's memory once the
// connection is destroyed.
std::string LoginError(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
        return fmt::format("connection closed by the broker: {} {}", m->reply_code,
                           Text(m->reply_text));
      }
      return fmt::format("unexpected reply {:#x}", reply.reply.id);
    default:
      return "no reply";
  }
}

}  // namespace

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon marks an IPv6 address, whose own colons would run into the port: "::1" and "5672" give
  // "[::1]:5672".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::shared_ptr<ClientConnection>> Dial(const DialConfig& config) {
  std::string address = JoinHostPort(config.host, config.port);
  int port = 0;
  auto [end, ec] =
      std::from_chars(config.port.data(), config.port.data() + config.port.size(), port);
  // The parse must use up the whole text: "5672x" gives 5672 but stops before the "x" and is
  // refused.
  if (ec != std::errc() || end != config.port.data() + config.port.size() || port <= 0 ||
      port > 65535) {
    return Fail(errors::New(fmt::format("dial {}: invalid port", address)));
  }

  amqp_connection_state_t conn = amqp_new_connection();
  if (!conn) return Fail(errors::New("dial: out of memory"));
  // Every failure after this point has to go through `fail`, which destroys the connection and the
  // socket attached to it. From make_shared on, the client owns both.
  auto fail = [&](std::string message) {
    amqp_destroy_connection(conn);
    return Fail(errors::New(std::move(message)));
  };
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (!socket) return fail(fmt::format("dial {}: no socket", address));
  // Limits the connect and the login handshake separately: with 10 seconds, 9 for the one and 9
  // for the other still pass.
  timeval timeout = Timeval(config.connect_timeout);
  if (int status = amqp_socket_open_noblock(socket, config.host.c_str(), port, &timeout);
      status != AMQP_STATUS_OK) {
    return fail(fmt::format("dial {}: {}", address, amqp_error_string2(status)));
  }
  amqp_set_handshake_timeout(conn, &timeout);
  const std::string vhost = config.vhost.empty() ? "/" : config.vhost;
  // The 0 asks for no limit on channels; the broker may set one, and AmqpClient reads the agreed
  // value.
  amqp_rpc_reply_t reply = amqp_login(
      conn, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, static_cast<int>(config.heartbeat.count()),
      AMQP_SASL_METHOD_PLAIN, config.user.c_str(), config.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    return fail(fmt::format("login to {} as \"{}\": {}", address, config.user, LoginError(reply)));
  }
  // Non-blocking, because Wake is also called with the lock held and must not stall there.
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return fail("dial: eventfd failed");
  auto client = std::make_shared<AmqpClient>(conn, address, wake_fd);
  client->Start();
  return client;
}

}  // namespace tools::rabbitmq
