// A log file that rotates itself by size.
//
// Writes append to the live file, one write(2) per call. A write that would take the live file
// past the maximum size first renames it to
//   <name without extension>-<YYYY-MM-DDThh-mm-ss.mmm><extension>
// (the rotation time, UTC unless told otherwise) and starts a new live file with the same mode.
// After the first open and after every rotation a background thread deletes rotated files beyond
// the count and age limits and gzips the rest (".gz" appended). The live file's directory is
// created (0755) when missing; a new file gets mode 0600; an existing file is appended to.
//
// Only regular files are written, renamed or deleted: a path that names a directory, a device,
// a link or anything else is refused and left as it is.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tools/logging/record.h"

namespace tools::rotating_file {

struct Options {
  std::string filename;
  uint64_t max_size = 100 * 1048576;  // bytes
  int max_backups = 0;                // rotated files kept; 0 keeps all
  std::chrono::hours max_age{0};      // rotated files older than this are deleted; 0 keeps all
  bool compress = false;
  bool local_time = false;  // names rotated files with local time instead of UTC
  // The time for rotated names and the age limit; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// Whether `filename` can serve as a live log file: it is absent or a regular file (not a link).
Status CheckPath(const std::string& filename);

class Writer : public logging::ByteSink {
 public:
  explicit Writer(Options options);
  ~Writer() override;  // closes the file after the background work has finished
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends `bytes` with one write, rotating first when the live file would pass the maximum
  // size. Fails for a write longer than the maximum size, and when the file cannot be opened,
  // rotated or written.
  Status Write(std::string_view bytes) override;
  // Rotates now, whatever the size.
  Status Rotate();
  Status Close();

  // Blocks until the pruning and compression asked for so far have finished.
  void WaitIdle();

 private:
  Status OpenExistingOrNew(size_t write_length);
  // Writes to the live file; the caller holds mu_ (shared or alone) and has counted the bytes.
  Status WriteAll(std::string_view bytes);
  Status OpenNew();
  Status RotateLocked();
  std::string BackupName(std::chrono::system_clock::time_point time) const;
  std::chrono::system_clock::time_point Now() const;

  // The background side.
  void RequestMill();
  void MillLoop();
  void MillOnce();

  const Options options_;
  std::string dir_, prefix_, ext_;  // of the live file's name

  // Guards the live file: writes that fit share it (the file is opened for appending, so the
  // kernel keeps each write whole), opening and rotating take it alone.
  std::shared_mutex mu_;
  int fd_ = -1;
  std::atomic<uint64_t> size_ = 0;  // bytes written or reserved by writes under way

  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  uint64_t mill_requested_ = 0;  // generations asked for and done, guarded by mill_mu_
  uint64_t mill_done_ = 0;
  bool stopping_ = false;
  std::thread mill_thread_;
};

}  // namespace tools::rotating_file
