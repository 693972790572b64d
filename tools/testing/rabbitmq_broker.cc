#include "tools/testing/rabbitmq_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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

#include "tools/testing/http_client.h"

extern char** environ;

namespace tools::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";
constexpr const char* kEpmd = "epmd";
constexpr auto kStartTimeout = 180s;
constexpr auto kStopTimeout = 60s;
// Characters that a URL would have to escape: credentials must travel as fields.
constexpr const char* kUser = "discovery-test";
constexpr const char* kPassword = "p@ss:w/rd";

// Runs `argv` with `env` added to the environment, output to `log`, in a process group of its
// own; the child gets SIGTERM when the thread that started it ends.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& log) {
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) env_storage.push_back(entry);
  }
  for (const auto& [name, value] : env) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_storage = argv;
  std::vector<char*> args;
  for (auto& a : arg_storage) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(1);
  ::setpgid(0, 0);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int in = ::open("/dev/null", O_RDONLY);
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(out, STDERR_FILENO);
  ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

// Waits for `pid` to end; false after `timeout`.
bool WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A socket connected to the loopback `port` (reads time out after 5 s), or -1.
int ConnectLoopback(unsigned port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether something accepts TCP connections on the loopback `port`.
bool Listens(unsigned port) {
  int fd = ConnectLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// The broker is ready when it answers the AMQP protocol header with a method frame
// (connection.start) on its port.
bool AnswersAmqp(unsigned port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  const char header[] = {'A', 'M', 'Q', 'P', 0, 0, 9, 1};
  char frame_type = 0;
  bool ready = ::write(fd, header, sizeof header) == sizeof header &&
               ::read(fd, &frame_type, 1) == 1 && frame_type == 1;
  ::close(fd);
  return ready;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

RabbitmqBroker::RabbitmqBroker() {
  char pattern[] = "/tmp/rabbitmq-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  port_ = FreePort();
  dist_port_ = FreePort();
  epmd_port_ = FreePort();
  node_name_ = fmt::format("discovery-test-{}@localhost", port_);
  std::filesystem::create_directories(dir_ / "mnesia");
  std::filesystem::create_directories(dir_ / "log");
  // No plugins: the management plugin would take seconds to start and a port of its own.
  std::ofstream(dir_ / "enabled_plugins") << "[].\n";
  std::ofstream(dir_ / "rabbitmq.conf")
      << fmt::format("listeners.tcp.1 = 127.0.0.1:{}\n", port_)
      << fmt::format("default_user = {}\ndefault_pass = {}\n", kUser, kPassword)
      << "loopback_users = none\n";
}

RabbitmqBroker::~RabbitmqBroker() {
  (void)Stop();
  if (epmd_pid_ > 0) {
    ::kill(epmd_pid_, SIGTERM);
    WaitExit(epmd_pid_, 5s);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

Status RabbitmqBroker::Start() {
  if (server_pid_ > 0) return {};
  auto started = std::chrono::steady_clock::now();
  std::filesystem::path out = dir_ / "console.log";
  if (epmd_pid_ <= 0) {
    epmd_pid_ = Spawn({kEpmd, "-port", std::to_string(epmd_port_)}, {}, dir_ / "epmd.log");
    // The broker's node registers with the port mapper as it boots: it must be listening first.
    for (int i = 0; i < 200 && !Listens(epmd_port_); ++i) std::this_thread::sleep_for(25ms);
  }
  std::string d = dir_.string();
  server_pid_ = Spawn({kServer},
                      {
                          {"HOME", d},  // the Erlang cookie goes here
                          {"ERL_CRASH_DUMP", d + "/erl_crash.dump"},
                          {"ERL_EPMD_PORT", std::to_string(epmd_port_)},
                          {"RABBITMQ_NODENAME", node_name_},
                          {"RABBITMQ_NODE_PORT", std::to_string(port_)},
                          {"RABBITMQ_DIST_PORT", std::to_string(dist_port_)},
                          {"RABBITMQ_MNESIA_BASE", d + "/mnesia"},
                          {"RABBITMQ_LOG_BASE", d + "/log"},
                          {"RABBITMQ_CONFIG_FILE", d + "/rabbitmq.conf"},
                          {"RABBITMQ_ADVANCED_CONFIG_FILE", d + "/advanced.config"},
                          {"RABBITMQ_CONF_ENV_FILE", d + "/rabbitmq-env.conf"},
                          {"RABBITMQ_ENABLED_PLUGINS_FILE", d + "/enabled_plugins"},
                          {"RABBITMQ_PID_FILE", d + "/rabbitmq.pid"},
                      },
                      out);
  if (server_pid_ < 0) return Fail(errors::New("fork failed"));
  auto deadline = started + kStartTimeout;
  while (!AnswersAmqp(port_)) {
    int status;
    if (::waitpid(server_pid_, &status, WNOHANG) == server_pid_) {
      server_pid_ = -1;
      return Fail(errors::New("rabbitmq-server ended during start:\n" + Output()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)Stop();
      return Fail(errors::New("rabbitmq-server did not answer in time:\n" + Output()));
    }
    std::this_thread::sleep_for(50ms);
  }
  start_took_ = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return {};
}

Status RabbitmqBroker::Stop() {
  if (server_pid_ <= 0) return {};
  pid_t pid = std::exchange(server_pid_, -1);
  // The start script passes SIGTERM on to the Erlang node, which shuts the broker down.
  ::kill(pid, SIGTERM);
  if (WaitExit(pid, kStopTimeout)) return {};
  ::kill(-pid, SIGKILL);
  WaitExit(pid, 5s);
  return Fail(errors::New("rabbitmq-server did not stop in time; killed"));
}

rabbitmq::DialConfig RabbitmqBroker::Dial() const {
  return {.host = "127.0.0.1",
          .port = std::to_string(port_),
          .user = kUser,
          .password = kPassword,
          .vhost = "/"};
}

std::string RabbitmqBroker::Output() const { return ReadFile(dir_ / "console.log"); }

namespace {

std::unique_ptr<RabbitmqBroker>& Shared() {
  static auto* broker = new std::unique_ptr<RabbitmqBroker>;
  return *broker;
}

}  // namespace

RabbitmqBroker& SharedBroker() {
  auto& broker = Shared();
  if (!broker) {
    broker = std::make_unique<RabbitmqBroker>();
    std::atexit(StopSharedBroker);
  }
  if (!broker->Running()) {
    if (auto started = broker->Start(); !started) {
      throw std::runtime_error("starting the test broker: " + started.error().Text());
    }
    fmt::print(stderr, "test broker on port {} started in {} ms\n", broker->Port(),
               broker->StartTook().count());
  }
  return *broker;
}

void StopSharedBroker() { Shared().reset(); }

}  // namespace tools::testing
