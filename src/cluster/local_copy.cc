/*
 * Mirrors the etcd keys under a prefix into the replica and lets writers wait until a given
 * revision has arrived. Load reads the whole prefix at one revision, and Follow then watches from
 * the revision after applied_, loading again if etcd has compacted that away. Both feed
 * ApplyEvent, which runs under mu_ and keeps states_ and the replica in step. What changed is
 * gathered under the lock and passed on by Announce after it is released, waiters first and
 * callbacks after them. Load is meant to come first, since it sets the revision at which the watch
 * starts.
 */
#include "src/cluster/local_copy.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace discovery::cluster {
namespace {

namespace asio = boost::asio;
namespace etcd = tools::etcd;
using app_models::UserContext;

// Keys read per request of a full load: a page stays well under the gateway's message size.
constexpr int64_t kLoadPage = 1000;
// Where a full load cuts the names of each kind of key into ranges read side by side.
constexpr const char* kLoadCuts[] = {"8", "H", "a", "f", "k", "p", "u"};

}  // namespace

LocalCopy::LocalCopy(etcd::Client* client, Keys keys, repository::Replica* replica,
                     LocalCopyOptions options)
    : client_(client), keys_(std::move(keys)), replica_(replica), options_(std::move(options)) {}

Task<tools::Result<std::vector<etcd::KeyValue>>> LocalCopy::ReadRange(tools::Context ctx,
                                                                      std::string from,
                                                                      std::string end,
                                                                      Revision at) {
  std::vector<etcd::KeyValue> kvs;
  for (;;) {
    auto page = co_await client_->Range(ctx, from, end, at, kLoadPage);
    if (!page) co_return tools::Fail(page.error());
    bool more = page->more && !page->kvs.empty();
    // The last key plus a zero byte is the smallest key that sorts after it, so the next page
    // neither repeats nor skips one. The check for an empty page above keeps back() valid and the
    // loop finite.
    if (more) from = page->kvs.back().key + '\0';
    std::move(page->kvs.begin(), page->kvs.end(), std::back_inserter(kvs));
    if (!more) co_return kvs;
  }
}

Task<tools::Status> LocalCopy::Load(const tools::Context& ctx) {
  // The revision of the picture: every range is read at it, so they make one consistent whole.
  const std::string end = etcd::PrefixEnd(keys_.Prefix());
  // Revision 0 asks for the latest state and the limit of 1 keeps the answer small: just the
  // revision is used, not the key.
  auto first = co_await client_->Range(ctx, keys_.Prefix(), end, 0, 1);
  if (!first) co_return tools::Fail(first.error());
  const Revision at = first->revision;
  // Most of the time of a load is etcd's, turning keys into JSON: ranges read side by side keep
  // its cores busy together. The names are cut at a few first letters; any spread of names
  // works, an even one works best.
  std::vector<std::string> bounds{keys_.Prefix()};
  // The bounds must ascend, so the "alive" keys have to sort before the module keys and the cuts
  // have to be in byte order. Two kinds with 8 bounds each, plus the prefix and the end, make 18
  // bounds and 17 half-open ranges that touch without overlapping: a name starting with "b" falls
  // into the range from "a" to "f" of its kind.
  for (const std::string& kind : {keys_.Alive(""), keys_.Module("")}) {
    bounds.push_back(kind);
    for (const char* cut : kLoadCuts) bounds.push_back(kind + cut);
  }
  bounds.push_back(end);
  auto executor = co_await asio::this_coro::executor;
  using Read = decltype(asio::co_spawn(executor, ReadRange(ctx, {}, {}, at), asio::deferred));
  // A deferred co_spawn starts nothing yet; the reads begin together when the group below is
  // awaited.
  std::vector<Read> reads;
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    reads.push_back(asio::co_spawn(executor, ReadRange(ctx, bounds[i], bounds[i + 1], at),
                                   asio::deferred));
  }
  // Waits for every read even when one has failed. Results are indexed as in reads, not by order
  // of completion, so exceptions[i] and pages[i] belong to the same range.
  auto [order, exceptions, pages] =
      co_await asio::experimental::make_parallel_group(std::move(reads))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  std::vector<etcd::KeyValue> all;
  for (size_t i = 0; i < pages.size(); ++i) {
    if (exceptions[i]) std::rethrow_exception(exceptions[i]);
    if (!pages[i]) co_return tools::Fail(pages[i].error());
    std::move(pages[i]->begin(), pages[i]->end(), std::back_inserter(all));
  }

  // Stays empty in a load, because only puts are applied there. Modules whose lease ran out before
  // the load are found through Expired() instead.
  std::vector<std::string> expired;
  std::vector<std::string> removed;
  {
    std::lock_guard lock(mu_);
    // What the copy held and etcd no longer has goes; the rest is put as read.
    replica_->SetChangeIndex(at);  // what the load changes, it changes at its revision
    std::unordered_set<std::string> kept;
    for (const etcd::KeyValue& kv : all) {
      Keys::Parsed parsed = keys_.Parse(kv.key);
      if (parsed.kind == Keys::Kind::kModule) kept.emplace(parsed.name);
    }
    // Every state is dropped and built anew from the keys read, so an "alive" flag whose key has
    // gone cannot survive. The instance's own name never enters states_, so its local record is
    // not removed here.
    for (auto it = states_.begin(); it != states_.end();) {
      if (it->second.has_record && !kept.contains(it->first)) {
        replica_->Remove(it->first);
        removed.push_back(it->first);
      }
      it = states_.erase(it);
    }
    // "alive" keys first, so that each record is published with its final status.
    std::stable_partition(all.begin(), all.end(), [&](const etcd::KeyValue& kv) {
      return keys_.Parse(kv.key).kind == Keys::Kind::kAlive;
    });
    for (const etcd::KeyValue& kv : all) ApplyEvent(true, kv, expired, removed);
    // Keeps applied_ from moving back, since waiters may already have been released on the higher
    // value.
    applied_ = std::max(applied_, at);
    broken_ = false;
    suspect_ = false;
  }
  Announce(removed, expired);
  co_return tools::Status{};
}

