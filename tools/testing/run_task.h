// Runs a coroutine to its end on an io_context of its own, for tests of handlers and middleware
// that need no sockets. An exception that escapes the coroutine is rethrown.
//
//   tools::Status beat = tools::testing::Await(use_case->Heartbeat(ctx, "files"));
#pragma once

#include <optional>
#include <utility>

#include "tools/http/handler.h"

namespace tools::testing {

void RunTask(http::Task<> task);

namespace internal {
template <typename T>
http::Task<> Keep(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
}  // namespace internal

// Runs an awaitable that yields a value to its end and returns the value.
template <typename T>
T Await(boost::asio::awaitable<T> task) {
  std::optional<T> out;
  RunTask(internal::Keep(std::move(task), out));
  return std::move(*out);
}

// Runs `handler` on `request` and returns its response.
http::Response Serve(const http::Handler& handler, http::Request& request);

}  // namespace tools::testing
