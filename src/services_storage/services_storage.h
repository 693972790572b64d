// The module store as the registry, the statistics collector and start-up see it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/app_models/models.h"

namespace discovery::services_storage {

using app_models::ListParams;
using app_models::Service;
using app_models::Status;
using app_models::UserContext;

struct ListResult {
  std::vector<Service> services;
  int64_t total = 0;  // records selected before paging
};

class Interface {
 public:
  virtual ~Interface() = default;

  virtual void DeleteAll(const UserContext& ctx) = 0;
  // Stores the record under its name with a fresh identifier and dates; returns what was stored.
  virtual Service Upsert(const UserContext& ctx, const Service& service) = 0;
  virtual std::vector<Service> GetAll(const UserContext& ctx) const = 0;
  // Lookups and status changes fail with app_models::ServiceNotExist() itself.
  virtual tools::Result<Service> GetByName(const UserContext& ctx, std::string_view name) const = 0;
  // The name of the record with the identifier, without copying the rest of it.
  virtual tools::Result<std::string> GetNameById(const UserContext& ctx, uint64_t id) const = 0;
  // Status changes write the record in place and return no copy of it: the heartbeat path
  // makes one per beat. The by-name form also sets the update date.
  virtual tools::Status ChangeStatusByName(const UserContext& ctx, std::string_view name,
                                           std::string_view status) = 0;
  virtual tools::Status ChangeStatus(const UserContext& ctx, uint64_t id,
                                     std::string_view status) = 0;
  // Removes the record of identifier `id` if its status is `status`, and its place in every
  // index; false when no record has that identifier or it has another status. Identifiers keep
  // counting: a later upsert never takes a removed record's number.
  virtual bool DeleteIfStatus(const UserContext& ctx, uint64_t id, std::string_view status) = 0;
  // A hint that the caller will soon read or change the record of `name`: its memory is asked
  // for now, so that reads the caller makes meanwhile wait for memory together with it. Changes
  // nothing and fails never; a store where it means nothing does nothing.
  virtual void Prefetch(std::string_view name) const { (void)name; }
  // Selects, orders and pages. An invalid ordering fails with "not valid order by - \"<key>\""
  // or "not valid order direction - \"<direction>\"".
  virtual tools::Result<ListResult> List(const UserContext& ctx,
                                         const ListParams& params) const = 0;
};

}  // namespace discovery::services_storage
