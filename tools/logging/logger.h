// What a component needs of a logger: records at a level, stamped with the context of the
// operation (its trace, its caller). The process-wide system logger implements it; components
// receive it as this interface so tests can hand them a recording one.
#pragma once

#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "tools/context/context.h"
#include "tools/errors/errors.h"
#include "tools/logging/text.h"

namespace tools::logging {

// The "ln" message: operands printed and joined with single spaces. The record is the line, so
// no line break is added; a line break that ends the last operand is the operand's own and stays.
template <typename... Args>
std::string Sprintln(const Args&... operands) {
  std::string message;
  bool first = true;
  auto append = [&](const auto& operand) {
    if (!first) message.push_back(' ');
    first = false;
    fmt::format_to(std::back_inserter(message), "{}", operand);
  };
  (append(operands), ...);
  return message;
}

// The plain message: operands printed one after the other, with a space only between two
// operands that are both not text.
template <typename... Args>
std::string Sprint(const Args&... operands) {
  std::string message;
  bool previous_is_text = true;
  auto append = [&]<typename T>(const T& operand) {
    constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;
    if (!kIsText && !previous_is_text) message.push_back(' ');
    previous_is_text = kIsText;
    fmt::format_to(std::back_inserter(message), "{}", operand);
  };
  (append(operands), ...);
  return message;
}

class CtxLogger {
 public:
  virtual ~CtxLogger() = default;

  // Whether a record at `level` would be emitted; callers skip building messages otherwise.
  virtual bool Enabled(Level level) const = 0;
  // Emits one record; `message` is final (no further formatting).
  virtual void LogWithCtx(Level level, const Context& ctx, std::string message) const = 0;

  // "f" forms: a format string (fmt syntax) and its arguments. Other levels go through Logf.
  template <typename... Args>
  void InfofWithCtx(const Context& ctx, fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kInfo, ctx, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void WarningfWithCtx(const Context& ctx, fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kWarning, ctx, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void ErrorfWithCtx(const Context& ctx, fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kError, ctx, f, std::forward<Args>(args)...);
  }

  // "ln" forms: operands printed and joined with single spaces (see Sprintln). Other levels go
  // through Logln.
  template <typename... Args>
  void InfolnWithCtx(const Context& ctx, Args&&... operands) const {
    Logln(Level::kInfo, ctx, std::forward<Args>(operands)...);
  }
  template <typename... Args>
  void WarninglnWithCtx(const Context& ctx, Args&&... operands) const {
    Logln(Level::kWarning, ctx, std::forward<Args>(operands)...);
  }
  template <typename... Args>
  void ErrorlnWithCtx(const Context& ctx, Args&&... operands) const {
    Logln(Level::kError, ctx, std::forward<Args>(operands)...);
  }

  template <typename... Args>
  void Logf(Level level, const Context& ctx, fmt::format_string<Args...> f, Args&&... args) const {
    if (!Enabled(level)) return;
    LogWithCtx(level, ctx, fmt::format(f, std::forward<Args>(args)...));
  }

  template <typename... Args>
  void Logln(Level level, const Context& ctx, Args&&... operands) const {
    if (!Enabled(level)) return;
    LogWithCtx(level, ctx, Sprintln(operands...));
  }
};

// The process's default logger as a CtxLogger: plain lines on standard error through DefaultLog
// (threshold info; the context is not used). It lives for the whole process.
std::shared_ptr<const CtxLogger> DefaultLogger();

}  // namespace tools::logging
