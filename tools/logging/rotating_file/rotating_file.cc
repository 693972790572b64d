/*
 * Appends to a live file and, when a write would not fit, renames that file aside and opens a new
 * one. Writers that fit share mu_ and reserve their bytes in size_ first; opening, rotating and
 * closing hold mu_ alone. Each first open or rotation raises a request counter under mill_mu_, and
 * one background thread then prunes and compresses the rotated files. That thread never takes mu_,
 * so writers do not wait for compression, but it does call the clock, which must therefore
 * tolerate calls from several threads.
 */
#include "tools/logging/rotating_file/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace tools::rotating_file {
namespace {

using std::chrono::system_clock;

// BackupName prints this layout and ParseTime reads it back with its own sscanf pattern. Change
// both together, with kTimeLength (19 characters plus ".mmm"), or pruning no longer recognises
// rotated files.
constexpr std::string_view kTimeLayout = "%Y-%m-%dT%H-%M-%S";  // then ".mmm"
constexpr size_t kTimeLength = 23;                             // 2026-03-01T12-00-05.123
constexpr std::string_view kCompressSuffix = ".gz";

// Reads errno, so call it before anything else that could change errno.
std::string SystemError(std::string_view what, std::string_view path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  // Starts at 1 to skip the leading slash of an absolute path: "/var/log" makes "/var", then
  // "/var/log". A part that already exists is no error.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(errors::New(SystemError("can't make directories for new logfile: mkdir", part)));
    }
  }
  return {};
}

std::optional<system_clock::time_point> ParseTime(std::string_view text, bool local_time) {
  if (text.size() != kTimeLength) return std::nullopt;
  std::string copy(text);
  std::tm tm{};
  int ms = 0, consumed = 0;
  // %n stores how many characters were read but is not counted in the result, hence 7 for eight
  // arguments.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%n", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &consumed) != 7 ||
      consumed != static_cast<int>(kTimeLength)) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // Lets mktime work out whether daylight saving time applied.
  tm.tm_isdst = -1;
  std::time_t seconds = local_time ? std::mktime(&tm) : timegm(&tm);
  return system_clock::from_time_t(seconds) + std::chrono::milliseconds(ms);
}

// Writes `src` gzipped to `dst` with the same mode, then removes `src`.
void CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return;
  }
  mode_t mode = st.st_mode & 07777;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return;
  }
  ::fchmod(out, mode);
  gzFile gz = gzdopen(out, "wb");  // owns `out` from here
  bool ok = gz != nullptr;
  if (!ok) ::close(out);
  std::vector<char> buffer(1 << 16);
  while (ok) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = gzwrite(gz, buffer.data(), static_cast<unsigned>(n)) == n;
  }
  // gzclose writes out what zlib still buffers, so its result also decides which file goes: the
  // source after success, the unfinished copy after a failure.
  if (gz != nullptr && gzclose(gz) != Z_OK) ok = false;
  ::close(in);
  ::unlink(ok ? src.c_str() : dst.c_str());
}

Error NotRegular(std::string_view path) {
  return errors::New(
      fmt::format("log file {} is not a regular file: it is neither written nor rotated", path));
}

}  // namespace

Status CheckPath(const std::string& filename) {
  struct stat st {};
  if (::lstat(filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(errors::New(SystemError("error getting log file info: lstat", filename)));
  }
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(filename));
  return {};
}

// Splits the name once for BackupName and MillOnce: "logs/app.log" gives "logs", "app-" and
// ".log". The dot is searched in the last path component only, so a dot in a directory name is not
// taken for an extension.
Writer::Writer(Options options) : options_(std::move(options)) {
  std::string_view name = options_.filename;
  size_t slash = name.rfind('/');
  dir_ = slash == std::string_view::npos ? "."
         : slash == 0                    ? "/"
                                         : std::string(name.substr(0, slash));
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  ext_ = dot == std::string_view::npos ? "" : std::string(base.substr(dot));
  prefix_ = std::string(base.substr(0, base.size() - ext_.size())) + "-";
}

