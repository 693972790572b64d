// The service's configuration record: built-in defaults, then the file, then environment
// variables KELVAROSTA_DISCOVERY_<SECTION>_<KEY>. Loaded once at process start, read-only after.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/config/config_embedding.h"

namespace discovery::config {

inline constexpr std::string_view kDefaultConfigPath =
    "/etc/kelvarosta/platform/discovery/config.json";
inline constexpr std::string_view kEnvPrefix = "KELVAROSTA_DISCOVERY";
// The longest time-out in seconds that a timer can hold (its clock counts nanoseconds in 64 bits,
// about 292 years); longer time-outs are cut to it when the record is loaded.
inline constexpr int64_t kMaxTimeoutSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();

struct Config {
  struct Log {
    uint32_t lvl = 4;
    std::string path = "/tmp/platform/discovery.log";
    bool with_response = false;
  };
  struct Http {
    std::string host = "127.0.0.1";
    uint32_t port = 6011;
    int64_t max_header_size = 0;  // MiB; 0 or less: 1 MiB
    int64_t read_timeout = 0;     // seconds; 0: none; at most kMaxTimeoutSeconds
    int64_t write_timeout = 0;    // seconds; 0: none; at most kMaxTimeoutSeconds
    int64_t max_body_size = 4;    // MiB; 0 or less: 4 MiB
    int64_t max_connections = 0;  // 0 or less: from the descriptor limit
    int64_t max_waiters = 10'000;  // requests held for a change at once; 0 or less: 10 000
    // Bounds that hold whatever the time-outs above say (seconds; 0 or less: none).
    int64_t header_timeout = 60;  // from a request's first byte to the end of its header block
    int64_t body_timeout = 60;    // from the end of the header block to the end of the body
    int64_t idle_timeout = 120;   // a kept-alive connection waiting for its next request
    int64_t stall_timeout = 60;   // a client that accepts no byte of its answer
    // Bytes held across all connections (0 or less: no bound).
    int64_t max_pending_bytes = int64_t{256} << 20;        // bodies of unfinished requests
    int64_t max_pending_write_bytes = int64_t{256} << 20;  // answers not yet written
    // PEM files of the certificate chain and its key: with both set the port serves HTTPS only;
    // both empty: plain HTTP. SIGHUP reads them again.
    struct Tls {
      std::string cert_file;
      std::string key_file;
    };
    Tls tls;
  };
  struct Module {
    std::string back_url = "http://127.0.0.1:6011";
  };
  struct Remote {
    int64_t max_body_size = 1;     // MiB; 0 or less: 1 MiB; a longer answer fails the exchange
    std::string allowed_networks;  // comma-separated CIDR blocks outbound connections may reach;
                                   // empty: any
    std::string ca_file;  // PEM authorities that "https" modules' certificates must chain to;
                          // empty: the system's store
  };
  struct Registry {
    int64_t down_retention = 0;  // seconds a "DOWN" record is kept; 0 or less: for ever
  };
  struct Statistics {
    int64_t period = 5;  // seconds between the starts of two passes; 0 or less: 5
  };
  struct PProf {
    bool enabled = false;
  };
  // Where the registry is kept: "memory", in this process only, or "etcd", shared by every
  // instance pointed at the same etcd cluster.
  struct Store {
    std::string backend = "memory";
    struct Etcd {
      std::string endpoints;  // comma-separated client URLs, "http://10.0.0.5:2379,..."
      std::string prefix = "/discovery/";
      int64_t dial_timeout = 5;  // seconds for one connection attempt to one member
    };
    Etcd etcd;
  };
  // Bearer tokens on the HTTP API; off by default.
  struct Auth {
    bool enabled = false;
    std::string tokens_file;  // JSON, or YAML by the extension .yaml/.yml
  };
  struct RabbitMQ {
    std::string user = "guest";
    std::string password = "qapex";  // never printed or served
    std::string host = "127.0.0.1";
    std::string port = "5672";
    std::string vhost;
  };

  Config() = default;
  // The loader refers to the members: a record is never copied.
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  Log log;
  Http http;
  Module module;
  PProf pprof;
  RabbitMQ rabbit_mq;
  Remote remote;
  Registry registry;
  Statistics statistics;
  Auth auth;
  Store store;
  tools::config::ConfigEmbedding embedding;

  // Loads the record from `path` (the default path when empty) and the environment; ends the
  // process on a value that cannot be decoded.
  void Init(std::string_view path);
  // As Init, with the environment given, reporting an undecodable value instead.
  tools::Status Load(std::string_view path, const tools::config::EnvLookup& env);
  std::string Marshal(std::string_view format) const { return embedding.Marshal(format); }

 private:
  std::vector<tools::config::Setting> Settings();
  // Cuts values that would overflow where they are turned into durations.
  void Saturate();
};

// The body of GET /api/module/v1/config: sections "Log", "Http", "Module", "PProf", "RabbitMQ",
// "Remote", "Registry", "Statistics", "Auth", "Store" in that order, the broker password left
// out.
nlohmann::ordered_json View(const Config& config);

// What `echo` prints before the configuration.
std::string EchoHeader();

}  // namespace discovery::config
