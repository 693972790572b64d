/*
 * Keeps one unlocked process-wide string; a later Set changes what Get's reference shows.
 */
#include "tools/version/version.h"

namespace tools::version {
namespace {
std::string& Stored() {
  // Never deleted, so it outlasts static destruction.
  static auto* version = new std::string();
  return *version;
}
}  // namespace

void Set(std::string version) { Stored() = std::move(version); }
const std::string& Get() { return Stored(); }
std::string_view OrDefault() { return Stored().empty() ? std::string_view("1.0.0") : Stored(); }

}  // namespace tools::version
