#include "tools/http/message.h"

#include "tools/text/text.h"

#include <algorithm>
#include <exception>

namespace tools::http {

// Field names are ASCII tokens: folding ASCII letters is all there is to it, whatever the locale.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return text::EqualsIgnoreAsciiCase(a, b);
}

void Headers::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualsIgnoreCase(f.first, name); });
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreCase(n, name)) values.push_back(v);
  }
  return values;
}

std::optional<std::string_view> Request::Param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == name) return v;
  }
  return std::nullopt;
}

const Error& ErrStreamServerClosed() {
  static const Error closed = errors::New("http: server shutting down");
  return closed;
}

bool OnStreamEnd(Response& response, std::function<void(const ResponseStream&)> done) {
  if (!response.stream) return false;
  response.stream = [inner = std::move(response.stream),
                     done = std::move(done)](ResponseStream& out) -> Task<> {
    // A function that throws has ended too; the exception goes on to the server.
    std::exception_ptr thrown;
    try {
      co_await inner(out);
    } catch (...) {
      thrown = std::current_exception();
    }
    done(out);
    if (thrown) std::rethrow_exception(thrown);
  };
  return true;
}

bool OnLaterAnswer(Response& response, std::function<void(const Request&, const Response&)> done) {
  if (!response.later) return false;
  // A list rather than a wrapper per middleware: a held answer keeps no frame per layer. The
  // request comes as an argument, so that a layer's callback fits in the function's own room.
  // Room for the usual recording layers (a request log and a few metrics) at once.
  if (response.later_done.empty()) response.later_done.reserve(6);
  response.later_done.push_back(std::move(done));
  return true;
}

}  // namespace tools::http