Writer::~Writer() {
  {
    // Set under the mutex so that the background thread cannot miss it between testing its
    // condition and going to sleep. The join then waits for work already requested.
    std::lock_guard lock(mill_mu_);
    stopping_ = true;
  }
  mill_cv_.notify_all();
  if (mill_thread_.joinable()) mill_thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

Status Writer::Write(std::string_view bytes) {
  // Guarantees that any accepted write fits an empty file, so one rotation is enough.
  if (bytes.size() > options_.max_size) {
    return Fail(errors::New(fmt::format("write length {} exceeds maximum file size {}",
                                        bytes.size(), options_.max_size)));
  }
  {
    std::shared_lock shared(mu_);
    if (fd_ >= 0) {
      // Reserving before writing keeps concurrent writers within the limit together. With a
      // maximum of 10 and a size of 8, a 5-byte write gets 13, takes its bytes back and goes on to
      // the exclusive path.
      if (size_.fetch_add(bytes.size()) + bytes.size() <= options_.max_size) {
        return WriteAll(bytes);
      }
      size_.fetch_sub(bytes.size());  // no room: rotate first, alone
    }
  }
  // The shared lock is released before this one is taken, so another thread may have opened or
  // rotated the file meanwhile. Both conditions are therefore tested again; no reservation is
  // pending now, so size_ is exact.
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (Status status = OpenExistingOrNew(bytes.size()); !status) return status;
  }
  if (size_ + bytes.size() > options_.max_size) {
    if (Status status = RotateLocked(); !status) return status;
  }
  size_ += bytes.size();
  return WriteAll(bytes);
}

Status Writer::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errors::New(SystemError("write", options_.filename)));
    // A short write continues with the remaining bytes.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status Writer::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

Status Writer::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared first, so the descriptor is forgotten even if close fails. A later Write opens the
  // file again.
  fd_ = -1;
  if (::close(fd) != 0) return Fail(errors::New(SystemError("close", options_.filename)));
  return {};
}

Status Writer::OpenExistingOrNew(size_t write_length) {
  // Rotated files left by an earlier run are pruned too, without waiting for the first rotation.
  RequestMill();
  struct stat st {};
  if (::lstat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Fail(errors::New(SystemError("error getting log file info: lstat", options_.filename)));
  }
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(options_.filename));
  if (static_cast<uint64_t>(st.st_size) + write_length > options_.max_size) return RotateLocked();
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  // A live file that cannot be reopened is set aside as a rotated one.
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return {};
}

Status Writer::OpenNew() {
  if (Status status = MkdirAll(dir_, 0755); !status) return status;
  mode_t mode = 0600;
  struct stat st {};
  if (::lstat(options_.filename.c_str(), &st) == 0) {
    // Also what took the place of the live file since it was opened is not ours to move.
    if (!S_ISREG(st.st_mode)) return Fail(NotRegular(options_.filename));
    mode = st.st_mode & 07777;
    std::string backup = BackupName(Now());
    if (::rename(options_.filename.c_str(), backup.c_str()) != 0) {
      return Fail(errors::New(SystemError("can't rename log file: rename", options_.filename)));
    }
  }
  int fd = ::open(options_.filename.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    return Fail(errors::New(SystemError("can't open new logfile: open", options_.filename)));
  }
  ::fchmod(fd, mode);  // the umask must not narrow a mode carried over from the old file
  fd_ = fd;
  size_ = 0;
  return {};
}

Status Writer::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    // If OpenNew fails, the next Write finds no open file and tries to open one again.
    fd_ = -1;
  }
  if (Status status = OpenNew(); !status) return status;
  RequestMill();
  return {};
}

system_clock::time_point Writer::Now() const {
  return options_.clock ? options_.clock() : system_clock::now();
}

