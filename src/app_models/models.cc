#include "src/app_models/models.h"

namespace discovery::app_models {

const tools::Error& ServiceNotExist() {
  static const auto* err = new tools::Error(tools::errors::New("service not exist"));
  return *err;
}

}  // namespace discovery::app_models
