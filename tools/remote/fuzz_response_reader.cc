// Fuzz target for the plain path's reading of an answer: a peer on loopback writes the input as
// its answer to one request and closes, and the exchange reads it under a body bound. Besides
// crashes, leaks and hangs it stops on broken promises: an answer that is taken has a final
// status (no interim 1xx but 101) and a body within the bound, and a failure is an error, never
// a hang past the exchange's deadline.
//
// Input: the bytes of the answer.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "tools/remote/remote.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int64_t kBound = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = fmt::format("http://127.0.0.1:{}/", acceptor.local_endpoint().port());

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
        std::string head;
        co_await asio::async_read_until(peer, asio::dynamic_buffer(head), "\r\n\r\n",
                                        asio::use_awaitable);
        co_await asio::async_write(peer, asio::buffer(answer), asio::use_awaitable);
        boost::system::error_code ignored;
        peer.shutdown(tcp::socket::shutdown_both, ignored);
      },
      [](std::exception_ptr) {});

  std::optional<tools::Result<tools::remote::Response>> result;
  tools::remote::Client client{
      .transport = tools::remote::NewNetworkTransport({.max_body_size = kBound})};
  auto [ctx, cancel] = tools::context::WithTimeout(tools::Context(), std::chrono::seconds(5));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // One exchange: a redirect is an answer like any other here.
        result.emplace(co_await client.transport->RoundTrip({.context = ctx, .url = url}));
      },
      asio::detached);
  io.run();
  cancel();

  if (!result) __builtin_trap();
  if (*result) {
    const auto& response = **result;
    if (response.body.size() > static_cast<size_t>(kBound)) __builtin_trap();
    if (response.status_code / 100 == 1 && response.status_code != 101) __builtin_trap();
  }
  return 0;
}
