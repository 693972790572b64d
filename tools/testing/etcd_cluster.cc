/*
 * Runs etcd members as child processes and asks them over HTTP who leads. Start picks ports,
 * launches the members and waits until each answers and one leads; Kill, Restart and StartAll then
 * work on the same members, whose ports and data are kept. A member's pid is the state they share,
 * with -1 for one that is not running. The waits poll every 10 ms up to a deadline, and the logs
 * in dir_ tell Start whether a failure is worth another attempt.
 */
#include "tools/testing/etcd_cluster.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/testing/http_client.h"

namespace tools::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts retried when a picked port was taken in the meantime.
constexpr int kStartAttempts = 5;
constexpr std::string_view kPortTaken = "address already in use";

std::string ReadLog(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A member's status (/v3/maintenance/status): its own id and the leader's (0: none).
struct MemberStatus {
  std::string member_id;
  std::string leader;
};

// The 2 s limit keeps one hung member from holding up the polling loops for long.
Result<MemberStatus> StatusOf(unsigned port) {
  const std::string address = fmt::format("127.0.0.1:{}", port);
  auto connection = HttpConnection::Dial(address, 2s);
  if (!connection) return Fail(connection.error());
  auto sent = connection->Send(fmt::format(
      "POST /v3/maintenance/status HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{{}}",
      address));
  if (!sent) return Fail(sent.error());
  auto reply = connection->Read();
  if (!reply) return Fail(reply.error());
  if (reply->status != 200) {
    return Fail(errors::New(fmt::format("status answered {}: {}", reply->status, reply->body)));
  }
  auto body = nlohmann::json::parse(reply->body, nullptr, false);
  if (!body.is_object()) return Fail(errors::New("status answer is no JSON: " + reply->body));
  // A zero field may be left out of the JSON, so an absent leader reads as "0", the same as no
  // leader.
  return MemberStatus{.member_id = body["header"].value("member_id", std::string()),
                      .leader = body.value("leader", std::string("0"))};
}

}  // namespace

EtcdCluster::EtcdCluster(Options options) : options_(options) {
  char pattern[] = "/tmp/etcd-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw Panic("EtcdCluster: mkdtemp failed");
  dir_ = pattern;
  members_.resize(options_.members);
  for (int i = 0; i < options_.members; ++i) members_[i].name = fmt::format("m{}", i);
}

