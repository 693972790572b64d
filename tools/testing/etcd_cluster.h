// A real etcd cluster for tests: /usr/bin/etcd (Debian's etcd-server) run as 1 or 3 members on
// loopback ports, with its data in a scratch folder removed at the end. Elections are quick
// (50 ms heartbeats, 500 ms election time-out) so that a test sees a failover within a second.
// Each member's log (warnings and above) is kept in the folder, and Logs() gives them all for a
// failure message. Members die with the test process (a parent-death signal), so a crashed test
// leaves none behind.
//
//   EtcdCluster cluster({.members = 3});
//   ASSERT_TRUE(cluster.Start()) << cluster.Logs();
//   auto client = etcd::Client::New({.endpoints = {cluster.Endpoints()}});
//   int leader = *cluster.Leader();
//   cluster.Kill(leader);       // SIGKILL
//   cluster.Restart(leader);    // same data, same ports
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/errors/errors.h"

namespace tools::testing {

inline constexpr const char* kEtcdBinary = "/usr/bin/etcd";

class EtcdCluster {
 public:
  struct Options {
    int members = 1;
    std::chrono::milliseconds heartbeat{50};
    std::chrono::milliseconds election{500};
    // How long a start (or restart) may take until the cluster has a leader.
    std::chrono::seconds deadline{20};
  };

  // Makes the folder; starts nothing.
  explicit EtcdCluster(Options options);
  EtcdCluster() : EtcdCluster(Options{}) {}
  // Kills every member and removes the folder.
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // Starts a new cluster on free ports and waits until every member answers and one leads.
  // etcd cannot listen on port 0, so ports are picked first: when another process takes one in
  // between, the whole start is tried again on new ports.
  Status Start();

  // The members' client URLs, "http://127.0.0.1:p1,http://127.0.0.1:p2,…".
  std::string Endpoints() const;
  std::string Endpoint(int i) const;
  int Size() const { return static_cast<int>(members_.size()); }

  // The index of the member that leads, asked of the running members; waits for an election
  // that is under way (up to the deadline).
  Result<int> Leader() const;
  // Ends member i at once (SIGKILL) and reaps it.
  Status Kill(int i);
  // Starts member i again with its data and ports; returns once it answers.
  Status Restart(int i);
  // Kills every member; StartAll starts them all again and waits until one leads.
  Status StopAll();
  Status StartAll();
  // Waits until every running member answers and one of them leads.
  Status WaitHealthy() const;

  // Every member's log, for failure messages.
  std::string Logs() const;
  // Member i's process id, -1 while it is not running (for benchmarks that read its CPU time).
  pid_t Pid(int i) const { return members_[i].pid; }
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  struct Member {
    std::string name;
    unsigned client_port = 0;
    unsigned peer_port = 0;
    pid_t pid = -1;
  };
  Status Launch(int i);
  // The leader as the running members see it now.
  Result<int> LeaderNow() const;
  // Waits until member i answers its status, or its process has ended.
  Status WaitAnswers(int i) const;
  std::filesystem::path LogOf(int i) const;

  Options options_;
  std::filesystem::path dir_;
  std::vector<Member> members_;
};

}  // namespace tools::testing
