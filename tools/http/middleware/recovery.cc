/*
 * Catches what escapes the inner chain, stores it as an exception_ptr and rethrows it once to read
 * its text and dynamic type. Those two strings and a flag then decide between the short report
 * with a request dump and the long one followed by the handler. Exceptions from layers outside
 * this one do not pass through here.
 */
#include "tools/http/middleware/recovery.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <boost/system/system_error.hpp>

#include "tools/errors/errors.h"
#include "tools/text/text.h"

namespace tools::http_middleware {
namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

std::string LocalTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[64];
  // strftime returns the length written, or 0 when the text does not fit in the buffer, so the
  // result is then an empty string.
  return std::string(text, std::strftime(text, sizeof text, format, &tm));
}

std::string TypeName(const std::type_info* type) {
  if (type == nullptr) return "unknown";
  int status = 0;
  // The demangler allocates its result with malloc, so the pointer is released with free. If
  // demangling fails, the mangled name is returned below.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : type->name();
}

struct Caught {
  std::string what;
  std::string type;
  bool network = false;  // a system error from the operating system's network calls
};

Caught Describe(const std::exception_ptr& exception) {
  Caught caught;
  try {
    std::rethrow_exception(exception);
  } catch (...) {
    caught.type = TypeName(abi::__cxa_current_exception_type());
    try {
      // Rethrowing lets the catch clauses sort the exception by type. Both system_error classes
      // derive from std::exception, so their clauses must stay ahead of it, or network would
      // remain false.
      throw;
    } catch (const boost::system::system_error& e) {
      caught.what = e.what();
      caught.network = true;
    } catch (const std::system_error& e) {
      caught.what = e.what();
      caught.network = true;
    } catch (const std::exception& e) {
      caught.what = e.what();
    } catch (...) {
      caught.what = "unknown exception";
    }
  }
  return caught;
}

bool ClientGone(const Caught& caught) {
  if (!caught.network) return false;
  // Matching ignores case, so "Broken pipe" is found. An exception of another type that merely
  // quotes such words is not, as the network flag is checked first.
  const std::string lower = text::AsciiLower(caught.what);
  return lower.find("broken pipe") != std::string::npos ||
         lower.find("connection reset by peer") != std::string::npos;
}

// The request line and headers, with the credentials of an Authorization header hidden.
std::string RequestDump(const http::Request& request) {
  std::string dump = fmt::format("{} {} HTTP/1.1\r\n", request.method, request.target);
  for (const auto& [name, value] : request.headers.Fields()) {
    dump += fmt::format("{}: {}\r\n", name,
                        http::EqualsIgnoreCase(name, "Authorization") ? "*" : value);
  }
  return dump;
}

// Reports are framed the way the router's logger writes them: two empty lines, red, the date,
// the message, the colour reset.
std::string Framed(std::string_view message) {
  return fmt::format("\n\n{}{} {}{}\n", kRed, LocalTime("%Y/%m/%d %H:%M:%S"), message, kReset);
}

}  // namespace

http::Middleware Recovery(ReportWriter report, RecoveryHandler handle) {
  return [report = std::move(report), handle = std::move(handle)](
             http::Request& request, http::Response& response,
             const http::Handler& next) -> http::Task<> {
    std::exception_ptr exception;
    try {
      co_await next(request, response);
    } catch (...) {
      exception = std::current_exception();
    }
    if (!exception) co_return;

    Caught caught = Describe(exception);
    if (ClientGone(caught)) {
      report(Framed(fmt::format("{}\n{}", caught.what, RequestDump(request))));
      // A log layer wrapped around this one finds the error after the chain returns and logs the
      // request at error level.
      request.errors.push_back(errors::New(caught.what));
      response.abandon = true;
      co_return;
    }
    report(Framed(fmt::format("[Recovery] {} panic recovered:\n{}\nexception of type {}",
                              LocalTime("%Y/%m/%d - %H:%M:%S"), caught.what, caught.type)));
    handle(request, response, caught.what);
  };
}

}  // namespace tools::http_middleware
