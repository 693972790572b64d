/*
 * Turns a nanosecond count into short text. Format picks the unit from the magnitude and Decimal
 * places the point using integers only, so no rounding occurs.
 */
#include "tools/duration/duration.h"

#include <cstdint>

namespace tools::duration {
namespace {

// Writes `value` / 10^digits with the fraction's trailing zeros (and a bare point) dropped.
std::string Decimal(uint64_t value, int digits) {
  std::string whole = std::to_string(value);
  if (digits == 0) return whole;
  while (static_cast<int>(whole.size()) <= digits) whole.insert(whole.begin(), '0');
  // Decimal(1500, 3) splits "1500" into "1" and "500" and gives "1.5"; the zero padding above
  // leaves at least one digit here.
  std::string integer = whole.substr(0, whole.size() - digits);
  std::string fraction = whole.substr(whole.size() - digits);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fraction.empty() ? integer : integer + "." + fraction;
}

}  // namespace

std::string Format(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool negative = ns < 0;
  // Negating as unsigned also works for the smallest int64_t, whose magnitude does not fit the
  // signed type.
  uint64_t u = negative ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000) {
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = Decimal(u, 3) + "\u00b5s";
    } else {
      out = Decimal(u, 6) + "ms";
    }
  } else {
    uint64_t seconds_part = u % 60'000'000'000;  // nanoseconds within the minute
    uint64_t minutes = u / 60'000'000'000;
    out = Decimal(seconds_part, 9) + "s";
    if (minutes > 0) {
      // Seconds stay even at zero, so 60s reads "1m0s".
      out = std::to_string(minutes % 60) + "m" + out;
      if (minutes >= 60) out = std::to_string(minutes / 60) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace tools::duration
