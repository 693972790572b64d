/*
 * Starts, stops and attaches to RabbitMQ brokers by running a shell script and reading the
 * key=value state file it leaves. An own broker keeps its state file and log in a scratch folder,
 * and its port, once known, is handed back to the script on later starts. An attached broker
 * instead holds a locked vhost of a broker that other processes use too, and refuses Start and
 * Stop. SharedBroker chooses between the two once and keeps the result in a process-wide holder.
 */
#include "tools/testing/rabbitmq_broker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace tools::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kScript = DISCOVERY_TEST_BROKER_SCRIPT;
constexpr auto kScriptTimeout = 180s;
// Characters that a URL would have to escape: credentials must travel as fields.
constexpr const char* kOwnPassword = "p@ss:w/rd";

// A file that cannot be opened yields an empty string, which lets Output run before a log exists.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The key=value lines of a state file written by test_broker.sh.
std::map<std::string, std::string> ReadState(const std::filesystem::path& path) {
  std::map<std::string, std::string> state;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // The split is at the first '=', so a value may itself contain one. Lines without '=' are
    // skipped, and a missing file gives an empty map.
    if (auto at = line.find('='); at != std::string::npos) {
      state[line.substr(0, at)] = line.substr(at + 1);
    }
  }
  return state;
}

