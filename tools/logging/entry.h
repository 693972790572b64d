// The structured logger: a shared Core (threshold, outputs, formatter chain, exit action) and
// Entry values that carry the fields, context and fixed time of the records they emit.
//
//   Entry e = Entry(core).WithFields({{"module", "probe"}});
//   e.Logf(Level::kInfo, "checked {} modules", n);
//   e.ErrorlnWithCtx(ctx, "probe failed:", err);  // a CtxLogger method, stamped with ctx
//
// An Entry is a cheap value: its fields are an immutable shared list, so copying an entry or
// logging through it never copies them, and WithFields builds a new entry and leaves the old one
// as it was. Entries are safe to use from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tools/context/context.h"
#include "tools/errors/errors.h"
#include "tools/logging/logger.h"
#include "tools/logging/record.h"
#include "tools/logging/text.h"

namespace tools::logging {

// The shared logger behind every entry made from it.
class Core {
 public:
  using Outputs = std::vector<std::shared_ptr<Output>>;

  // Threshold info, no outputs, exit action: flush stdio, then _Exit.
  explicit Core(std::unique_ptr<const Formatter> formatter);

  bool IsLevelEnabled(Level level) const {
    return static_cast<uint32_t>(level) <= level_.load(std::memory_order_relaxed);
  }
  void SetLevel(Level level) {
    level_.store(static_cast<uint32_t>(level), std::memory_order_relaxed);
  }

  // Puts `outputs` in place of the current ones, in the given order. A record being emitted
  // meanwhile goes either to the old list or to the new one, never to a mix. Replaced lists
  // (and their outputs) are kept until the core goes: records read the current list without a
  // lock or a reference count, and replacing happens a few times at start-up only.
  // The replaced outputs are flushed, so that what they held comes before the new ones' lines.
  void ReplaceOutputs(Outputs outputs);
  // Has the current outputs write out what they hold (Output::Flush).
  void Flush() const;

  // Ends the process after a fatal record: flush stdio and _Exit unless replaced (tests).
  void SetExitFunc(std::function<void(int)> exit);
  void Exit(int code) const;

  // Puts `formatter` in place of the current one. Like replaced outputs, a replaced formatter
  // is kept until the core goes, so records read the current one without a lock.
  void ReplaceFormatter(std::unique_ptr<const Formatter> formatter);
  const Formatter& GetFormatter() const { return *formatter_.load(std::memory_order_acquire); }

  // Runs every output in order; one that fails does not keep the record from the others. The
  // first failure of an output after a success (or its first failure at all) is reported on
  // standard error as "Failed to fire hook: <error>"; the rest of the streak is not, so a
  // broken log file costs one notice rather than one per record.
  void Fire(Record& record) const;

 private:
  struct OutputList {
    explicit OutputList(Outputs list);
    Outputs outputs;
    std::unique_ptr<std::atomic<bool>[]> failing;  // per output: its last record failed
  };

  void Install(Outputs outputs);  // the caller holds mu_

  std::vector<std::unique_ptr<const Formatter>> formatters_;  // every one installed; guarded by mu_
  std::atomic<const Formatter*> formatter_;                    // the current one
  std::atomic<uint32_t> level_{static_cast<uint32_t>(Level::kInfo)};
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<const OutputList>> lists_;  // every list installed; guarded by mu_
  std::atomic<const OutputList*> outputs_;                // the current one
  std::function<void(int)> exit_;                         // guarded by mu_
};

// A field value given in any printable form; text is kept as it is, errors as their text, other
// values in their fmt-printed form.
class FieldValue {
 public:
  template <typename T>
  FieldValue(const T& value) : text_(ToText(value)) {}  // NOLINT: implicit by design

  const std::string& Text() const& { return text_; }
  std::string&& Text() && { return std::move(text_); }

 private:
  template <typename T>
  static std::string ToText(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(value));
    } else if constexpr (std::is_same_v<T, Error>) {
      return value.Text();
    } else {
      return fmt::format("{}", value);
    }
  }
  std::string text_;
};

class Entry : public CtxLogger {
 public:
  explicit Entry(std::shared_ptr<Core> core);

  const std::shared_ptr<Core>& GetCore() const { return core_; }

  // A new entry with the fields added; this one is left unchanged. A later value replaces an
  // earlier one of the same key.
  Entry WithFields(std::initializer_list<std::pair<std::string_view, FieldValue>> fields) const;

  // CtxLogger: the context-taking methods (InfofWithCtx, ErrorlnWithCtx, …) log through these
  // with the given context.
  bool Enabled(Level level) const override { return core_->IsLevelEnabled(level); }
  void LogWithCtx(Level level, const Context& ctx, std::string message) const override;

  // One record at `level`, without a context: operands printed one after the other (see
  // Sprint), or a format string and its arguments (fmt syntax). A record at level panic throws
  // tools::Panic with the message once every output has it. A record at level fatal does not
  // end the process by itself: the caller calls GetCore()->Exit(1) after it, once it has done
  // what must come before the end.
  template <typename... Args>
  void Log(Level level, const Args&... operands) const {
    if (Enabled(level)) Emit(level, Sprint(operands...), nullptr);
  }
  template <typename... Args>
  void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (Enabled(level)) Emit(level, fmt::format(format, std::forward<Args>(args)...), nullptr);
  }

 private:
  // Builds the record and runs the outputs; throws tools::Panic at level panic.
  void Emit(Level level, std::string_view message, const Context* ctx) const;

  std::shared_ptr<Core> core_;
  std::shared_ptr<const Fields> fields_;
};

}  // namespace tools::logging
