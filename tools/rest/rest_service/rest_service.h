// The request service every handler reads its input and reports its errors through:
//   - Bind / BindUri fill a declared record (validation/fields.h) from the JSON body, the URL
//     query or the route's path parameters, sanitize it and validate it;
//   - ResponseError answers any error: the outermost ServiceError in its chain decides the status
//     and the JSON body, every other error becomes the 500 answer and is logged.
//
//   RequestListParams params;
//   if (auto st = rest->Bind(request, params, rest_service::Binding::kQuery); !st) {
//     rest->ResponseError(request, response, st.error());
//     co_return;
//   }
//
// Every failure of Bind/BindUri is a ServiceError: "bad request" with the message
// "received unexpected data types" when the input cannot be read into the record (malformed
// JSON, a JSON value of the wrong type, a query or path value that does not convert), and the
// validation error of the validation service when fields break their rules.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/context/context.h"
#include "tools/errors/errors.h"
#include "tools/http/message.h"
#include "tools/logging/logger.h"
#include "tools/rest/validation/fields.h"
#include "tools/rest/validation/validation.h"

namespace tools::rest_service {

enum class Binding {
  kJson,   // the request body as a JSON object, fields by their json names
  kQuery,  // the URL query, fields by their form names; a list takes one element per occurrence
};

inline constexpr std::string_view kUnexpectedDataTypes = "received unexpected data types";
inline constexpr std::string_view kContentTypeJson = "application/json; charset=utf-8";

class Interface {
 public:
  virtual ~Interface() = default;

  // Decodes the input into the record (keys it does not name are ignored; fields whose key is
  // missing keep their values), sanitizes it and validates it.
  virtual Status Bind(const http::Request& request, validation::RecordPtr target,
                      Binding binding) const = 0;
  // The same with the route's path parameters, fields by their uri names.
  virtual Status BindUri(const http::Request& request, validation::RecordPtr target) const = 0;
  virtual Status Sanitize(const Context& ctx, validation::RecordPtr record) const = 0;
  virtual Status Validate(const Context& ctx, validation::RecordView record) const = 0;
  virtual Status ValidateVar(const Context& ctx, const validation::Value& value,
                             std::string_view rules) const = 0;
  virtual void RegisterStructValidation(validation::StructLevelFunc check,
                                        std::vector<std::type_index> types) = 0;

  // Writes the error answer for `err` into `response` and attaches `err` to the request for the
  // request log. The handler returns after it: nothing else is written for the request.
  virtual void ResponseError(http::Request& request, http::Response& response,
                             const Error& err) const = 0;
  // The base language ("en" for "en-US") of the most preferred entry of the Accept-Language
  // header, or "" when there is none. A header that does not parse is answered at once with the
  // 500 error answer, and "" is returned.
  virtual std::string GetUserLang(http::Request& request, http::Response& response) const = 0;
};

// A JSON answer: `status`, the JSON content type and `body`, a document already written.
void WriteJson(http::Response& response, unsigned status, std::string body);
// The same for a document, written compact; text that is not UTF-8 comes out as U+FFFD.
void WriteJson(http::Response& response, unsigned status, const nlohmann::ordered_json& body);

// The error answer for `err` (status, content type and the JSON body) without a request
// service: for answers given outside a handler, such as the server's refusal of a body over its
// limit. ResponseError writes the same; unlike it, this neither logs nor attaches the error.
void WriteErrorAnswer(const Context& ctx, const Error& err, http::Response& response);

// `validator` is required (Panic "is nil!"); unhandled errors are logged through `logger`, which
// must outlive the service.
std::unique_ptr<Interface> NewRestService(std::unique_ptr<validation::Interface> validator,
                                          const logging::CtxLogger& logger);

}  // namespace tools::rest_service
