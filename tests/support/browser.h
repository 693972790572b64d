// Headless Chromium driven over WebDriver (chromedriver's HTTP JSON protocol), for tests that
// look at a page as a person sees it: chromedriver runs as a child process on a loopback port
// of its choosing and starts one browser session with a scratch profile.
//
//   auto browser = Browser::Start(scratch_dir);
//   ASSERT_TRUE(browser) << browser.error().Text();
//   (*browser)->Open("http://" + service.address() + "/ui/");
//   auto rows = (*browser)->WaitFor("return document.querySelectorAll('tr').length > 2;", 20s);
//   (*browser)->Screenshot(path);
//
// Scripts run as the body of a function in the page (WebDriver's "execute script"): they
// `return` their result, which comes back as JSON; `arguments[i]` are the given arguments.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tools/errors/errors.h"

namespace discovery::testing {

inline constexpr std::string_view kChromium = "/usr/bin/chromium";
inline constexpr std::string_view kChromedriver = "/usr/bin/chromedriver";

class Browser {
 public:
  // Starts chromedriver and a headless browser whose profile lives below `dir`.
  static tools::Result<std::unique_ptr<Browser>> Start(const std::filesystem::path& dir);
  // Ends the session (the browser quits) and chromedriver.
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Navigates and waits until the page has loaded.
  tools::Status Open(std::string_view url);
  tools::Result<nlohmann::json> Run(std::string_view script,
                                    nlohmann::json args = nlohmann::json::array());
  // Runs `script` until it returns something other than null, false, 0 or "", and returns that;
  // fails with the last result once `timeout` has passed.
  tools::Result<nlohmann::json> WaitFor(std::string_view script, std::chrono::milliseconds timeout,
                                        nlohmann::json args = nlohmann::json::array());
  // Clicks, or types into, the element that a CSS selector finds first.
  tools::Status Click(std::string_view selector);
  tools::Status Type(std::string_view selector, std::string_view text);
  // The page as a PNG file.
  tools::Status Screenshot(const std::filesystem::path& file);

 private:
  Browser(std::unique_ptr<Process> driver, std::string address)
      : driver_(std::move(driver)), address_(std::move(address)) {}
  // One command of the session; the answer's "value".
  tools::Result<nlohmann::json> Command(std::string_view method, std::string_view path,
                                        const nlohmann::json& body = nullptr);
  tools::Result<std::string> Find(std::string_view selector);

  std::unique_ptr<Process> driver_;
  std::string address_;  // chromedriver's "127.0.0.1:<port>"
  std::string session_;  // "/session/<id>"
};

}  // namespace discovery::testing
