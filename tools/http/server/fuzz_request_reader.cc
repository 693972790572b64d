// Fuzz target for request reading: the parser under the header, body and chunk-framing limits,
// fed in pieces, request after request on one connection, the way a session feeds it. Besides
// crashes, leaks and hangs it stops on broken promises: what the reader leaves untaken stays
// within the limits (a client cannot make a connection hold more), a refusal is 400, 413 or 431,
// a finished request has a path and a body within the limit, and a dropped body stays empty.
//
// Input: one byte for the piece size, one for the limits and whether bodies are kept, then the
// bytes of the connection.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/http/server/request_reader.h"

namespace {

using tools::http_server::kMaxChunkFramingBytes;
using tools::http_server::ReaderLimits;
using tools::http_server::RequestReader;
using Step = RequestReader::Step;

constexpr int kLargestPipeline = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] * 4;
  const bool keep_all = (data[1] & 0x80) != 0;
  bool dropped = false;
  const ReaderLimits limits{
      .max_header_bytes = 64 + (data[1] & 0x0F) * 128u,
      .max_body_bytes = std::size_t{16} << ((data[1] >> 4) & 0x07),
      .keeps_body = keep_all ? std::function<bool(const tools::http::Request&)>()
                             : [&](const tools::http::Request& request) {
                                 dropped = !request.path.starts_with("/k");
                                 return !dropped;
                               },
  };
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  RequestReader reader(limits);
  std::string pending;
  std::size_t at = 0;
  for (int requests = 0; requests < kLargestPipeline; ++requests) {
    tools::http::Request request;
    reader.Begin(request);
    dropped = false;
    Step step = Step::kMore;
    for (;;) {
      std::size_t taken = 0;
      step = reader.Put(pending, taken);
      if (taken > pending.size()) __builtin_trap();
      pending.erase(0, taken);
      if (step == Step::kContinue) continue;
      if (step != Step::kMore) break;
      // What waits for more bytes is part of a header or of the chunked framing.
      if (pending.size() > std::max(limits.max_header_bytes, kMaxChunkFramingBytes)) {
        __builtin_trap();
      }
      if (at == input.size()) break;
      const std::string_view next = input.substr(at, piece);
      pending.append(next);
      at += next.size();
    }
    if (step == Step::kRefused) {
      const unsigned status = reader.Refusal();
      if (status != 400 && status != 413 && status != 431) __builtin_trap();
      break;
    }
    if (step != Step::kDone) break;
    if (!request.path.starts_with('/') || request.body.size() > limits.max_body_bytes ||
        (dropped && !request.body.empty())) {
      __builtin_trap();
    }
    if (!reader.KeepAlive()) break;
  }
  return 0;
}
