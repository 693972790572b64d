/*
 * Starts chromedriver as a child process, reads its port from what it prints, and opens one
 * browser session over HTTP. Every later operation is a request built on the session's path and
 * sent through one shared method, which returns the answer's "value" or turns a failure into an
 * error result. The session path stays empty until the session exists, and teardown relies on that
 * to know whether there is a session to end.
 */
#include "tests/support/browser.h"

#include <openssl/evp.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "tools/testing/http_client.h"

namespace discovery::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The key under which WebDriver names an element in its answers.
constexpr std::string_view kElementKey = "element-6066-11e4-a52e-4f735466cecf";
// The line with which chromedriver tells the port it listens on.
constexpr std::string_view kStartedOn = "was started successfully on port ";

// Arrays and objects count as true even when empty, as in JavaScript, so a script returning []
// ends a WaitFor.
bool Truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get<std::string>().empty();
  return true;
}

// Each 4 characters decode to 3 bytes, padding included, so the padding is cut off afterwards:
// "QUI=" decodes to 3 bytes, one '=' drops the last, and "AB" remains. Input that is not Base64
// gives an empty string.
std::string DecodeBase64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  // EVP_DecodeBlock counts the padding's bytes as data.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) out.pop_back();
  return out;
}

}  // namespace

tools::Result<std::unique_ptr<Browser>> Browser::Start(const std::filesystem::path& dir) {
  // Port 0 lets the system pick a free port, so drivers running side by side do not collide.
  auto driver = std::make_unique<Process>(ProcessOptions{
      .args = {"--port=0", "--log-level=WARNING"}, .binary = std::string(kChromedriver)});
  // The line may still be on its way when its start is seen: the port counts once its full stop
  // follows.
  const std::regex started(std::string(kStartedOn) + "([0-9]+)\\.");
  std::smatch port;
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The match holds iterators into `out`, so `out` must stay unchanged from the successful search
  // until port[1] is read below.
  while (!std::regex_search(out = driver->Stdout(), port, started)) {
    // Wait(0ms) only polls: a driver that has already exited fails at once instead of using up the
    // 30 seconds.
    if (std::chrono::steady_clock::now() >= deadline || driver->Wait(0ms)) {
      return tools::Fail(
          tools::errors::New("chromedriver did not start: " + out + driver->Stderr()));
    }
    std::this_thread::sleep_for(20ms);
  }
  // From here the Browser owns the driver, so an early return below also stops chromedriver
  // through the destructor.
  std::unique_ptr<Browser> browser(new Browser(std::move(driver), "127.0.0.1:" + port[1].str()));

  std::filesystem::create_directories(dir);
  // The JSON library reads a braced list as an object when each element is a pair starting with a
  // string, and otherwise as an array. That is why "args" becomes an array of flags.
  const Json capabilities = {
      {"browserName", "chrome"},
      {"goog:chromeOptions",
       {{"binary", std::string(kChromium)},
        {"args",
         {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
          "--no-first-run", "--no-default-browser-check", "--no-proxy-server",
          "--disable-background-networking", "--disable-component-update", "--disable-sync",
          "--disable-extensions", "--window-size=1400,900", "--lang=en-US",
          "--user-data-dir=" + (dir / "profile").string()}}}}};
  auto created = browser->Command("POST", "/session",
                                  {{"capabilities", {{"alwaysMatch", capabilities}}}});
  if (!created) return tools::Fail(created.error());
  // Set only after success, so the destructor sends no DELETE for a session that was never
  // created.
  browser->session_ = "/session/" + (*created)["sessionId"].get<std::string>();
  return browser;
}

Browser::~Browser() {
  // The session ends first, while chromedriver can still pass the request on to the browser. A
  // destructor has no way to report a failure, so the result is dropped.
  if (!session_.empty()) (void)Command("DELETE", session_);
  driver_->Signal(SIGTERM);
  // After 10 seconds without an exit, destroying the Process kills the driver with SIGKILL.
  if (!driver_->Wait(10s)) driver_.reset();
}

