/*
 * Turns a log call into a Record, built from the entry's fields, the current formatter and the
 * time, and passes it to each output in turn. Records read the formatter and the output list
 * through atomic pointers without taking mu_; replacements take it and keep the old objects alive
 * for records still using them.
 */
#include "tools/logging/entry.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tools::logging {
namespace {

// Shared by all entries without fields, and never destroyed, so it can still be used during static
// destruction.
const std::shared_ptr<const Fields>& NoFields() {
  static const auto* fields = new std::shared_ptr<const Fields>(std::make_shared<const Fields>());
  return *fields;
}

// A write may take only part of the text, so the loop goes on with the rest; on an error the
// remainder is dropped.
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// `outputs` is declared before `failing`, so its size is known here; make_unique sets every flag
// to false.
Core::OutputList::OutputList(Outputs list)
    : outputs(std::move(list)), failing(std::make_unique<std::atomic<bool>[]>(outputs.size())) {}

Core::Core(std::unique_ptr<const Formatter> formatter)
    : formatter_(formatter.get()), exit_([](int code) {
        // Other threads keep running: end the process without running static destructors.
        std::fflush(nullptr);
        std::_Exit(code);
      }) {
  std::lock_guard lock(mu_);
  formatters_.push_back(std::move(formatter));
  Install({});
}

void Core::ReplaceFormatter(std::unique_ptr<const Formatter> formatter) {
  std::lock_guard lock(mu_);
  // Takes the pointer before the move below empties `formatter`.
  formatter_.store(formatter.get(), std::memory_order_release);
  formatters_.push_back(std::move(formatter));
}

void Core::Install(Outputs outputs) {
  // The list must be owned and complete before the release store publishes it to the acquire loads
  // in Fire and Flush.
  lists_.push_back(std::make_unique<const OutputList>(std::move(outputs)));
  outputs_.store(lists_.back().get(), std::memory_order_release);
}

void Core::ReplaceOutputs(Outputs outputs) {
  std::lock_guard lock(mu_);
  const OutputList& replaced = *outputs_.load(std::memory_order_relaxed);
  Install(std::move(outputs));
  for (const auto& output : replaced.outputs) output->Flush();
}

void Core::Flush() const {
  for (const auto& output : outputs_.load(std::memory_order_acquire)->outputs) output->Flush();
}

void Core::SetExitFunc(std::function<void(int)> exit) {
  std::lock_guard lock(mu_);
  exit_ = std::move(exit);
}

void Core::Exit(int code) const {
  std::function<void(int)> exit;
  {
    // Copies the action so that it runs without mu_ held and may itself call SetExitFunc.
    std::lock_guard lock(mu_);
    exit = exit_;
  }
  exit(code);
}

void Core::Fire(Record& record) const {
  const OutputList& list = *outputs_.load(std::memory_order_acquire);
  for (size_t i = 0; i < list.outputs.size(); ++i) {
    std::atomic<bool>& failing = list.failing[i];
    if (Status status = list.outputs[i]->Fire(record); !status) {
      // exchange returns the earlier flag, so of several threads failing at once only one prints
      // the notice.
      if (!failing.exchange(true, std::memory_order_relaxed)) {
        WriteStderr(fmt::format("Failed to fire hook: {}\n", status.error().Text()));
      }
    } else if (failing.load(std::memory_order_relaxed)) {
      failing.store(false, std::memory_order_relaxed);
    }
  }
}

Entry::Entry(std::shared_ptr<Core> core) : core_(std::move(core)), fields_(NoFields()) {}

Entry Entry::WithFields(
    std::initializer_list<std::pair<std::string_view, FieldValue>> fields) const {
  // Other entries may share fields_, so the change goes into a copy.
  auto merged = std::make_shared<Fields>(*fields_);
  for (const auto& [key, value] : fields) SetField(*merged, key, value.Text());
  Entry entry = *this;
  entry.fields_ = std::move(merged);
  return entry;
}

void Entry::LogWithCtx(Level level, const Context& ctx, std::string message) const {
  if (Enabled(level)) Emit(level, message, &ctx);
}

void Entry::Emit(Level level, std::string_view message, const Context* ctx) const {
  Record record(core_->GetFormatter(), *fields_, ctx, std::chrono::system_clock::now(), level,
                message);
  core_->Fire(record);
  if (level == Level::kPanic) throw tools::Panic(std::string(message));
}

}  // namespace tools::logging
