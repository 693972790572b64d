// How request handling is composed: a handler turns a request into a response and may suspend
// on I/O (it is a coroutine on the server's io_context); a middleware wraps the rest of the chain
// and decides whether, and around what, the rest runs.
#pragma once

#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tools/http/message.h"

namespace tools::http {

using Handler = std::function<Task<>(Request&, Response&)>;

// Runs its own part and, unless it answers by itself, awaits `next` for the rest of the chain.
// `next` stays valid for the whole call.
using Middleware = std::function<Task<>(Request&, Response&, const Handler& next)>;

// The handler that runs `middlewares` in order around `last`.
Handler Chain(const std::vector<Middleware>& middlewares, Handler last);

}  // namespace tools::http
