#include "src/remote_service/remote_service.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "tools/json/json.h"
#include "tools/remote/redact.h"
#include "tools/text/text.h"

namespace discovery::remote_service {
namespace {

namespace asio = boost::asio;
using app_models::StatDesc;
using app_models::StatGateway;

constexpr std::string_view kHealthCheckPath = "/api/health-check";
constexpr std::string_view kMetricsPath = "/api/v1/metrics";
// A statistics answer is one flat object; deeper nesting is refused unbuilt, as in a
// configuration file.
constexpr int kMaxStatisticsDepth = 100;

// The back URL read as a URI reference, with its path replaced by `path`; "http" added when it
// names no scheme and `default_scheme` is set.
tools::Result<std::string> ProbeUrl(std::string_view back_url, std::string_view path,
                                    bool default_scheme) {
  auto parsed = boost::urls::parse_uri_reference(back_url);
  if (!parsed) return tools::Fail(tools::errors::New(parsed.error().message()));
  boost::urls::url url(*parsed);
  if (default_scheme && !url.has_scheme()) url.set_scheme("http");
  url.set_encoded_path(path);
  return std::string(url.buffer());
}

// One field of a statistics record: its JSON member and the element name of its XML form.
template <typename Record>
struct Field {
  std::string_view json;
  std::string_view xml;
  double Record::*member;
};

constexpr Field<StatDesc> kDescFields[] = {
    {"cpu", "Cpu", &StatDesc::cpu},
    {"memory", "Memory", &StatDesc::memory},
};
constexpr Field<StatGateway> kGatewayFields[] = {
    {"cpu", "Cpu", &StatGateway::cpu},
    {"memory", "Memory", &StatGateway::memory},
    {"network_avg_time", "NetworkAvgTime", &StatGateway::network_avg_time},
    {"ws_connections", "WsConnections", &StatGateway::ws_connections},
    {"network_success_request", "NetworkSuccessRequest", &StatGateway::network_success_request},
    {"network_failed_request", "NetworkFailedRequest", &StatGateway::network_failed_request},
    {"network_total_request", "NetworkTotalRequest", &StatGateway::network_total_request},
};

bool IsXml(std::string_view content_type) {
  return tools::text::AsciiLower(content_type).find("xml") != std::string::npos;
}

// The text inside <name>…</name>, the first such element of the document.
std::optional<std::string_view> ElementText(std::string_view xml, std::string_view name) {
  std::string open = fmt::format("<{}>", name);
  size_t start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  size_t end = xml.find(fmt::format("</{}>", name), start);
  if (end == std::string_view::npos) return std::nullopt;
  return xml.substr(start, end - start);
}

// Members that the record does not know are ignored; those the body lacks stay 0.
template <typename Record, size_t N>
tools::Result<Record> Decode(const tools::remote::Response& response,
                             const Field<Record> (&fields)[N]) {
  Record record{};
  if (IsXml(response.headers.Get("Content-Type").value_or(""))) {
    std::string_view body = response.body;
    if (body.find('<') == std::string_view::npos) {
      return tools::Fail(tools::errors::New("XML body holds no element"));
    }
    for (const auto& field : fields) {
      auto text = ElementText(body, field.xml);
      if (!text) continue;
      *text = tools::text::TrimSpace(*text);
      double value = 0;
      auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
      if (error != std::errc() || end != text->data() + text->size()) {
        return tools::Fail(tools::errors::New(
            fmt::format("XML element {} is not a number: \"{}\"", field.xml, *text)));
      }
      record.*field.member = value;
    }
    return record;
  }
  // A number beyond a double's range fails the member that holds it, not the whole body.
  auto parsed = tools::json::ParseBounded(response.body, kMaxStatisticsDepth);
  if (!parsed && tools::errors::Is(parsed.error(), tools::json::ErrTooDeep())) {
    return tools::Fail(tools::errors::New(
        fmt::format("JSON body nests deeper than {} levels", kMaxStatisticsDepth)));
  }
  if (!parsed) return tools::Fail(tools::errors::New("invalid JSON body"));
  const nlohmann::json& json = *parsed;
  if (json.is_null()) return record;
  if (!json.is_object()) return tools::Fail(tools::errors::New("JSON body is not an object"));
  for (const auto& field : fields) {
    auto it = json.find(field.json);
    if (it == json.end() || it->is_null()) continue;
    if (!it->is_number()) {
      return tools::Fail(
          tools::errors::New(fmt::format("JSON member \"{}\" is not a number", field.json)));
    }
    record.*field.member = it->template get<double>();
  }
  return record;
}

class Client final : public Interface {
 public:
  explicit Client(std::shared_ptr<const tools::remote::HTTPClientService> http)
      : http_(std::move(http)) {}

