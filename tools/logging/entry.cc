#include "tools/logging/entry.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tools::logging {
namespace {

const std::shared_ptr<const Fields>& NoFields() {
  static const auto* fields = new std::shared_ptr<const Fields>(std::make_shared<const Fields>());
  return *fields;
}

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Core::OutputList::OutputList(Outputs list)
    : outputs(std::move(list)), failing(std::make_unique<std::atomic<bool>[]>(outputs.size())) {}

Core::Core(std::unique_ptr<const Formatter> formatter)
    : formatter_(std::move(formatter)), exit_([](int code) {
        // Other threads keep running: end the process without running static destructors.
        std::fflush(nullptr);
        std::_Exit(code);
      }) {
  std::lock_guard lock(mu_);
  Install({});
}

void Core::Install(Outputs outputs) {
  lists_.push_back(std::make_unique<const OutputList>(std::move(outputs)));
  outputs_.store(lists_.back().get(), std::memory_order_release);
}

void Core::ReplaceOutputs(Outputs outputs) {
  std::lock_guard lock(mu_);
  const OutputList& replaced = *outputs_.load(std::memory_order_relaxed);
  Install(std::move(outputs));
  for (const auto& output : replaced.outputs) output->Flush();
}

void Core::AddOutput(std::shared_ptr<Output> output) {
  std::lock_guard lock(mu_);
  Outputs outputs = outputs_.load(std::memory_order_relaxed)->outputs;
  outputs.push_back(std::move(output));
  Install(std::move(outputs));
}

Core::Outputs Core::GetOutputs() const { return outputs_.load(std::memory_order_acquire)->outputs; }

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
      if (!failing.exchange(true, std::memory_order_relaxed)) {
        WriteStderr(fmt::format("Failed to fire hook: {}\n", status.error().Text()));
      }
    } else if (failing.load(std::memory_order_relaxed)) {
      failing.store(false, std::memory_order_relaxed);
    }
  }
}

Entry::Entry(std::shared_ptr<Core> core) : core_(std::move(core)), fields_(NoFields()) {}

Entry Entry::WithField(std::string_view key, FieldValue value) const {
  auto fields = std::make_shared<Fields>(*fields_);
  SetField(*fields, key, std::move(value).Text());
  Entry entry = *this;
  entry.fields_ = std::move(fields);
  return entry;
}

Entry Entry::WithFields(
    std::initializer_list<std::pair<std::string_view, FieldValue>> fields) const {
  Fields list;
  list.reserve(fields.size());
  for (const auto& [key, value] : fields) {
    list.push_back(Field{std::string(key), value.Text()});
  }
  return WithFields(std::move(list));
}

Entry Entry::WithFields(Fields fields) const {
  auto merged = std::make_shared<Fields>(*fields_);
  for (Field& field : fields) SetField(*merged, field.key, std::move(field.value));
  Entry entry = *this;
  entry.fields_ = std::move(merged);
  return entry;
}

Entry Entry::WithContext(Context ctx) const {
  Entry entry = *this;
  entry.context_ = std::move(ctx);
  return entry;
}

Entry Entry::WithTime(Time time) const {
  Entry entry = *this;
  entry.time_ = time;
  return entry;
}

Result<std::string> Entry::String() const {
  Record record(core_->GetFormatter(), *fields_, GetContext(), time_, Level::kPanic, {});
  auto bytes = record.Bytes();
  if (!bytes) return Fail(bytes.error());
  return std::string(*bytes);
}

std::shared_ptr<LineWriter> Entry::WriterLevel(Level level) const {
  return std::make_shared<LineWriter>(*this, level);
}

void Entry::LogWithCtx(Level level, const Context& ctx, std::string message) const {
  if (Enabled(level)) Emit(level, message, &ctx);
}

void Entry::Emit(Level level, std::string_view message, const Context* ctx) const {
  Record record(core_->GetFormatter(), *fields_, ctx,
                time_ ? *time_ : std::chrono::system_clock::now(), level, message);
  core_->Fire(record);
  if (level == Level::kPanic) throw tools::Panic(std::string(message));
}

Status LineWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(errors::New("write on closed log writer"));
  pending_.append(bytes);
  size_t start = 0;
  for (;;) {
    std::string_view rest = std::string_view(pending_).substr(start);
    size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      if (rest.size() <= kMaxPiece) break;
      EmitLine(rest.substr(0, kMaxPiece));
      start += kMaxPiece;
    } else if (end > kMaxPiece) {
      EmitLine(rest.substr(0, kMaxPiece));
      start += kMaxPiece;
    } else {
      EmitLine(rest.substr(0, end));
      start += end + 1;
    }
  }
  pending_.erase(0, start);
  return {};
}

void LineWriter::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (!pending_.empty()) EmitLine(pending_);
  pending_.clear();
}

void LineWriter::EmitLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  entry_.Log(level_, line);
  if (level_ == Level::kFatal) entry_.GetCore()->Exit(1);
}

}  // namespace tools::logging
