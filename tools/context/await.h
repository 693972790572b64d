// Waiting for a scope from a coroutine, on the coroutine's own executor: the wait is an Asio
// timer, so no thread is parked while it lasts, and the coroutine resumes on its own executor
// whichever thread ends the scope.
//
//   if (co_await context::AwaitDone(ctx, 5s)) {
//     // the scope ended (cancelled, or its deadline passed): ctx.Err() says why
//   } else {
//     // 5 s passed first
//   }
//
// The executor must run one handler at a time (an io_context run by one thread, or a strand),
// as every executor of this program does.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "tools/context/context.h"

namespace tools::context {

// Completes when `ctx` ends, when its deadline passes, or when `timeout` (if given) passes,
// whichever comes first. True when the scope ended or its deadline passed. Without a timeout a
// scope that cannot end is waited for until the coroutine is destroyed.
// The scope is taken by value, so the caller need not keep it alive across the wait.
boost::asio::awaitable<bool> AwaitDone(Context ctx,
                                       std::optional<Context::Clock::duration> timeout = {});

}  // namespace tools::context
