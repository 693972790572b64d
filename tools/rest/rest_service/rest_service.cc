/*
 * Fills records from HTTP requests, cleans and checks them, and writes JSON answers for errors.
 * Both binding methods decode first, then share one sanitize-and-validate step, and return errors
 * without touching a response. The caller hands such an error to ResponseError, which notes it on
 * the request and writes the answer. The service itself keeps only its validator and a logger
 * reference.
 */
#include "tools/rest/rest_service/rest_service.h"

#include <nlohmann/json.hpp>

#include "tools/json/json.h"
#include "tools/rest/rest_service/accept_language.h"
#include "tools/rest/rest_service/sanitizer.h"
#include "tools/rest/rest_service/url_query.h"
#include "tools/rest/server_errors/server_errors.h"
#include "tools/tracing/span_context.h"

namespace tools::rest_service {
namespace {

constexpr std::string_view kUnhandledTitle = "Unhandled error";
constexpr std::string_view kUnhandledMessage = "internal server error";

// Gives every decoding failure the same bad-request type and message; the cause goes along as a
// separate argument.
Error BadInput(Error cause) {
  return server_errors::NewServiceError(server_errors::kBadRequest,
                                        std::string(kUnexpectedDataTypes), std::move(cause));
}

Status DecodeJsonBody(const std::string& body, validation::RecordPtr target) {
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(parsed.error());
  return validation::DecodeRecordJson(*parsed, target);
}

// Fills each field whose key the pairs hold with the values given for it.
Status DecodePairs(const std::vector<std::pair<std::string, std::string>>& pairs,
                   validation::RecordPtr target,
                   std::string_view (validation::FieldBase::*key_of)() const) {
  // One buffer serves all fields, so it must be cleared for each, or a field would also receive
  // the previous field's values.
  std::vector<std::string> texts;
  for (const auto& field : target.schema().fields()) {
    std::string_view key = ((*field).*key_of)();
    // A field without a key for this source is skipped, so even a pair with an empty name cannot
    // reach it.
    if (key.empty()) continue;
    texts.clear();
    // Repeated keys are gathered in the order given: "id=1&id=2" hands the field "1" and "2".
    // Pairs that match no field are ignored.
    for (const auto& [k, v] : pairs) {
      if (k == key) texts.push_back(v);
    }
    // An absent key leaves the field as the caller set it, so defaults survive.
    if (texts.empty()) continue;
    // The first failure ends the decoding; fields handled before it keep their new values.
    if (auto st = field->DecodeTexts(texts, key, target.record()); !st) return st;
  }
  return {};
}

}  // namespace

void WriteJson(http::Response& response, unsigned status, std::string body) {
  response.status = status;
  response.headers.Set("Content-Type", std::string(kContentTypeJson));
  response.body = std::move(body);
}

// Dumps without indentation. The replace handler swaps invalid UTF-8 for U+FFFD, where the default
// handler would throw, so error texts that echo raw input can still be sent.
void WriteJson(http::Response& response, unsigned status, const nlohmann::ordered_json& body) {
  WriteJson(response, status,
            body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void WriteErrorAnswer(const Context& ctx, const Error& err, http::Response& response) {
  unsigned status = 500;
  nlohmann::ordered_json body;
  // A service error supplies its own code, title, message and status. For any other error the
  // answer carries only fixed texts, so its details do not reach the client.
  if (const auto* se = errors::As<server_errors::ServiceError>(err)) {
    body["code"] = se->type;
    body["httpCode"] = se->http_code;
    body["title"] = se->title;
    body["message"] = se->message;
    if (se->source_error) {
      if (std::string text = se->source_error->Text(); !text.empty()) body["error"] = text;
    }
    if (!se->errors.is_null()) body["errors"] = se->errors;
    // The status line takes the same number as "httpCode" in the body, so the two agree.
    status = static_cast<unsigned>(se->http_code);
  } else {
    body["code"] = "";
    body["httpCode"] = 500;
    body["title"] = kUnhandledTitle;
    body["message"] = kUnhandledMessage;
  }
  // Set for both kinds of error, so an answer can be matched to its trace.
  body["traceID"] = tracing::SpanContextFromContext(ctx).TraceIdHex();
  WriteJson(response, status, body);
}

namespace {

class Service final : public Interface {
 public:
  Service(std::unique_ptr<validation::Interface> validator, const logging::CtxLogger& logger)
      : validator_(std::move(validator)), logger_(logger) {}

  Status Bind(const http::Request& request, validation::RecordPtr target,
              Binding binding) const override {
    // Any binding other than kJson reads the query string. The parsed query is a temporary that
    // lives until this statement ends, long enough for DecodePairs, which takes its values by
    // reference.
    Status decoded = binding == Binding::kJson
                         ? DecodeJsonBody(request.body, target)
                         : DecodePairs(ParseQuery(request.query).values, target,
                                       &validation::FieldBase::FormKey);
    if (!decoded) return Fail(BadInput(decoded.error()));
    return SanitizeAndValidate(request.context, target, "rest_service service Bind Sanitize failed",
                               "rest_service service Bind Validate failed");
  }

  Status BindUri(const http::Request& request, validation::RecordPtr target) const override {
    // Same decoding as for a query, but from the request's params and matched by each field's
    // UriKey.
    if (auto st = DecodePairs(request.params, target, &validation::FieldBase::UriKey); !st) {
      return Fail(BadInput(st.error()));
    }
    return SanitizeAndValidate(request.context, target,
                               "rest_service service BindUri Sanitize failed",
                               "rest_service service BindUri Validate failed");
  }

  Status Sanitize(const Context&, validation::RecordPtr record) const override {
    if (auto st = SanitizeRecord(record); !st) {
      // The sanitizer's own text becomes the message here, unlike decoding failures, which share a
      // fixed one.
      return Fail(server_errors::NewServiceError(server_errors::kBadRequest, st.error().Text(),
                                                 st.error()));
    }
    return {};
  }

  Status Validate(const Context& ctx, validation::RecordView record) const override {
    return validator_->Validate(ctx, record);
  }

  Status ValidateVar(const Context& ctx, const validation::Value& value,
                     std::string_view rules) const override {
    return validator_->ValidateVar(ctx, value, rules);
  }

  void RegisterStructValidation(validation::StructLevelFunc check,
                                std::vector<std::type_index> types) override {
    validator_->RegisterStructValidation(std::move(check), std::move(types));
  }

  // Records the error on the request in every case, but logs it only when it is not a service
  // error. Whatever status, content type and body the response held are overwritten.
  void ResponseError(http::Request& request, http::Response& response,
                     const Error& err) const override {
    request.errors.push_back(err);
    if (!errors::As<server_errors::ServiceError>(err)) logger_.ErrorlnWithCtx(request.context, err);
    WriteErrorAnswer(request.context, err, response);
  }

  // Returns the base language of the preferred entry: "en-GB;q=0.8, da" gives "da". An empty
  // result has several causes: no header, no entry left, "*" in front, or a malformed header. In
  // the last case the response already holds an error answer and the request's error list has
  // grown, which the return value alone does not tell.
  std::string GetUserLang(http::Request& request, http::Response& response) const override {
    auto header = request.headers.Get("Accept-Language");
    if (!header || header->empty()) return "";
    auto languages = ParseAcceptLanguage(*header);
    if (!languages) {
      ResponseError(request, response, languages.error());
      return "";
    }
    // A header can parse and still leave nothing, as "en;q=0" or a lone comma does; front() needs
    // this check.
    if (languages->empty()) return "";
    return BaseLanguage(languages->front().tag);
  }

 private:
  Status SanitizeAndValidate(const Context& ctx, validation::RecordPtr target,
                             std::string_view sanitize_failed,
                             std::string_view validate_failed) const {
    // Sanitizing comes first so that the rules judge the cleaned values, the ones the caller will
    // use. A failure here skips validation.
    if (auto st = Sanitize(ctx, target); !st) {
      return Fail(errors::Wrap(st.error(), std::string(sanitize_failed)));
    }
    if (auto st = Validate(ctx, target); !st) {
      return Fail(errors::Wrap(st.error(), std::string(validate_failed)));
    }
    return {};
  }

  std::unique_ptr<validation::Interface> validator_;
  // Held by reference, so the logger must outlive the service.
  const logging::CtxLogger& logger_;
};

}  // namespace

std::unique_ptr<Interface> NewRestService(std::unique_ptr<validation::Interface> validator,
                                          const logging::CtxLogger& logger) {
  // Checked once here, since the methods use the validator without testing it for null.
  if (!validator) throw Panic("is nil!");
  return std::make_unique<Service>(std::move(validator), logger);
}

}  // namespace tools::rest_service
