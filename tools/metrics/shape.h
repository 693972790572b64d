// Internals shared by the instruments, the registry and the encoders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/metrics/metrics.h"

namespace tools::metrics::metrics_internal {

// What every series of one instrument or vector shares.
struct Shape {
  Desc desc;                   // constant labels sorted by name
  std::vector<double> bounds;  // histograms: the finite upper bounds
};

// The label that names a histogram bucket's upper bound.
inline constexpr std::string_view kBucketLabel = "le";

bool IsMetricName(std::string_view name);
bool IsLabelName(std::string_view name);
bool IsUtf8(std::string_view text);

// Labels sorted by name, as every gathered series carries them.
void SortByName(Labels& labels);

// name{a="x",b="y"} for messages.
std::string SeriesText(std::string_view name, const Labels& labels);

}  // namespace tools::metrics::metrics_internal
