#include "tools/context/await.h"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tools::context {
namespace {

namespace asio = boost::asio;
using Clock = Context::Clock;

// now + timeout without overflow: a timeout too long to represent waits for ever.
Clock::time_point After(Clock::duration timeout) {
  Clock::time_point now = Clock::now();
  if (timeout <= Clock::duration::zero()) return now;
  if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

}  // namespace

asio::awaitable<bool> AwaitDone(Context ctx, std::optional<Clock::duration> timeout) {
  std::optional<Clock::time_point> deadline = ctx.Deadline();
  Clock::time_point until = timeout ? After(*timeout) : Clock::time_point::max();
  if (deadline && *deadline < until) until = *deadline;
  if (ctx.IsDone()) co_return true;

  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, until);
  // Moving the expiry to the past both ends a wait in progress and makes a wait that has not
  // started yet complete at once, so an end that comes before the wait begins is not lost.
  DoneSubscription stop = ctx.OnDone([timer] {
    asio::post(timer->get_executor(), [timer] { timer->expires_at(Clock::time_point::min()); });
  });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ctx.IsDone() || (deadline && Clock::now() >= *deadline);
}

}  // namespace tools::context
