// The registry of an instance in a cluster: records, heartbeats and the election live in etcd,
// reads come from this instance's copy (local_copy.h), and every write completes once that copy
// shows it, so a client that registers on an instance and then lists on it sees its module.
//
// A heartbeat of a module that is "UP" is a keep-alive of the module's lease and writes nothing;
// only status changes write the record (registration, a beat after a miss, a deregistration, a
// health check's verdict, and the miss itself, written by the elected instance). The update
// date thus moves with status changes only. Identifiers are taken from blocks that each instance
// reserves with one write: unique across the cluster, with gaps between blocks.
//
//   auto registry = cluster::NewClusterRegistry(&client, &copy, replica.get(), &probe, &election,
//                                               {.keys = keys, .self_name = "discovery", ...});
//   auto id = co_await registry->Register(ctx, service);   // stored in etcd, seen here
//   co_await registry->Heartbeat(ctx, "files");            // a lease keep-alive
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "src/cluster/election.h"
#include "src/cluster/local_copy.h"
#include "src/remote_service/remote_service.h"
#include "src/service_registry/service_registry.h"

namespace discovery::cluster {

// The message of the 503 answer to a write while etcd does not answer.
inline constexpr std::string_view kEtcdUnavailable =
    "the registry's store (etcd) does not answer; try again";
// The message of the 503 answer to a write that etcd stored but this instance has not yet seen.
inline constexpr std::string_view kNotYetSeen =
    "stored, but this instance's copy of the registry has not caught up (its etcd watch is "
    "broken); read it on another instance or try again";
// The message of the 409 answer to a write of an instance's own record.
inline constexpr std::string_view kSelfRecord =
    "each instance keeps its own record; clients do not change it in a cluster";

struct ClusterOptions {
  Keys keys{"/discovery/"};
  std::string self_name;
  boost::asio::io_context::executor_type executor;  // the retention timers
  const tools::logging::CtxLogger* logger = nullptr;
  std::chrono::nanoseconds second = std::chrono::seconds(1);
  int64_t down_retention = 0;  // as the memory registry's
  // How long a write waits for etcd before it answers 503.
  std::chrono::milliseconds write_timeout{5000};
};

class ClusterRegistry : public service_registry::Interface {
 public:
  // The elected instance writes "UNKNOWN" into the records of modules whose lease ran out; the
  // copy calls this for each such name (and the election after every round).
  virtual void PersistExpired() = 0;
};

std::unique_ptr<ClusterRegistry> NewClusterRegistry(tools::etcd::Client* client, LocalCopy* copy,
                                                    const services_storage::Interface* replica,
                                                    const remote_service::Interface* probe,
                                                    const Election* election,
                                                    ClusterOptions options);

}  // namespace discovery::cluster
