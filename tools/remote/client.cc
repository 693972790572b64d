#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "tools/http/via.h"
#include "tools/remote/remote.h"

namespace tools::remote {
namespace {

namespace urls = boost::urls;

// Fields that only the original host may see again.
constexpr std::string_view kSensitiveFields[] = {"Authorization", "Cookie", "Proxy-Authorization"};
// Fields that describe a body, dropped with the body.
constexpr std::string_view kBodyFields[] = {"Content-Type", "Content-Length", "Content-Encoding",
                                            "Transfer-Encoding"};

bool IsRedirect(unsigned status_code) {
  return status_code == 301 || status_code == 302 || status_code == 303 || status_code == 307 ||
         status_code == 308;
}

// The request for the hop that `response` points to; nullopt when the response is final (no
// redirect status, or no usable Location).
std::optional<Request> NextHop(const Request& request, const Response& response) {
  if (!IsRedirect(response.status_code)) return std::nullopt;
  auto location = response.headers.Get("Location");
  if (!location || location->empty()) return std::nullopt;
  auto base = urls::parse_uri(request.url);
  auto reference = urls::parse_uri_reference(*location);
  if (!base || !reference) return std::nullopt;
  urls::url target;
  if (!urls::resolve(*base, *reference, target)) return std::nullopt;

  Request next{
      .context = request.context,
      .method = request.method,
      .url = std::string(target.buffer()),
      .headers = request.headers,
  };
  // 307 and 308 repeat the request as it was; the older codes turn it into a GET without a
  // body, as every client does (a HEAD stays a HEAD).
  if (response.status_code == 307 || response.status_code == 308) {
    next.body = request.body;
  } else {
    if (next.method != "HEAD") next.method = "GET";
    for (std::string_view field : kBodyFields) next.headers.Remove(field);
  }
  // Credentials and a chosen Host field stay with the host they were meant for.
  if (target.encoded_host_and_port() == base->encoded_host_and_port() &&
      target.scheme_id() == base->scheme_id()) {
    next.host = request.host;
  } else {
    for (std::string_view field : kSensitiveFields) next.headers.Remove(field);
  }
  return next;
}

// The protocol of Via entries: what the service speaks when it sends a request on.
constexpr std::string_view kViaProtocol = "1.1";

class ViaTransport final : public Transport {
 public:
  ViaTransport(std::shared_ptr<const Transport> inner, std::string received_by)
      : inner_(std::move(inner)), entry_(fmt::format("{} {}", kViaProtocol, received_by)) {}

  Task<Result<Response>> RoundTrip(Request request) const override {
    std::vector<std::string_view> entries = request.headers.Values(http::kVia);
    if (entries.empty()) {
      request.headers.Add(std::string(http::kVia), entry_);
    } else {
      entries.push_back(entry_);
      request.headers.Set(std::string(http::kVia), fmt::format("{}", fmt::join(entries, ", ")));
    }
    return inner_->RoundTrip(std::move(request));
  }

 private:
  std::shared_ptr<const Transport> inner_;
  std::string entry_;
};

class Service final : public HTTPClientService {
 public:
  explicit Service(Client client) : client_(std::move(client)) {}
  const Client& GetClient() const override { return client_; }

 private:
  Client client_;
};

}  // namespace

Task<Result<Response>> Client::Do(Request request) const {
  if (!transport) throw Panic("tools remote Client transport is nil!");
  // The frame keeps the transport alive even if the client is replaced meanwhile.
  std::shared_ptr<const Transport> hop_transport = transport;
  for (int redirects = 0;; ++redirects) {
    Result<Response> result = co_await hop_transport->RoundTrip(request);
    if (!result) co_return result;
    std::optional<Request> next = NextHop(request, *result);
    if (!next) co_return result;
    if (redirects == kMaxRedirects) co_return Fail(errors::New(std::string(kTooManyRedirects)));
    request = std::move(*next);
  }
}

Task<Result<Response>> Client::Get(const Context& ctx, std::string url) const {
  return Do(Request{.context = ctx, .method = "GET", .url = std::move(url)});
}

Option WithLogger(LoggerConfig config) {
  return [config = std::move(config)](Client& client) {
    client.transport = NewTransport(std::move(client.transport), config);
  };
}

Option WithVia(std::string received_by) {
  return [received_by = std::move(received_by)](Client& client) {
    client.transport = NewViaTransport(std::move(client.transport), received_by);
  };
}

std::shared_ptr<const Transport> NewViaTransport(std::shared_ptr<const Transport> inner,
                                                 std::string received_by) {
  return std::make_shared<const ViaTransport>(std::move(inner), std::move(received_by));
}

Option WithTraceInjection() {
  return
      [](Client& client) { client.transport = NewTracingTransport(std::move(client.transport)); };
}

std::shared_ptr<const HTTPClientService> NewHTTPClientService(std::vector<Option> options,
                                                              NetworkOptions network) {
  Client client;
  if (network.max_body_size > 0 || !network.allowed_networks.AllowsAny() || network.curl_only) {
    client.transport = NewNetworkTransport(std::move(network));
  }
  for (const Option& option : options) option(client);
  return std::make_shared<const Service>(std::move(client));
}

}  // namespace tools::remote
