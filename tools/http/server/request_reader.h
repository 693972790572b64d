// Reads requests from the bytes of a connection within the server's limits. It does no I/O: the
// server's sessions feed it what they receive and act on each step, and a fuzz target can feed
// it anything. One reader serves one connection, one request after the other.
//
//   RequestReader reader(limits);
//   http::Request request;
//   reader.Begin(request);
//   std::size_t taken = 0;
//   switch (reader.Put(received, taken)) {   // the bytes not taken are offered again, with
//     case Step::kMore: ...                  // what arrives after them
//     case Step::kContinue: ...              // write "100 Continue", then Put the rest
//     case Step::kDone: ...                  // answer; bytes not taken start the next request
//     case Step::kRefused: ...               // answer reader.Refusal() and close
//   }
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "tools/http/message.h"
#include "tools/http/server/byte_budget.h"

namespace tools::http_server {

struct ReaderLimits {
  // Request line plus header block; larger: 431.
  std::size_t max_header_bytes = std::size_t{1} << 20;
  // Body, declared or streamed; larger: 413.
  std::size_t max_body_bytes = std::size_t{4} << 20;
  // Asked once per request that has a body, when its header block is complete (path and query
  // split): false drops the body as it arrives instead of keeping it in the request. Null: every
  // body is kept.
  std::function<bool(const http::Request&)> keeps_body;
  // Bodies held across the server's connections. A kept body takes its declared length once its
  // header block is complete (a chunked one each chunk as it arrives) and gives it back at
  // GiveBackBody; one that does not fit: 503. Null: no bound.
  ByteBudget* bodies = nullptr;
};

// The longest line of a chunked body's framing that is not data: a chunk-size line with its
// extensions, and the last chunk's line together with the trailer section. Longer: 400.
inline constexpr std::size_t kMaxChunkFramingBytes = 4096;

// The status codes of refusals that both the reader and the server answer.
inline constexpr unsigned kBodyTooLarge = 413;
inline constexpr unsigned kUnavailable = 503;

class RequestReader {
 public:
  enum class Step {
    kMore,      // needs more bytes; those not taken must be offered again before them
    kContinue,  // the client waits for "100 Continue" before it sends the body
    kDone,      // the request is complete
    kRefused,   // the request is refused with Refusal(); the connection cannot go on
  };

  // `limits` must outlive the reader.
  explicit RequestReader(const ReaderLimits& limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Starts reading the next request into `request`, which must outlive the reading.
  void Begin(http::Request& request);
  // Parses what it can of `bytes`; `taken` says how many it used.
  Step Put(std::string_view bytes, std::size_t& taken);

  // The status of a refusal: 400, 413, 431, or 503 for a body that the budget cannot hold.
  unsigned Refusal() const;
  // Some byte of the current request has been parsed.
  bool Started() const;
  // The header block of the current request is complete.
  bool HeaderDone() const;
  // Known once the header block is complete.
  bool KeepAlive() const;
  bool HeadRequest() const;
  unsigned Version() const;  // 10 for HTTP/1.0, 11 for HTTP/1.1

  // Gives the bytes that the current request's body took back to ReaderLimits::bodies; called
  // once the request is handled, and by Begin and the destructor.
  void GiveBackBody();

 private:
  // Made once per connection; each request gets a fresh parser inside it.
  struct State;
  const ReaderLimits& limits_;
  std::unique_ptr<State> state_;
};

}  // namespace tools::http_server
