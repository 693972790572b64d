// The component container: every component of the service is built at most once, on the first
// request for it or for anything that needs it, and the same instance is shared by all that need
// it. What start-up never requests is never built. Used from the start-up thread only.
#pragma once

#include <memory>

#include "src/config/config.h"
#include "src/services_storage/services_storage.h"

namespace discovery::cmd {

class Components {
 public:
  explicit Components(const config::Config& config) : config_(config) {}
  Components(const Components&) = delete;
  Components& operator=(const Components&) = delete;

  services_storage::Interface& Store();

 private:
  const config::Config& config_;
  std::unique_ptr<services_storage::Interface> store_;
};

}  // namespace discovery::cmd
