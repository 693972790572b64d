// How the registry is laid out in etcd when several instances share it, under one prefix (by
// default "/discovery/"):
//
//   <prefix>modules/<name>   the module's record as JSON (record.cc), kept until deregistered
//                            and removed; it names the module's current lease
//   <prefix>alive/<name>     empty, attached to the module's lease: present while the module
//                            beats in time. The lease's TTL is the module's heartbeat time-out,
//                            a beat is a keep-alive of it, and when it runs out etcd deletes
//                            the key, which every instance sees as the module turning "UNKNOWN"
//   <prefix>ids              written once per block of identifiers an instance reserves
//   <prefix>leader/statistics  the instance that runs the statistics passes, on its own lease
//
//   Keys keys("/discovery/");
//   std::string key = keys.Module("files");              // "/discovery/modules/files"
//   std::string value = EncodeRecord(service, lease);
//   tools::Result<Record> back = DecodeRecord(value);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/app_models/models.h"
#include "tools/errors/errors.h"

namespace discovery::cluster {

using LeaseId = int64_t;
using Revision = int64_t;

class Keys {
 public:
  explicit Keys(std::string prefix) : prefix_(std::move(prefix)) {}

  const std::string& Prefix() const { return prefix_; }
  std::string Module(std::string_view name) const {
    return prefix_ + "modules/" + std::string(name);
  }
  std::string Alive(std::string_view name) const { return prefix_ + "alive/" + std::string(name); }
  std::string Ids() const { return prefix_ + "ids"; }
  std::string Leader() const { return prefix_ + "leader/statistics"; }

  // What a key under the prefix stands for.
  enum class Kind { kModule, kAlive, kOther };
  struct Parsed {
    Kind kind = Kind::kOther;
    std::string_view name;  // of the module, for kModule and kAlive
  };
  Parsed Parse(std::string_view key) const;

 private:
  std::string prefix_;
};

// A module's record as stored, with the lease its "alive" key was last attached to (0: none).
struct Record {
  app_models::Service service;
  LeaseId lease = 0;
};

std::string EncodeRecord(const app_models::Service& service, LeaseId lease);
// Fails on anything that EncodeRecord did not write.
tools::Result<Record> DecodeRecord(std::string_view value);

}  // namespace discovery::cluster