Task<void> LocalCopy::Follow(tools::Context ctx) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  std::chrono::milliseconds wait{100};
  bool reported = false;
  while (!ctx.IsDone()) {
    // The first revision not yet applied: after a load at 500 the watch starts at 501, and a
    // reconnect resumes after the last revision applied.
    Revision start = Applied() + 1;
    bool compacted = false;
    tools::Status ended = co_await client_->Watch(
        ctx, keys_.Prefix(), etcd::PrefixEnd(keys_.Prefix()), start, [&](etcd::WatchBatch&& batch) {
          // etcd can no longer replay from start. Loading is left until Watch has returned, as
          // this callback is not a coroutine and cannot await it.
          if (batch.compact_revision > 0) {
            compacted = true;
            return;
          }
          Apply(batch);
          wait = std::chrono::milliseconds(100);
          if (reported) {
            reported = false;
            options_.logger->LogWithCtx(tools::logging::Level::kInfo, ctx,
                                        fmt::format("etcd watch on {} resumed at revision {}",
                                                    client_->CurrentEndpoint(), start));
          }
        });
    if (ctx.IsDone()) break;
    if (compacted) {
      options_.logger->LogWithCtx(
          tools::logging::Level::kWarning, ctx,
          fmt::format("etcd compacted revision {} away: loading the whole registry again", start));
      // A successful load has cleared broken_ and moved applied_, so the watch restarts without a
      // pause. A failed one is handled below like a broken watch.
      if (auto loaded = co_await Load(ctx); loaded) continue;
    }
    {
      // broken_ is set before the waiters are released. In the other order a WaitFor could join
      // the queue just after the release and sleep on through the outage.
      std::lock_guard lock(mu_);
      broken_ = true;
    }
    Release(true);
    if (!reported) {
      reported = true;
      options_.logger->LogWithCtx(
          tools::logging::Level::kError, ctx,
          fmt::format("etcd watch broken, reads answer from this instance's copy until it "
                      "resumes: {}",
                      ended ? std::string("the stream ended") : ended.error().Text()));
    }
    pause.expires_after(wait);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    // The pause grows 100, 200, 400, 800, then 1000 ms; a batch that is applied sets it back to
    // 100.
    wait = std::min(wait * 2, std::chrono::milliseconds(1000));
  }
}

Task<bool> LocalCopy::WaitFor(Revision revision) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, revision](auto handler) {
        // Resumed on the waiter's own executor, whichever thread releases it.
        auto executor = asio::get_associated_executor(handler);
        std::move_only_function<void()> resume = [executor,
                                                  handler = std::move(handler)]() mutable {
          asio::post(executor, std::move(handler));
        };
        // The test and the push happen under one lock, so Release cannot run between them and miss
        // this waiter.
        std::unique_lock lock(mu_);
        if (applied_ >= revision || broken_) {
          lock.unlock();
          resume();
          return;
        }
        waiters_.push_back({revision, std::move(resume)});
      },
      asio::use_awaitable);
  // Being resumed does not mean success, as a broken watch wakes waiters too. A wait for 42 that
  // is cut off at 40 returns false.
  std::lock_guard lock(mu_);
  co_return applied_ >= revision;
}

