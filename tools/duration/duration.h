// Durations in the compact unit form used by every message of the system:
// 850ns, 1.5µs, 1.5ms, 2.25s, 1m0s, 1h2m3s.
#pragma once

#include <chrono>
#include <string>

namespace tools::duration {

std::string Format(std::chrono::nanoseconds d);

}  // namespace tools::duration
