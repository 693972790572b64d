#include "tools/http/server/request_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>

namespace tools::http_server {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;

constexpr unsigned kBadRequest = 400;
constexpr unsigned kHeaderTooLarge = 431;

bool ValidPercentEscapes(std::string_view path) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    if (i + 2 >= path.size() || !hex(path[i + 1]) || !hex(path[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Splits the request target into path and query; false when it is no usable target.
bool SplitTarget(http::Request& request) {
  std::string_view target = request.target;
  if (target.starts_with('/')) {
    auto mark = target.find('?');
    request.path.assign(target.substr(0, mark));
    if (mark != std::string_view::npos) request.query.assign(target.substr(mark + 1));
  } else {
    // The absolute form ("http://host/path?q") that HTTP/1.1 servers must accept too. It names
    // a host (RFC 9110 4.2.1), and its path is one of this server's: empty or from "/" on.
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url || !url->has_authority() || url->encoded_host().empty()) return false;
    request.path = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
    request.query = std::string(url->encoded_query());
  }
  return request.path.starts_with('/') && ValidPercentEscapes(request.path);
}

// A Host value is an authority without user information ("example.com:8080", "[::1]", or empty).
bool ValidHost(std::string_view value) {
  auto authority = boost::urls::parse_authority(value);
  return authority && !authority->has_userinfo();
}

}  // namespace

// Parses a request straight into the handlers' Request: header fields of any size up to the
// header limit, and the body as it comes (or nowhere, when the route reads none).
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  // `budget` (may be null) holds the chunks of a kept chunked body; `reserved` counts what they
  // took.
  RequestParser(http::Request& request, ByteBudget* budget, std::size_t& reserved)
      : request_(request), budget_(budget), reserved_(reserved) {}

  bhttp::verb method() const { return method_; }
  unsigned version() const { return version_; }
  int host_fields() const { return host_fields_; }
  bool expects_continue() const { return expects_continue_; }
  void drop_body() { drop_body_ = true; }
  bool body_dropped() const { return drop_body_; }
  bool over_budget() const { return over_budget_; }

 private:
  void on_request_impl(bhttp::verb method, beast::string_view method_text,
                       beast::string_view target, int version, beast::error_code&) override {
    method_ = method;
    version_ = static_cast<unsigned>(version);
    request_.method.assign(method_text.data(), method_text.size());
    request_.target.assign(target.data(), target.size());
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_method;  // never called for requests
  }
  void on_field_impl(bhttp::field field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    // Fields after a chunked body (a trailer) are no headers.
    if (is_header_done()) return;
    switch (field) {
      case bhttp::field::transfer_encoding:
        transfer_coded_ = true;
        break;
      case bhttp::field::host:
        ++host_fields_;
        if (!ValidHost(std::string_view(value.data(), value.size()))) {
          ec = bhttp::error::bad_value;
          return;
        }
        break;
      case bhttp::field::expect:
        expects_continue_ =
            http::EqualsIgnoreCase(std::string_view(value.data(), value.size()), "100-continue");
        break;
      default:
        break;
    }
    request_.headers.Add(std::string(name), std::string(value));
  }
  void on_header_impl(beast::error_code& ec) override {
    // A transfer coding other than a final chunked one leaves the body's end unknown; reading
    // on would take the body for the next request.
    if (transfer_coded_ && !chunked()) ec = bhttp::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    constexpr std::uint64_t kLargestReservation = 1 << 20;
    if (length && !drop_body_) request_.body.reserve(std::min(*length, kLargestReservation));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    if (!drop_body_) request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    if (drop_body_) return body.size();
    if (budget_ != nullptr) {
      if (!budget_->TryTake(body.size())) {
        over_budget_ = true;
        ec = bhttp::error::body_limit;
        return 0;
      }
      reserved_ += body.size();
    }
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  http::Request& request_;
  ByteBudget* const budget_;
  std::size_t& reserved_;
  bhttp::verb method_ = bhttp::verb::unknown;
  unsigned version_ = 11;
  int host_fields_ = 0;
  bool transfer_coded_ = false;
  bool expects_continue_ = false;
  bool drop_body_ = false;
  bool over_budget_ = false;
};

struct RequestReader::State {
  http::Request* request = nullptr;
  std::optional<RequestParser> parser;
  std::size_t header_bytes = 0;
  unsigned refusal = 0;
  // What the body took from ReaderLimits::bodies.
  std::size_t reserved = 0;
};

RequestReader::RequestReader(const ReaderLimits& limits)
    : limits_(limits), state_(std::make_unique<State>()) {}

RequestReader::~RequestReader() { GiveBackBody(); }

void RequestReader::GiveBackBody() {
  State& s = *state_;
  if (s.reserved == 0) return;
  limits_.bodies->Give(s.reserved);
  s.reserved = 0;
}

void RequestReader::Begin(http::Request& request) {
  State& s = *state_;
  GiveBackBody();
  s.request = &request;
  s.header_bytes = 0;
  s.refusal = 0;
  ByteBudget* budget = limits_.bodies && limits_.bodies->Bounded() ? limits_.bodies : nullptr;
  RequestParser& parser = s.parser.emplace(request, budget, s.reserved);
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(limits_.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(std::uint64_t{limits_.max_body_bytes});
}

RequestReader::Step RequestReader::Put(std::string_view bytes, std::size_t& taken) {
  State& s = *state_;
  RequestParser& parser = *s.parser;
  auto refuse = [&](unsigned status) {
    s.refusal = status;
    return Step::kRefused;
  };
  taken = 0;
  if (s.refusal != 0) return Step::kRefused;
  while (taken < bytes.size()) {
    const bool in_header = !parser.is_header_done();
    beast::error_code ec;
    const std::size_t used =
        parser.put(boost::asio::const_buffer(bytes.data() + taken, bytes.size() - taken), ec);
    taken += used;
    if (parser.over_budget()) return refuse(kUnavailable);
    if (ec == bhttp::error::header_limit) return refuse(kHeaderTooLarge);
    if (ec == bhttp::error::body_limit) return refuse(kBodyTooLarge);
    if (in_header) {
      // The parser's own limit bounds only what it has not taken yet, and it takes every whole
      // header line it has: a header block that arrives in pieces would pass it. So the bytes
      // it takes are counted here; it stops at the end of the header block (not eager) until
      // then, so that what it took is header alone. Short of the header's end, what it left is
      // more of the header.
      s.header_bytes += used;
      const std::size_t pending = parser.is_header_done() ? 0 : bytes.size() - taken;
      if (s.header_bytes + pending > limits_.max_header_bytes) return refuse(kHeaderTooLarge);
    }
    if (ec && ec != bhttp::error::need_more) return refuse(kBadRequest);

    if (in_header && parser.is_header_done()) {
      // RFC 9112 3.2: an HTTP/1.1 request names its host exactly once, any other at most once.
      const int hosts = parser.host_fields();
      if (hosts > 1 || (hosts == 0 && parser.version() >= 11)) return refuse(kBadRequest);
      if (!SplitTarget(*s.request)) return refuse(kBadRequest);
      if (parser.is_done()) return Step::kDone;
      if (limits_.keeps_body && !limits_.keeps_body(*s.request)) parser.drop_body();
      // A declared length is taken whole before any byte of the body is read (and before a
      // client waiting for "100 Continue" is asked for it).
      if (auto length = parser.content_length(); length && *length > 0 && !parser.body_dropped() &&
                                                 limits_.bodies && limits_.bodies->Bounded()) {
        if (!limits_.bodies->TryTake(*length)) return refuse(kUnavailable);
        s.reserved += *length;
      }
      parser.eager(true);
      // An HTTP/1.0 client knows no interim answers; one that sent body bytes already waits
      // for none.
      if (parser.expects_continue() && parser.version() >= 11 && taken == bytes.size()) {
        return Step::kContinue;
      }
      continue;  // the body's first bytes came with the header
    }
    if (parser.is_done()) return Step::kDone;
    if (ec == bhttp::error::need_more || used == 0) {
      // Inside a body only the chunked framing is left untaken: a chunk-size line, or the last
      // chunk with its trailer section, waiting for its end.
      if (!in_header && bytes.size() - taken > kMaxChunkFramingBytes) return refuse(kBadRequest);
      break;
    }
  }
  return Step::kMore;
}

unsigned RequestReader::Refusal() const { return state_->refusal; }

bool RequestReader::Started() const { return state_->parser && state_->parser->got_some(); }

bool RequestReader::HeaderDone() const {
  return state_->parser && state_->parser->is_header_done();
}

bool RequestReader::KeepAlive() const { return state_->parser->keep_alive(); }

bool RequestReader::HeadRequest() const { return state_->parser->method() == bhttp::verb::head; }

unsigned RequestReader::Version() const { return state_->parser->version(); }

}  // namespace tools::http_server