std::optional<ModuleState> LocalCopy::State(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(std::string(name));
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> LocalCopy::Expired() const {
  std::vector<std::string> names;
  std::lock_guard lock(mu_);
  for (const auto& [name, state] : states_) {
    // The same condition under which Publish shows a module as "UNKNOWN".
    if (state.has_record && state.stored_up && !state.alive) names.push_back(name);
  }
  return names;
}

Revision LocalCopy::Applied() const {
  std::lock_guard lock(mu_);
  return applied_;
}

bool LocalCopy::Stale() const {
  return broken_.load(std::memory_order_relaxed) || suspect_.load(std::memory_order_relaxed);
}

void LocalCopy::SuspectStale() {
  std::lock_guard lock(mu_);
  suspect_ = true;
}

void LocalCopy::Answered() {
  // Most calls find nothing to clear: no lock, and no write to a shared line.
  if (!suspect_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  suspect_ = false;
}

// Applies one watch answer in the order of its events, moving applied_ along with them. The lock
// is released before Announce because Release and the public getters take mu_ again, which is not
// recursive.
void LocalCopy::Apply(const etcd::WatchBatch& batch) {
  std::vector<std::string> expired;
  std::vector<std::string> removed;
  {
    std::lock_guard lock(mu_);
    for (const etcd::WatchEvent& event : batch.events) {
      replica_->SetChangeIndex(event.kv.mod_revision);
      ApplyEvent(event.type == etcd::WatchEvent::Type::kPut, event.kv, expired, removed);
      applied_ = std::max(applied_, event.kv.mod_revision);
    }
    // A batch's header names the store's revision when it was sent, which may be ahead of the
    // events that a watch catching up has delivered so far; only a progress notice (no events,
    // not the first answer) says that everything up to it has been delivered.
    if (batch.events.empty() && !batch.created) applied_ = std::max(applied_, batch.revision);
    // Even the empty first answer clears both flags, since it shows that the stream is up again.
    broken_ = false;
    suspect_ = false;
  }
  Announce(removed, expired);
}

// Needs mu_ held. Names to report are appended to expired and removed instead of being reported
// here, as the callbacks must run without the lock.
void LocalCopy::ApplyEvent(bool put, const etcd::KeyValue& kv, std::vector<std::string>& expired,
                           std::vector<std::string>& removed) {
  Keys::Parsed parsed = keys_.Parse(kv.key);
  if (parsed.kind == Keys::Kind::kOther || parsed.name == options_.self_name) return;
  std::string name(parsed.name);
  ModuleState& state = states_[name];
  if (parsed.kind == Keys::Kind::kAlive) {
    bool was_alive = std::exchange(state.alive, put);
    // Only a flip of the key under a record stored "UP" changes what is read. Deleting the key
    // turns the status to "UNKNOWN" and reports the name; putting it back restores "UP" with no
    // write of the record. A repeated put does nothing.
    if (state.has_record && state.stored_up && was_alive != put) {
      auto record = replica_->GetByName(UserContext(tools::context::Background()), name);
      if (record) Publish(*std::move(record), state);
      if (!put) expired.push_back(name);
    }
  } else if (put) {
    auto record = DecodeRecord(kv.value);
    // states_ is keyed by the name in the key while the replica receives the name in the record,
    // so the two must agree or they would drift apart.
    if (!record || record->service.name != name) {
      options_.logger->LogWithCtx(
          tools::logging::Level::kError, tools::context::Background(),
          fmt::format("etcd key {} holds no record of its module, left out: {}", kv.key,
                      record ? std::string("another name") : record.error().Text()));
      return;
    }
    state.has_record = true;
    state.id = record->service.id;
    state.mod_revision = kv.mod_revision;
    state.lease = record->lease;
    // Kept apart from the replica, which holds the derived status and so cannot tell a stored
    // "UNKNOWN" from a lapsed "UP". It must be set before Publish, which reads it.
    state.stored_up = record->service.status == app_models::status::Up;
    Publish(std::move(record->service), state);
  } else {
    if (state.has_record) {
      replica_->Remove(name);
      removed.push_back(name);
    }
    state.has_record = false;
  }
  // An entry lives as long as either key exists, so an "alive" key that arrives before its record
  // is remembered. state refers into the map and dangles after the erase, so this has to come
  // last.
  if (!state.has_record && !state.alive) states_.erase(name);
}

void LocalCopy::Publish(app_models::Service service, const ModuleState& state) {
  // A status other than "UP" is shown as stored, whether or not the "alive" key is there.
  if (state.stored_up) {
    service.status = state.alive ? app_models::status::Up : app_models::status::Unknown;
  }
  replica_->Put(service);
}

void LocalCopy::Announce(const std::vector<std::string>& removed,
                         const std::vector<std::string>& expired) {
  Release(false);
  if (options_.removed) {
    for (const std::string& name : removed) options_.removed(name);
  }
  if (options_.expired) {
    for (const std::string& name : expired) options_.expired(name);
  }
}

void LocalCopy::Release(bool all) {
  std::vector<Waiter> ready;
  {
    std::lock_guard lock(mu_);
    // Moves the waiters to be woken to the back. With applied_ at 42, those for 41 and 42 go and
    // the one for 43 stays; with all set, everyone goes.
    auto keep = std::partition(waiters_.begin(), waiters_.end(),
                               [&](const Waiter& w) { return !all && w.revision > applied_; });
    std::move(keep, waiters_.end(), std::back_inserter(ready));
    waiters_.erase(keep, waiters_.end());
  }
  // Called without mu_, which a resumed WaitFor takes again to read its result.
  for (Waiter& waiter : ready) waiter.resume();
}

}  // namespace discovery::cluster
