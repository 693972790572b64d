// Outputs of the system logger that write each record's line to a byte sink: the rotating log
// file and the process's standard output, each behind a BufferedSink that gathers lines.
//
//   auto file = std::make_shared<BufferedSink>(std::make_shared<rotating_file::Writer>(options),
//                                              std::chrono::milliseconds(10), 256 * 1024);
//   logger_core->ReplaceOutputs({std::make_shared<WriterHook>(file)});
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tools/logging/record.h"

namespace tools::hooks {

// Writes the record's line to the sink with one write. A record at error level or a more severe
// one is out (with every line held before it) when Fire returns: it may be the last one before
// the process ends.
class WriterHook : public logging::Output {
 public:
  explicit WriterHook(std::shared_ptr<logging::ByteSink> sink) : sink_(std::move(sink)) {}
  Status Fire(logging::Record& record) override;
  void Flush() override { (void)sink_->Flush(); }

 private:
  std::shared_ptr<logging::ByteSink> sink_;
};

// An open file descriptor that the sink does not own (standard output, a pipe in tests).
// Lines of concurrent writers never interleave: the kernel keeps a write to a pipe whole only
// up to PIPE_BUF bytes, so a longer line, written in parts, holds the sink until it is out.
class FdSink : public logging::ByteSink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status Write(std::string_view bytes) override;

 private:
  std::mutex mu_;
  int fd_;
  std::string name_;
};

// The largest batch that the system logger's outputs gather.
inline constexpr size_t kBatchBytes = 256 * 1024;

// Holds the lines written to it and writes them to `inner` together, in order, with one Write: a
// thread of its own writes what has gathered `interval` after the first of it came, so a line waits
// at most that long. Flush writes at once, and so does a line that would take what is held past
// `max_batch` (after writing what is held); a line longer than `max_batch` is written alone. Write
// reports how the latest batch went: a batch that failed is lost, as an unbuffered line would be.
// What is held when the process dies is lost; the destructor writes it.
class BufferedSink : public logging::ByteSink {
 public:
  BufferedSink(std::shared_ptr<logging::ByteSink> inner, std::chrono::milliseconds interval,
               size_t max_batch);
  ~BufferedSink() override;
  BufferedSink(const BufferedSink&) = delete;
  BufferedSink& operator=(const BufferedSink&) = delete;

  Status Write(std::string_view bytes) override;
  Status Flush() override;

 private:
  Status FlushLocked();  // the caller holds write_mu_
  void Loop();

  const std::shared_ptr<logging::ByteSink> inner_;
  const std::chrono::milliseconds interval_;
  const size_t max_batch_;

  std::mutex write_mu_;  // one batch at a time, so batches keep their order; taken before mu_
  std::string batch_;    // the batch being written, guarded by write_mu_; kept for its capacity

  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;   // written to the sink, not yet to `inner_`
  Status last_;           // how the latest batch went
  bool waiting_ = false;  // the thread waits for a first line, and needs waking
  bool stopping_ = false;
  std::thread thread_;
};

// A WriterHook on the process's standard output, its lines gathered for `interval` (none: each
// written at once); one that writes nothing when standard output is the null device.
std::shared_ptr<logging::Output> NewStdoutHook(std::chrono::milliseconds interval = {});

}  // namespace tools::hooks
