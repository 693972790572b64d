/*
 * Runs a loop that competes for one etcd key bound to a lease and keeps the outcome in leader_,
 * which other threads may read. lease_ steers it: while nonzero, a round renews that lease; at
 * zero, a round grants a new one and tries to create the key with it. A failed renewal ends
 * leadership at once, and the next attempt waits for the following round.
 */
#include "src/cluster/election.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace discovery::cluster {
namespace {
namespace asio = boost::asio;
namespace etcd = tools::etcd;
}  // namespace

Election::Election(etcd::Client* client, std::string key, ElectionOptions options)
    : client_(client), key_(std::move(key)), options_(std::move(options)) {}

asio::awaitable<void> Election::Run(tools::Context ctx) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!ctx.IsDone()) {
    co_await Round(ctx);
    if (options_.round) options_.round(Leader());
    tick.expires_after(options_.period);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // ctx has ended by now, so the revoke gets a context of its own; one derived from ctx would be
  // done already.
  if (lease_ != 0) {
    // Given up at once rather than left to run out, so another instance takes over now.
    auto [bounded, cancel] =
        tools::context::WithTimeout(tools::context::Background(), std::chrono::seconds(1));
    (void)co_await client_->Revoke(bounded, lease_);
    cancel();
    Become(false, ctx, "the instance stops");
  }
}

asio::awaitable<void> Election::Round(const tools::Context& ctx) {
  // With the defaults a hanging renewal is dropped after 1 s, about 2 s after the previous round
  // ended and so within the 3 s TTL.
  auto [bounded, cancel] = tools::context::WithTimeout(ctx, options_.period);
  co_await Try(ctx, bounded);
  cancel();
}

asio::awaitable<void> Election::Try(const tools::Context& ctx, const tools::Context& bounded) {
  if (lease_ != 0) {
    auto ttl = co_await client_->KeepAlive(bounded, lease_);
    if (ttl && *ttl > 0) co_return;
    lease_ = 0;
    Become(false, ctx, ttl ? "its lease ran out" : ttl.error().Text());
    co_return;
  }
  auto lease = co_await client_->Grant(bounded, options_.ttl_seconds);
  if (!lease) co_return;
  // A create revision of 0 means that the key does not exist, so of several instances trying
  // together one succeeds; the others give back the lease they were just granted.
  std::vector<etcd::Compare> vacant{
      {.key = key_, .target = etcd::Compare::Target::kCreateRevision, .number = 0}};
  std::vector<etcd::Operation> take{etcd::Operation::Put(key_, options_.candidate, *lease)};
  auto won = co_await client_->Txn(bounded, std::move(vacant), std::move(take));
  if (won && won->succeeded) {
    lease_ = *lease;
    Become(true, ctx, "it holds the key");
    co_return;
  }
  (void)co_await client_->Revoke(bounded, *lease);
}

void Election::Become(bool leader, const tools::Context& ctx, std::string_view why) {
  if (leader_.exchange(leader) == leader) return;
  options_.logger->LogWithCtx(
      tools::logging::Level::kInfo, ctx,
      fmt::format("{} the statistics passes of the cluster ({}): {}",
                  leader ? "this instance now runs" : "this instance no longer runs", key_, why));
}

}  // namespace discovery::cluster
