// One process-wide value (the provider, the propagator, the error handler), read and replaced
// under a lock. Instances are made with `new` and never destroyed, since spans and requests may
// still use them while the process exits.
#pragma once

#include <mutex>

namespace tools::tracing {

template <typename T>
class ProcessWide {
 public:
  // The value; the one `make_default` gives when none was set yet.
  template <typename MakeDefault>
  T Get(MakeDefault make_default) {
    std::lock_guard lock(mu_);
    if (!value_) value_ = make_default();
    return value_;
  }
  T Get() {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  std::mutex mu_;
  T value_{};
};

}  // namespace tools::tracing
