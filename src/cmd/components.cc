#include "src/cmd/components.h"

#include "src/repository/in_memory_storage.h"

namespace discovery::cmd {

services_storage::Interface& Components::Store() {
  if (!store_) store_ = repository::NewInMemoryServicesStorage();
  return *store_;
}

}  // namespace discovery::cmd