EtcdCluster::~EtcdCluster() {
  (void)StopAll();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::filesystem::path EtcdCluster::LogOf(int i) const {
  return dir_ / (members_[i].name + ".log");
}

// Each attempt first kills what the last one left running. Only a failure whose logs show a taken
// port is tried again, up to kStartAttempts in all; any other is returned at once.
Status EtcdCluster::Start() {
  for (int attempt = 1;; ++attempt) {
    (void)StopAll();
    std::set<unsigned> taken;
    for (Member& member : members_) {
      std::error_code ignored;
      // Old data would carry the earlier attempt's membership and peer ports. The log goes too: it
      // is opened for appending, so an old port clash would be found again and cause a needless
      // retry.
      std::filesystem::remove_all(dir_ / member.name, ignored);
      std::filesystem::remove(dir_ / (member.name + ".log"), ignored);
      for (unsigned* port : {&member.client_port, &member.peer_port}) {
        // FreePort closes its socket before it returns, so it can give one port twice; the set
        // keeps all ports of an attempt different, 6 for three members.
        do *port = FreePort();
        while (!taken.insert(*port).second);
      }
    }
    Status started;
    for (int i = 0; i < Size() && started; ++i) started = Launch(i);
    if (started) started = WaitHealthy();
    if (started) return {};
    bool port_taken = false;
    for (int i = 0; i < Size(); ++i) {
      port_taken = port_taken || ReadLog(LogOf(i)).find(kPortTaken) != std::string::npos;
    }
    if (!port_taken || attempt == kStartAttempts) {
      (void)StopAll();
      return Fail(errors::Wrap(started.error(), "EtcdCluster Start failed"));
    }
  }
}

// Success means only that the fork worked; a failed exec shows later, when WaitAnswers finds the
// process ended. A restart passes the same flags, as etcd ignores the initial cluster ones once
// the data folder holds a member. The parent-death signal follows the forking thread, so call this
// from one that outlives the members.
Status EtcdCluster::Launch(int i) {
  Member& member = members_[i];
  std::string initial_cluster;
  for (const Member& peer : members_) {
    if (!initial_cluster.empty()) initial_cluster += ',';
    initial_cluster += fmt::format("{}=http://127.0.0.1:{}", peer.name, peer.peer_port);
  }
  const std::string client_url = Endpoint(i);
  const std::string peer_url = fmt::format("http://127.0.0.1:{}", member.peer_port);
  std::vector<std::string> args = {
      kEtcdBinary,
      "--name=" + member.name,
      "--data-dir=" + (dir_ / member.name).string(),
      "--listen-client-urls=" + client_url,
      "--advertise-client-urls=" + client_url,
      "--listen-peer-urls=" + peer_url,
      "--initial-advertise-peer-urls=" + peer_url,
      "--initial-cluster=" + initial_cluster,
      "--initial-cluster-state=new",
      "--initial-cluster-token=" + dir_.filename().string(),
      fmt::format("--heartbeat-interval={}", options_.heartbeat.count()),
      fmt::format("--election-timeout={}", options_.election.count()),
      "--logger=zap",
      "--log-outputs=stderr",
      "--log-level=warn",
  };
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Built before the fork: in the child of a process with several threads, allocating could hang
  // on a lock that another thread held.
  const std::string log = LogOf(i).string();

  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return Fail(errors::New("EtcdCluster: fork failed"));
  if (pid == 0) {
    // The member ends with the test process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would come, so a changed parent ends
    // the child here.
    if (::getppid() != parent) ::_exit(1);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  member.pid = pid;
  return {};
}

Status EtcdCluster::WaitAnswers(int i) const {
  const auto deadline = Clock::now() + options_.deadline;
  for (;;) {
    auto status = StatusOf(members_[i].client_port);
    if (status) return {};
    int ended = 0;
    // The pid test comes first because waitpid(-1) would reap any child of the test. WNOHANG makes
    // the call return 0 while the member still runs.
    if (members_[i].pid < 0 || ::waitpid(members_[i].pid, &ended, WNOHANG) == members_[i].pid) {
      return Fail(errors::New(fmt::format("etcd member {} ended: {}", i, Logs())));
    }
    if (Clock::now() >= deadline) {
      return Fail(errors::Wrap(status.error(), fmt::format("etcd member {} does not answer", i)));
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Members that are not running are passed over. Each member's wait and the wait for a leader count
// a deadline of their own.
Status EtcdCluster::WaitHealthy() const {
  for (int i = 0; i < Size(); ++i) {
    if (members_[i].pid < 0) continue;
    if (auto answers = WaitAnswers(i); !answers) return answers;
  }
  auto leader = Leader();
  if (!leader) return Fail(leader.error());
  return {};
}

Result<int> EtcdCluster::Leader() const {
  const auto deadline = Clock::now() + options_.deadline;
  for (;;) {
    if (auto leader = LeaderNow()) return leader;
    if (Clock::now() >= deadline) return Fail(errors::New("no running etcd member leads"));
    std::this_thread::sleep_for(10ms);
  }
}

// The first pass collects the ids and the leader that members name, the second turns that id into
// an index. Just after leader 0 is killed, members 1 and 2 may still name its id; no running
// member has it, so this fails and Leader asks again.
Result<int> EtcdCluster::LeaderNow() const {
  std::vector<std::optional<MemberStatus>> statuses(members_.size());
  std::string leader;
  for (int i = 0; i < Size(); ++i) {
    if (members_[i].pid < 0) continue;
    if (auto status = StatusOf(members_[i].client_port)) {
      statuses[i] = *status;
      if (status->leader != "0" && !status->leader.empty()) leader = status->leader;
    }
  }
  for (int i = 0; i < Size(); ++i) {
    if (statuses[i] && statuses[i]->member_id == leader) return i;
  }
  return Fail(errors::New("no running etcd member leads"));
}

Status EtcdCluster::Kill(int i) {
  Member& member = members_[i];
  if (member.pid < 0) return {};
  ::kill(member.pid, SIGKILL);
  // Waiting until the process is gone frees its ports and data folder, so that Restart can launch
  // on them at once.
  int status = 0;
  ::waitpid(member.pid, &status, 0);
  member.pid = -1;
  return {};
}

Status EtcdCluster::Restart(int i) {
  if (auto killed = Kill(i); !killed) return killed;
  if (auto launched = Launch(i); !launched) return launched;
  return WaitAnswers(i);
}

Status EtcdCluster::StopAll() {
  for (int i = 0; i < Size(); ++i) (void)Kill(i);
  return {};
}

Status EtcdCluster::StartAll() {
  for (int i = 0; i < Size(); ++i) {
    if (members_[i].pid >= 0) continue;
    // All are launched before the wait, since one member of three cannot win an election alone.
    if (auto launched = Launch(i); !launched) return launched;
  }
  return WaitHealthy();
}

std::string EtcdCluster::Endpoints() const {
  std::string out;
  for (int i = 0; i < Size(); ++i) {
    if (i > 0) out += ',';
    out += Endpoint(i);
  }
  return out;
}

std::string EtcdCluster::Endpoint(int i) const {
  return fmt::format("http://127.0.0.1:{}", members_[i].client_port);
}

std::string EtcdCluster::Logs() const {
  std::string out = fmt::format("etcd cluster in {}:", dir_.string());
  for (int i = 0; i < Size(); ++i) {
    out += fmt::format("\n--- {} ({}) ---\n{}", members_[i].name, Endpoint(i),
                       ReadLog(LogOf(i)));
  }
  return out;
}

}  // namespace tools::testing