// A null body sends neither content nor a content type, which suits GET and DELETE. A POST without
// parameters passes an empty object instead, because WebDriver expects a JSON object there.
tools::Result<Json> Browser::Command(std::string_view method, std::string_view path,
                                     const Json& body) {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string text;
  if (!body.is_null()) {
    headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    text = body.dump();
  }
  auto reply = tools::testing::Fetch(address_, method, path, headers, text);
  if (!reply) return tools::Fail(reply.error());
  // With exceptions off, malformed JSON comes back as a discarded value. A "value" of null still
  // counts as an answer, since commands with nothing to return send that.
  Json answer = Json::parse(reply->body, nullptr, false);
  if (answer.is_discarded() || !answer.contains("value")) {
    return tools::Fail(tools::errors::New(
        fmt::format("{} {}: HTTP {} {}", method, path, reply->status, reply->body)));
  }
  if (reply->status != 200) {
    const Json& value = answer["value"];
    return tools::Fail(tools::errors::New(fmt::format(
        "{} {}: {}: {}", method, path, value.value("error", "?"), value.value("message", ""))));
  }
  return answer["value"];
}

tools::Status Browser::Open(std::string_view url) {
  auto done = Command("POST", session_ + "/url", {{"url", url}});
  if (!done) return tools::Fail(done.error());
  return {};
}

tools::Result<Json> Browser::Run(std::string_view script, Json args) {
  return Command("POST", session_ + "/execute/sync", {{"script", script}, {"args", args}});
}

// A script error is retried just like a falsy result, so a script may fail while the page is still
// being built. The script runs at least once, even with a zero timeout, because the deadline is
// checked after each attempt.
tools::Result<Json> Browser::WaitFor(std::string_view script, std::chrono::milliseconds timeout,
                                     Json args) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Json last;
  while (true) {
    auto result = Run(script, args);
    if (result && Truthy(*result)) return result;
    last = result ? *result : Json(result.error().Text());
    if (std::chrono::steady_clock::now() >= deadline) break;
    // The page changes on its own events; a look every 50 ms bounds the wait's overshoot.
    std::this_thread::sleep_for(50ms);
  }
  return tools::Fail(tools::errors::New(
      fmt::format("not within {} ms: {} (last: {})", timeout.count(), script, last.dump())));
}

// Looks once, without waiting, and fails when nothing matches. The returned id refers to that very
// element, so it is looked up anew for each action rather than kept across page changes.
tools::Result<std::string> Browser::Find(std::string_view selector) {
  auto found =
      Command("POST", session_ + "/element", {{"using", "css selector"}, {"value", selector}});
  if (!found) return tools::Fail(found.error());
  return (*found)[std::string(kElementKey)].get<std::string>();
}

tools::Status Browser::Click(std::string_view selector) {
  auto element = Find(selector);
  if (!element) return tools::Fail(element.error());
  auto done = Command("POST", fmt::format("{}/element/{}/click", session_, *element), Json::object());
  if (!done) return tools::Fail(done.error());
  return {};
}

tools::Status Browser::Type(std::string_view selector, std::string_view text) {
  auto element = Find(selector);
  if (!element) return tools::Fail(element.error());
  auto path = fmt::format("{}/element/{}", session_, *element);
  // Clearing first makes `text` replace the field's content instead of being added to it. Both
  // commands use the same element id.
  if (auto cleared = Command("POST", path + "/clear", Json::object()); !cleared) {
    return tools::Fail(cleared.error());
  }
  if (auto typed = Command("POST", path + "/value", {{"text", text}}); !typed) {
    return tools::Fail(typed.error());
  }
  return {};
}

tools::Status Browser::Screenshot(const std::filesystem::path& file) {
  auto shot = Command("GET", session_ + "/screenshot");
  if (!shot) return tools::Fail(shot.error());
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the method returns.
  std::ofstream(file, std::ios::binary) << DecodeBase64(shot->get<std::string>());
  return {};
}

}  // namespace discovery::testing
