#include "src/cmd/termination.h"

#include <csignal>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "tools/duration/duration.h"

namespace discovery::cmd {

using tools::duration::Format;

std::string Hook::Describe() const {
  if (name.find_first_not_of(" \t\r\n") == std::string::npos) {
    return fmt::format("nameless component (order: {})", order);
  }
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return fmt::format("component: {} (order: {})", quoted, order);
}

TerminationCoordinator::TerminationCoordinator(const tools::logging::CtxLogger& logger,
                                               tools::Context log_context)
    : logger_(logger), log_context_(std::move(log_context)) {}

TerminationCoordinator::~TerminationCoordinator() {
  if (runner_.joinable()) runner_.join();
}

void TerminationCoordinator::Register(Hook hook) {
  if (hook.timeout <= std::chrono::nanoseconds::zero()) hook.timeout = std::chrono::seconds(60);
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

void TerminationCoordinator::RunHooks(std::vector<Hook> hooks) const {
  std::map<int, std::vector<Hook>> by_order;
  for (auto& hook : hooks) by_order[hook.order].push_back(std::move(hook));

  for (auto& [order, group] : by_order) {
    std::vector<std::thread> runners;
    for (auto& hook : group) {
      runners.emplace_back([this, hook = std::move(hook)] {
        auto [scope, cancel] =
            tools::context::WithTimeout(tools::context::Background(), hook.timeout);
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        auto started = std::chrono::steady_clock::now();
        // The hook keeps running on its own thread if it overruns; nobody waits for it then.
        std::thread([hook, scope = scope, done] {
          (void)hook.run(scope);
          done->set_value();
        }).detach();
        if (finished.wait_for(hook.timeout) == std::future_status::timeout) {
          logger_.InfofWithCtx(log_context_, "registered hook timed out after {} for {}",
                               Format(hook.timeout), hook.Describe());
        } else {
          logger_.InfofWithCtx(
              log_context_, "registered hook finished termination in {} (out of maximum {}) for {}",
              Format(std::chrono::steady_clock::now() - started), Format(hook.timeout),
              hook.Describe());
        }
        cancel();
      });
    }
    for (auto& runner : runners) runner.join();
  }
}

tools::Status TerminationCoordinator::Wait(const tools::Context& scope,
                                           std::chrono::nanoseconds overall) {
  scope.Wait();
  std::vector<Hook> hooks;
  {
    std::lock_guard lock(mu_);
    hooks = hooks_;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  if (runner_.joinable()) runner_.join();
  runner_ = std::thread([this, hooks = std::move(hooks), done] {
    RunHooks(hooks);
    done->set_value();
  });
  if (finished.wait_for(overall) == std::future_status::timeout) {
    return tools::Fail(
        tools::errors::New(fmt::format("termination timed out after {}", Format(overall))));
  }
  return {};
}

void BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchTerminationSignals(std::function<void()> terminate) {
  std::thread([terminate = std::move(terminate)] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    bool first = true;
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      if (first) {
        first = false;
        terminate();
      }
    }
  }).detach();
}

}  // namespace discovery::cmd
