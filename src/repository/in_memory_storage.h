// The in-memory module store: records keyed by module name, nothing persisted.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "src/services_storage/services_storage.h"
#include "src/watch/watch.h"

namespace discovery::repository {

struct StorageOptions {
  // Source of the creation and update dates; the wall clock when empty.
  std::function<app_models::Time()> now;
  // Told of every change of a record (registration, status change, removal), never of a write
  // that leaves the status as it was. Outlives the store.
  watch::ChangeFeed* feed = nullptr;
};

std::unique_ptr<services_storage::Interface> NewInMemoryServicesStorage(
    StorageOptions options = {});

// The in-memory store as a copy of records kept elsewhere: records are put as they are, with
// their identifiers, dates and status, and removed by name. Reads cost what the store's cost.
//
//   auto copy = repository::NewInMemoryReplica();
//   copy->Put(record_from_elsewhere);   // replaces the record of the same name
//   copy->Remove("files");
//
// With a feed, only Put and Remove tell it of changes, at the index last given to
// SetChangeIndex (the revision the copy applies): a record kept only here (the instance's own)
// moves no index that the other copies share.
class Replica : public services_storage::Interface {
 public:
  // Stores the record as it is, in place of the record of the same name. Identifiers are the
  // caller's: two records of different names never share one.
  virtual void Put(const app_models::Service& service) = 0;
  // False when no record has the name.
  virtual bool Remove(std::string_view name) = 0;
  // The index that the changes of the following Puts and Removes take.
  virtual void SetChangeIndex(uint64_t index) = 0;
};

std::unique_ptr<Replica> NewInMemoryReplica(watch::ChangeFeed* feed = nullptr);

}  // namespace discovery::repository
