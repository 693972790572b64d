// Outputs of the system logger that write each record's line to a byte sink: the rotating log
// file and the process's standard output.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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

// A WriterHook on the process's standard output; one that writes nothing when standard output is
// the null device.
std::shared_ptr<logging::Output> NewStdoutHook();

}  // namespace tools::hooks
