// Fuzz target for the decoding of a module's statistics answer, as a statistics query meets it:
// the probe client over a transport that answers with the input. Besides crashes, leaks and
// hangs it stops on broken promises: a JSON answer that nests deeper than the bound is never
// taken, a JSON answer that is taken is JSON, and a failure carries the query's message.
//
// Input: one byte for the content type (bit 0: XML, bit 1: the gateway's record) and the status
// (bit 2: 201 instead of 200), then the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "src/remote_service/remote_service.h"
#include "tools/json/json.h"

namespace {

namespace remote = tools::remote;

// How deep the input's brackets go, strings skipped.
int Depth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool xml = (data[0] & 1) != 0;
  const bool gateway = (data[0] & 2) != 0;
  const unsigned status = (data[0] & 4) != 0 ? 201 : 200;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto answer = [&](remote::Request) -> remote::Task<tools::Result<remote::Response>> {
    remote::Response response{.status_code = status, .status = std::to_string(status),
                              .body = body};
    response.headers.Set("Content-Type", xml ? "application/xml" : "application/json");
    co_return response;
  };
  auto service = remote::NewHTTPClientService({[&](remote::Client& client) {
    client.transport = std::make_shared<remote::RoundTripper>(answer);
  }});
  auto probe = discovery::remote_service::NewClient(service);

  bool ok = false;
  std::string error;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, [&]() -> remote::Task<void> {
    if (gateway) {
      auto stats = co_await probe->GetStatsGateway(tools::Context(), "http://module");
      ok = stats.has_value();
      if (!ok) error = stats.error().Text();
    } else {
      auto stats = co_await probe->GetStats(tools::Context(), "http://module");
      ok = stats.has_value();
      if (!ok) error = stats.error().Text();
    }
  }, boost::asio::detached);
  io.run();

  if (ok && status != 200) __builtin_trap();
  if (!ok && !error.starts_with("remote_service client GetStats")) __builtin_trap();
  if (ok && !xml) {
    // The JSON reader takes a NUL byte for the end of its input, as it does for a C string.
    if (Depth(std::string_view(body).substr(0, body.find('\0'))) > 100) __builtin_trap();
    // Only JSON is taken; a number beyond a double's range is JSON all the same (the reader
    // keeps its text, and a member that ignores it never sees it).
    if (!nlohmann::json::accept(body) && !tools::json::Parse(body)) __builtin_trap();
  }
  return 0;
}
