// HTTP requests and responses as handlers and middleware see them: plain values that know
// nothing about sockets. The server fills a Request from the wire; the router adds the matched
// route and its parameters; handlers fill the Response.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  // The body to write: the shared one when set.
  std::string_view Body() const { return shared_body ? std::string_view(*shared_body) : body; }
};

// Body bytes of the response so far; -1 while nothing was written (the router writes its
// not-found text only after the chain).
inline int64_t WrittenBodySize(const Response& response) {
  const std::string_view body = response.Body();
  return body.empty() ? -1 : static_cast<int64_t>(body.size());
}

}  // namespace tools::http
