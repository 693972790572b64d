/*
 * Drives a coroutine on the calling thread: co_spawn queues it on a local io_context, run()
 * returns when no work is left, and the exception captured by the completion handler is then
 * rethrown.
 */
#include "tools/testing/run_task.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tools::testing {

void RunTask(http::Task<> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

http::Response Serve(const http::Handler& handler, http::Request& request) {
  http::Response response;
  RunTask(handler(request, response));
  return response;
}

}  // namespace tools::testing
