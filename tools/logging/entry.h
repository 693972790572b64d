// The structured logger: a shared Core (threshold, outputs, formatter chain, exit action) and
// Entry values that carry the fields, context and fixed time of the records they emit.
//
//   Entry e = Entry(core).WithField("module", "probe");
//   e.Infof("checked {} modules", n);
//   e.WithContext(ctx).Errorln("probe failed:", err);
//
// An Entry is a cheap value: its fields are an immutable shared list, so copying an entry or
// logging through it never copies them, and the With* methods build a new entry and leave the
// old one as it was. Entries are safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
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

// The key of the field that WithError sets.
inline constexpr std::string_view kErrorKey = "error";

// The shared logger behind every entry made from it.
class Core {
 public:
  using Outputs = std::vector<std::shared_ptr<Output>>;

  // Threshold info, no outputs, exit action: flush stdio, then _Exit.
  explicit Core(std::unique_ptr<const Formatter> formatter);

  bool IsLevelEnabled(Level level) const {
    return static_cast<uint32_t>(level) <= level_.load(std::memory_order_relaxed);
  }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void SetLevel(Level level) {
    level_.store(static_cast<uint32_t>(level), std::memory_order_relaxed);
  }

  // Puts `outputs` in place of the current ones, in the given order. A record being emitted
  // meanwhile goes either to the old list or to the new one, never to a mix. Replaced lists
  // (and their outputs) are kept until the core goes: records read the current list without a
  // lock or a reference count, and replacing happens a few times at start-up only.
  // The replaced outputs are flushed, so that what they held comes before the new ones' lines.
  void ReplaceOutputs(Outputs outputs);
  void AddOutput(std::shared_ptr<Output> output);
  Outputs GetOutputs() const;
  // Has the current outputs write out what they hold (Output::Flush).
  void Flush() const;

  // What the fatal methods call after the record has gone out; flush stdio and _Exit unless
  // replaced.
  void SetExitFunc(std::function<void(int)> exit);
  void Exit(int code) const;

  const Formatter& GetFormatter() const { return *formatter_; }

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

  std::unique_ptr<const Formatter> formatter_;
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

class LineWriter;

class Entry : public CtxLogger {
 public:
  using Time = std::chrono::system_clock::time_point;

  explicit Entry(std::shared_ptr<Core> core);

  const std::shared_ptr<Core>& GetCore() const { return core_; }
  const Fields& Data() const { return *fields_; }
  const Context* GetContext() const { return context_ ? &*context_ : nullptr; }

  // New entries; this one is left unchanged. A later value replaces an earlier one of the same
  // key.
  Entry WithField(std::string_view key, FieldValue value) const;
  Entry WithFields(std::initializer_list<std::pair<std::string_view, FieldValue>> fields) const;
  Entry WithFields(Fields fields) const;
  Entry WithError(const tools::Error& err) const { return WithField(kErrorKey, err); }
  Entry WithContext(Context ctx) const;
  Entry WithTime(Time time) const;
  Entry Dup() const { return *this; }

  // The entry formatted through the formatter chain as it stands (level panic, no message, the
  // fixed time or the zero time), as a record would be.
  Result<std::string> String() const;
  Result<std::string> Bytes() const { return String(); }
  // Callers are never reported in records.
  bool HasCaller() const { return false; }

  // A writer whose text becomes records, one per line: Writer at level info, WriterLevel at
  // the given level (see LineWriter).
  std::shared_ptr<LineWriter> Writer() const { return WriterLevel(Level::kInfo); }
  std::shared_ptr<LineWriter> WriterLevel(Level level) const;

  // CtxLogger: the context-taking methods (InfofWithCtx, ErrorlnWithCtx, …) log through these
  // with the given context in place of the entry's own.
  bool Enabled(Level level) const override { return core_->IsLevelEnabled(level); }
  void LogWithCtx(Level level, const Context& ctx, std::string message) const override;

  // One record at `level`; operands printed one after the other (see Sprint). A record at level
  // panic throws tools::Panic with the message once every output has it.
  template <typename... Args>
  void Log(Level level, const Args&... operands) const {
    if (Enabled(level)) Emit(level, Sprint(operands...), GetContext());
  }
  template <typename... Args>
  void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (Enabled(level)) Emit(level, fmt::format(format, std::forward<Args>(args)...), GetContext());
  }
  template <typename... Args>
  void Logln(Level level, const Args&... operands) const {
    if (Enabled(level)) Emit(level, Sprintln(operands...), GetContext());
  }

#define TOOLS_LOGGING_LEVEL_METHODS(Name, level, after)                    \
  template <typename... Args>                                              \
  void Name(const Args&... operands) const {                               \
    Log(level, operands...);                                               \
    after;                                                                 \
  }                                                                        \
  template <typename... Args>                                              \
  void Name##f(fmt::format_string<Args...> format, Args&&... args) const { \
    Logf(level, format, std::forward<Args>(args)...);                      \
    after;                                                                 \
  }                                                                        \
  template <typename... Args>                                              \
  void Name##ln(const Args&... operands) const {                           \
    Logln(level, operands...);                                             \
    after;                                                                 \
  }

  TOOLS_LOGGING_LEVEL_METHODS(Trace, Level::kTrace, )
  TOOLS_LOGGING_LEVEL_METHODS(Debug, Level::kDebug, )
  TOOLS_LOGGING_LEVEL_METHODS(Info, Level::kInfo, )
  TOOLS_LOGGING_LEVEL_METHODS(Print, Level::kInfo, )
  TOOLS_LOGGING_LEVEL_METHODS(Warn, Level::kWarning, )
  TOOLS_LOGGING_LEVEL_METHODS(Warning, Level::kWarning, )
  TOOLS_LOGGING_LEVEL_METHODS(Error, Level::kError, )
  // The process ends with status 1 after the record (if enabled) has gone to every output.
  TOOLS_LOGGING_LEVEL_METHODS(Fatal, Level::kFatal, core_->Exit(1))
  TOOLS_LOGGING_LEVEL_METHODS(Panic, Level::kPanic, )
#undef TOOLS_LOGGING_LEVEL_METHODS

 private:
  // Builds the record and runs the outputs; throws tools::Panic at level panic.
  void Emit(Level level, std::string_view message, const Context* ctx) const;

  std::shared_ptr<Core> core_;
  std::shared_ptr<const Fields> fields_;
  std::optional<Context> context_;
  std::optional<Time> time_;
};

// The text written into it becomes records of its entry, one per line, at its level: each line
// loses its trailing carriage returns and line feeds, and a line longer than kMaxPiece bytes is
// cut into pieces of kMaxPiece bytes. Records are emitted in the writing thread as soon as a line
// is complete; Close (or destruction) emits a last unterminated line. Safe for concurrent use:
// writes are taken whole, in the order they arrive, like writes into one pipe.
class LineWriter {
 public:
  static constexpr size_t kMaxPiece = 65536;

  LineWriter(Entry entry, Level level) : entry_(std::move(entry)), level_(level) {}
  ~LineWriter() { Close(); }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Fails only after Close.
  Status Write(std::string_view bytes);
  void Close();

 private:
  void EmitLine(std::string_view line);

  Entry entry_;
  Level level_;
  std::mutex mu_;
  std::string pending_;  // text after the last complete line
  bool closed_ = false;
};

}  // namespace tools::logging
