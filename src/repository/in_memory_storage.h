// The in-memory module store: records keyed by module name, nothing persisted.
#pragma once

#include <functional>
#include <memory>

#include "src/services_storage/services_storage.h"

namespace discovery::repository {

struct StorageOptions {
  // Source of the creation and update dates; the wall clock when empty.
  std::function<app_models::Time()> now;
};

std::unique_ptr<services_storage::Interface> NewInMemoryServicesStorage(
    StorageOptions options = {});

}  // namespace discovery::repository