// Runs test_broker.sh with `args` and `env` added to the environment, its output appended to
// `log`, and waits for it to end.
Status RunScript(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::filesystem::path& log) {
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
  for (const auto& [name, value] : env) env_storage.push_back(name + "=" + value);
  // The pointers refer into env_storage, so they are taken only once it is complete: further
  // growth could move the strings. The same holds for argv below.
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_storage = {"bash", kScript};
  arg_storage.insert(arg_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return Fail(errors::New("fork failed"));
  // The argument and environment arrays were built before the fork, so the child only has to
  // redirect its descriptors and exec. If exec fails it leaves with 127, which the parent reports
  // as a failed script.
  if (pid == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + kScriptTimeout;
  for (;;) {
    int status = 0;
    // waitpid has no timeout of its own, so the child is polled without blocking until the
    // deadline.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return Fail(errors::New(fmt::format("{} {} failed", kScript, args.front())));
    }
    // After the kill, a blocking waitpid collects the child so that no zombie stays behind.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return Fail(errors::New(fmt::format("{} {} did not end in time", kScript, args.front())));
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Takes one of the `count` vhosts of the run's broker for the life of the process: the first
// whose lock file next to `state` no other process holds, else waits for one.
Result<std::pair<std::string, int>> TakeVhost(const std::filesystem::path& state, int count) {
  // O_CLOEXEC keeps the descriptor out of the scripts this process runs. A flock lasts while any
  // copy of its descriptor is open, so an inherited copy could hold the vhost after this process
  // ended.
  auto lock_of = [&](int n) {
    return ::open(fmt::format("{}.vhost-{}.lock", state.string(), n).c_str(),
                  O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  };
  for (int n = 0; n < count; ++n) {
    int fd = lock_of(n);
    if (fd < 0) return Fail(errors::New("cannot open a vhost lock beside " + state.string()));
    // The descriptor is returned along with the name because closing it would give up the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::pair{fmt::format("test-{}", n), fd};
    ::close(fd);
  }
  // With every vhost taken, the process id picks the one to wait for, which spreads the waiters:
  // process 4321 with 4 vhosts waits for test-1.
  const int n = static_cast<int>(::getpid() % count);
  int fd = lock_of(n);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
    return Fail(errors::New("cannot lock a vhost beside " + state.string()));
  }
  return std::pair{fmt::format("test-{}", n), fd};
}

}  // namespace

RabbitmqBroker::RabbitmqBroker(bool own) : own_(own) {}

RabbitmqBroker::RabbitmqBroker() : own_(true) {
  // A writable array, since mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/rabbitmq-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // No port until the first start picks a free one; a restart keeps it.
  dial_ = {.host = "127.0.0.1",
           .port = "",
           .user = "discovery-test",
           .password = kOwnPassword,
           .vhost = "/"};
}

// Closing the descriptor releases the vhost to the next process. An own broker is stopped before
// its folder is removed, because Stop passes the script the state file in that folder.
RabbitmqBroker::~RabbitmqBroker() {
  if (vhost_lock_ >= 0) ::close(vhost_lock_);
  if (!own_) return;
  (void)Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

Result<std::unique_ptr<RabbitmqBroker>> RabbitmqBroker::Attach(const std::filesystem::path& state) {
  auto values = ReadState(state);
  // Checked up front, because operator[] below would quietly turn a missing key into an empty
  // value.
  for (const char* key : {"host", "port", "user", "password", "vhosts"}) {
    if (!values.contains(key)) {
      return Fail(errors::New(fmt::format("{} names no {} of a broker", state.string(), key)));
    }
  }
  // At least one vhost is assumed, as TakeVhost divides by the count.
  auto vhost = TakeVhost(state, std::max(1, std::stoi(values["vhosts"])));
  if (!vhost) return Fail(vhost.error());
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<RabbitmqBroker> broker(new RabbitmqBroker(false));
  broker->dial_ = {.host = values["host"],
                   .port = values["port"],
                   .user = values["user"],
                   .password = values["password"],
                   .vhost = vhost->first};
  // From here on the broker owns the lock's descriptor and closes it in its destructor.
  broker->vhost_lock_ = vhost->second;
  broker->running_ = true;
  return broker;
}

Status RabbitmqBroker::Start() {
  if (!own_) return Fail(errors::New("the test run's broker is shared: start one of your own"));
  if (running_) return {};
  auto started = std::chrono::steady_clock::now();
  std::map<std::string, std::string> env = {{"TEST_BROKER_PASSWORD", dial_.password}};
  // Empty only until the first successful start; afterwards the known port is requested again, so
  // clients can reconnect to the same address.
  if (!dial_.port.empty()) env.emplace("TEST_BROKER_PORT", dial_.port);
  const std::filesystem::path state = dir_ / "state";
  if (auto ran =
          RunScript({"start", state.string(), std::to_string(::getpid())}, env, dir_ / "start.log");
      !ran) {
    return Fail(errors::Wrap(ran.error(), "starting the test broker: " + Output()));
  }
  dial_.port = ReadState(state)["port"];
  running_ = true;
  start_took_ = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return {};
}

Status RabbitmqBroker::Stop() {
  if (!own_) return Fail(errors::New("the test run's broker is shared: start one of your own"));
  if (!running_) return {};
  // Cleared before the script runs, so a later Stop, the destructor's included, returns at once
  // whatever this one's outcome.
  running_ = false;
  return RunScript({"stop", (dir_ / "state").string()}, {}, dir_ / "start.log");
}

unsigned RabbitmqBroker::Port() const {
  return dial_.port.empty() ? 0 : static_cast<unsigned>(std::stoul(dial_.port));
}

std::string RabbitmqBroker::Output() const {
  if (!own_) return "";
  std::string output = ReadFile(dir_ / "start.log");
  // The state file names the broker's own folder under "dir"; without that entry only the script's
  // output is returned.
  if (auto dir = ReadState(dir_ / "state")["dir"]; !dir.empty()) {
    output += ReadFile(std::filesystem::path(dir) / "console.log");
  }
  return output;
}

namespace {

// The holder is allocated and never freed, so it still exists when StopSharedBroker runs at exit,
// whatever the order of static destruction.
std::unique_ptr<RabbitmqBroker>& Shared() {
  static auto* broker = new std::unique_ptr<RabbitmqBroker>;
  return *broker;
}

}  // namespace

RabbitmqBroker& SharedBroker() {
  auto& broker = Shared();
  if (broker) return *broker;
  if (const char* state = std::getenv(kRunBrokerVariable); state != nullptr && *state != '\0') {
    auto attached = RabbitmqBroker::Attach(state);
    if (!attached) throw std::runtime_error("the test run's broker: " + attached.error().Text());
    broker = std::move(*attached);
    return *broker;
  }
  broker = std::make_unique<RabbitmqBroker>();
  // Needed because the holder is never destroyed by itself. Registering before Start means the
  // folder is also removed when starting fails. An attached broker needs no such handler: its lock
  // ends with the process.
  std::atexit(StopSharedBroker);
  if (auto started = broker->Start(); !started) {
    throw std::runtime_error(started.error().Text());
  }
  fmt::print(stderr, "test broker on port {} started in {} ms\n", broker->Port(),
             broker->StartTook().count());
  return *broker;
}

// Destroys the broker and leaves the holder empty, so a later SharedBroker call would choose and
// set one up anew.
void StopSharedBroker() { Shared().reset(); }

}  // namespace tools::testing
