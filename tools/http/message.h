// HTTP requests and responses as handlers and middleware see them: plain values that know
// nothing about sockets. The server fills a Request from the wire; the router adds the matched
// route and its parameters; handlers fill the Response.
//
// A handler that answers with a body it does not have yet (an event stream) sets
// Response::stream instead of a body; the server writes the status and headers, then runs it:
//
//   response.headers.Set("Content-Type", "text/event-stream");
//   response.stream = [](http::ResponseStream& out) -> http::Task<> {
//     while (co_await out.Write(NextPiece())) {}  // false once the client or the server is gone
//   };
//
// A handler whose answer waits for something (a request held until a change) sets
// Response::later: the chain returns at once and its frames go, and the server then runs the
// function, which completes the response, and writes what it left:
//
//   response.later = [](http::Request& request, http::Response& response) -> http::Task<> {
//     co_await feed.WaitBeyond(seen, 30s, request.context);  // ends early if the client hangs up
//     response.body = Current();
//   };
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tools/context/context.h"
#include "tools/errors/errors.h"

namespace tools::http {

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  void Add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }
  // Replaces every field of that name by one.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  // The first value of the field, if present.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// A coroutine on the server's io_context.
template <typename T = void>
using Task = boost::asio::awaitable<T>;

// The writing end of a streamed answer, handed to Response::stream by the server. One coroutine
// writes at a time. The stream ends when the client goes away (a write fails, or the client
// hangs up while nothing is written), when the client takes no byte for the server's stall
// time-out, or when the server shuts down: Scope() ends then, Write fails from then on, and
// whatever the function awaits is cancelled (an asio operation completes with
// operation_aborted; awaiting a further one throws it, which the server takes as the end).
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Writes `bytes` as one piece (one chunk on HTTP/1.1) and flushes it; completes once the
  // kernel has taken it all, so a stream holds no more than the piece in hand. An error once the
  // stream has ended (the connection is then dropped); empty bytes write nothing.
  virtual Task<Status> Write(std::string_view bytes) = 0;
  // The request's scope, kept running for the stream: ends when the stream does, with
  // ErrStreamServerClosed() as the cause at a shutdown.
  virtual const Context& Scope() const = 0;
  // Body bytes written so far, without the framing.
  virtual int64_t BytesWritten() const = 0;
};

using StreamFunction = std::function<Task<>(ResponseStream&)>;

struct Request;
struct Response;
using LaterFunction = std::function<Task<>(Request&, Response&)>;

// The cause of a stream scope's end at a server shutdown.
const Error& ErrStreamServerClosed();

struct Request {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;    // the path part of the target, not decoded
  std::string query;   // the query part of the target, without "?", not decoded
  Headers headers;
  std::string body;
  std::string remote_address;  // "ip:port" of the peer

  // The request's scope: a child of the server's run scope, carrying the span once traced.
  Context context;
  // Set by the router: the matched route pattern ("/api/v1/discovery/:name") and the
  // percent-decoded values of its parameters, in pattern order.
  std::string route;
  std::vector<std::pair<std::string, std::string>> params;
  // Errors that handlers attach for the request log.
  std::vector<Error> errors;
  // Per-request values that middleware and handlers share.
  std::map<std::string, std::any, std::less<>> keys;

  std::optional<std::string_view> Param(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // A body that many responses share, such as a static file: when set, it is written instead of
  // `body`, and no response copies it.
  std::shared_ptr<const std::string> shared_body;
  // Set when the client is known to be gone: the server writes nothing and closes the connection.
  bool abandon = false;
  // A streamed body: when set, `body` is ignored, the header block goes out without a length
  // (chunked on HTTP/1.1; on HTTP/1.0 the end of the connection ends the body) and the server
  // then runs the function until it returns or the stream ends. Not run for HEAD or a status
  // without a body. The request stays in hand (its scope runs) until the function returns.
  StreamFunction stream;
  // An answer completed later: when set, the server runs it once the chain has returned, with the
  // request and this response as the chain left them, then writes the response as the function
  // leaves it (which must set neither `stream` nor `later`). The request stays in hand meanwhile,
  // and a shutdown waits for it like for any request in flight. Its scope (request.context) ends
  // when the client hangs up: a function that waits should watch it and return soon after. Not run
  // for a response marked `abandon`.
  LaterFunction later;
  // Run by the server with the request and the response once `later` has returned (also when it
  // threw), in the order added (OnLaterAnswer adds them).
  std::vector<std::function<void(const Request&, const Response&)>> later_done;

  // The body to write: the shared one when set.
  std::string_view Body() const { return shared_body ? std::string_view(*shared_body) : body; }
};

// Body bytes of the response so far; -1 while nothing was written (the router writes its
// not-found text only after the chain).
inline int64_t WrittenBodySize(const Response& response) {
  const std::string_view body = response.Body();
  return body.empty() ? -1 : static_cast<int64_t>(body.size());
}

// For middleware that records a request once it is over: when the response is streamed, wraps
// its function so that `done` runs once the stream has ended (also when the function throws),
// and returns true; false when the response is not streamed (it is over once written).
bool OnStreamEnd(Response& response, std::function<void(const ResponseStream&)> done);
// The same for an answer completed later: `done` runs with the response once Response::later
// has returned (also when it threw), and returns true; false when the response is not completed
// later.
bool OnLaterAnswer(Response& response, std::function<void(const Request&, const Response&)> done);

}  // namespace tools::http
