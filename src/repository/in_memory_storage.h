// The in-memory module store: records keyed by module name, nothing persisted.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "src/services_storage/services_storage.h"

namespace discovery::repository {

struct StorageOptions {
  // Source of the creation and update dates; the wall clock when empty.
  std::function<app_models::Time()> now;
};

std::unique_ptr<services_storage::Interface> NewInMemoryServicesStorage(
    StorageOptions options = {});

// The in-memory store as a copy of records kept elsewhere: records are put as they are, with
// their identifiers, dates and status, and removed by name. Reads cost what the store's cost.
//
//   auto copy = repository::NewInMemoryReplica();
//   copy->Put(record_from_elsewhere);   // replaces the record of the same name
//   copy->Remove("files");
class Replica : public services_storage::Interface {
 public:
  // Stores the record as it is, in place of the record of the same name. Identifiers are the
  // caller's: two records of different names never share one.
  virtual void Put(const app_models::Service& service) = 0;
  // False when no record has the name.
  virtual bool Remove(std::string_view name) = 0;
};

std::unique_ptr<Replica> NewInMemoryReplica();

}  // namespace discovery::repository
