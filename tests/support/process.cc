/*
 * Runs a program as a child whose output goes to files in a temporary directory, which can be read
 * again at any moment while it runs. Waiting reaps the child and stores its status; the destructor
 * checks that status to decide whether a child is left to kill, then removes the directory.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace discovery::testing {
namespace {

// Opens the file anew on each call and so returns everything written up to now; a file that does
// not exist yet gives an empty string.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Process::Process(ProcessOptions options) {
  // mkdtemp overwrites the X's in place, so this has to be a writable array.
  char pattern[] = "/tmp/discovery-e2e-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;

  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // Inherited entries that the options also name are left out, so each such name appears once:
    // A=1 inherited and A=2 given leaves only A=2.
    if (!options.env.contains(name)) env_storage.push_back(entry);
  }
  for (const auto& [name, value] : options.env) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers refer to the strings' own buffers, so env_storage must not change from here
  // until execve.
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_storage{options.binary.string()};
  arg_storage.insert(arg_storage.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string out = (dir_ / "stdout").string();
  std::string err = (dir_ / "stderr").string();
  // The argument and environment arrays are built before the fork, because allocating memory in
  // the child of a multithreaded process can deadlock.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    if (options.cpus) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int cpu : *options.cpus) CPU_SET(cpu, &set);
      ::sched_setaffinity(0, sizeof set, &set);
    }
    // The signal mask survives both fork and execve, so a signal blocked in the test would stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

Process::~Process() {
  // A stored status means the child was reaped and its pid may belong to another process, so no
  // signal is sent then.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void Process::Signal(int signal) const { ::kill(pid_, signal); }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // Death by signal maps as in a shell: exit code 3 gives 3, SIGKILL (9) gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Process::Stdout() const { return ReadAll(dir_ / "stdout"); }
std::string Process::Stderr() const { return ReadAll(dir_ / "stderr"); }

// Searches the whole output each round, so text that arrives in pieces is still found. An exit of
// the child does not end the wait early.
bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A timeout gives status -1 with the output so far; the child is killed when `process` goes out of
// scope.
Completed RunToEnd(ProcessOptions options, std::chrono::milliseconds timeout) {
  Process process(std::move(options));
  std::optional<int> status = process.Wait(timeout);
  return {.status = status.value_or(-1), .out = process.Stdout(), .err = process.Stderr()};
}

}  // namespace discovery::testing