std::string Writer::BackupName(system_clock::time_point time) const {
  // Splits the time into whole seconds and milliseconds: 1772366405123 becomes 1772366405 and 123,
  // printed as 2026-03-01T12-00-05.123 in UTC.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (options_.local_time) {
    localtime_r(&seconds, &tm);
  } else {
    gmtime_r(&seconds, &tm);
  }
  char text[32];
  size_t n = std::strftime(text, sizeof text, std::string(kTimeLayout).c_str(), &tm);
  return fmt::format("{}/{}{}.{:03}{}", dir_, prefix_, std::string_view(text, n), ms % 1000, ext_);
}

void Writer::RequestMill() {
  std::lock_guard lock(mill_mu_);
  ++mill_requested_;
  if (!mill_thread_.joinable()) mill_thread_ = std::thread([this] { MillLoop(); });
  mill_cv_.notify_all();
}

void Writer::WaitIdle() {
  std::unique_lock lock(mill_mu_);
  // Requests made after this point are not waited for.
  uint64_t target = mill_requested_;
  mill_cv_.wait(lock, [&] { return mill_done_ >= target; });
}

void Writer::MillLoop() {
  std::unique_lock lock(mill_mu_);
  for (;;) {
    mill_cv_.wait(lock, [&] { return stopping_ || mill_done_ < mill_requested_; });
    if (mill_done_ == mill_requested_) return;  // stopping with nothing left to do
    // One run serves all requests made so far: with 3 requested and 1 done, done becomes 3. A
    // request arriving during the run raises the counter to 4, and the loop runs again.
    uint64_t target = mill_requested_;
    lock.unlock();
    MillOnce();
    lock.lock();
    mill_done_ = target;
    mill_cv_.notify_all();
  }
}

void Writer::MillOnce() {
  // With no limits and no compression there is nothing to do, so the directory is not read.
  if (options_.max_backups == 0 && options_.max_age.count() == 0 && !options_.compress) return;

  struct Backup {
    std::string name;
    system_clock::time_point time;
  };
  std::vector<Backup> backups;
  DIR* dir = ::opendir(dir_.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    // The prefix ends in "-", which keeps the live file "app.log" out of the candidates.
    if (!name.starts_with(prefix_)) continue;
    std::string_view rest = name.substr(prefix_.size());
    if (rest.ends_with(kCompressSuffix)) rest.remove_suffix(kCompressSuffix.size());
    if (!rest.ends_with(ext_)) continue;
    rest.remove_suffix(ext_.size());
    std::string path = dir_ + "/" + std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (auto time = ParseTime(rest, options_.local_time)) {
      backups.push_back(Backup{std::move(path), *time});
    }
  }
  ::closedir(dir);
  // Newest first, so the count limit below removes the oldest.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<Backup> kept;
  std::set<std::string> preserved;  // a file and its compressed copy count as one backup
  auto cutoff = Now() - options_.max_age;
  for (Backup& backup : backups) {
    std::string_view plain = backup.name;
    if (plain.ends_with(kCompressSuffix)) plain.remove_suffix(kCompressSuffix.size());
    // With max_backups 2 and times .126, .125, .125 (gzipped) and .124, the set grows 1, 2, 2, 3,
    // so only .124 goes.
    preserved.emplace(plain);
    bool too_many =
        options_.max_backups > 0 && preserved.size() > static_cast<size_t>(options_.max_backups);
    bool too_old = options_.max_age.count() > 0 && backup.time < cutoff;
    if (too_many || too_old) {
      ::unlink(backup.name.c_str());
    } else {
      kept.push_back(std::move(backup));
    }
  }
  if (!options_.compress) return;
  for (const Backup& backup : kept) {
    // A plain file whose compressed copy also exists is compressed again, overwriting that copy.
    if (!backup.name.ends_with(kCompressSuffix)) {
      CompressFile(backup.name, backup.name + std::string(kCompressSuffix));
    }
  }
}

}  // namespace tools::rotating_file