  // Error texts name the back URL without its password: they reach log lines and answers.
  asio::awaitable<tools::Status> Check(tools::Context ctx, std::string back_url) const override {
    auto url = ProbeUrl(back_url, kHealthCheckPath, /*default_scheme=*/true);
    if (!url) {
      co_return tools::Fail(tools::errors::Wrap(
          url.error(), fmt::format("remote_service Client Check Parse {} failed",
                                   tools::remote::RedactUrl(back_url))));
    }
    auto answer = co_await http_->GetClient().Get(ctx, std::move(*url));
    if (!answer) {
      co_return tools::Fail(tools::errors::Wrap(
          answer.error(), fmt::format("remote_service Client Check Get {} failed",
                                      tools::remote::RedactUrl(back_url))));
    }
    if (answer->status_code != 200) {
      co_return tools::Fail(
          tools::errors::New(fmt::format("remote_service Client Check failed: {} - {}",
                                         tools::remote::RedactUrl(back_url), answer->status)));
    }
    co_return tools::Status{};
  }

  asio::awaitable<tools::Result<StatDesc>> GetStats(tools::Context ctx,
                                                    std::string back_url) const override {
    return Query<StatDesc>(ctx, std::move(back_url), "GetStats", kDescFields);
  }

  asio::awaitable<tools::Result<StatGateway>> GetStatsGateway(tools::Context ctx,
                                                              std::string back_url) const override {
    return Query<StatGateway>(ctx, std::move(back_url), "GetStatsGateway", kGatewayFields);
  }

 private:
  template <typename Record, size_t N>
  asio::awaitable<tools::Result<Record>> Query(tools::Context ctx, std::string back_url,
                                               std::string_view operation,
                                               const Field<Record> (&fields)[N]) const {
    auto url = ProbeUrl(back_url, kMetricsPath, /*default_scheme=*/false);
    if (!url) {
      co_return tools::Fail(tools::errors::Wrap(
          url.error(), fmt::format("remote_service client {} Parse failed", operation)));
    }
    auto get_failed = fmt::format("remote_service client {} Get failed", operation);
    auto answer = co_await http_->GetClient().Get(ctx, std::move(*url));
    if (!answer) co_return tools::Fail(tools::errors::Wrap(answer.error(), get_failed));
    Record record{};
    if (answer->status_code >= 200 && answer->status_code < 300 && answer->status_code != 204) {
      auto decoded = Decode(*answer, fields);
      if (!decoded) co_return tools::Fail(tools::errors::Wrap(decoded.error(), get_failed));
      record = *decoded;
    }
    if (answer->status_code != 200) {
      co_return tools::Fail(tools::errors::New(
          fmt::format("remote_service client {} failed: {}", operation, answer->status_code)));
    }
    co_return record;
  }

  std::shared_ptr<const tools::remote::HTTPClientService> http_;
};

}  // namespace

std::unique_ptr<Interface> NewClient(std::shared_ptr<const tools::remote::HTTPClientService> http) {
  if (!http) throw tools::Panic("is nil!");
  return std::make_unique<Client>(std::move(http));
}

}  // namespace discovery::remote_service
