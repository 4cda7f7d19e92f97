/*
 * Turns wait settings given as text into bounds in nanoseconds. Each getter reads its environment
 * variable at most once, into a function-local static, so later changes to the environment have no
 * effect. A bound stored by setLockWaitNanos is checked before that static and therefore wins even
 * after the environment was read.
 */
#include "ORXCore/internal/ORXCacheWaits.h"

#include <atomic>
#include <cassert>
#include <cstdlib>

#include "ORXCommon/ORXLog.h"
#include "ORXCore/internal/ORXCacheResults.h"

namespace ORX::cachewait {

namespace {

// 0 stands for "not set", which works because a valid bound is above 0.
std::atomic<int64_t> g_lockWaitSet{0};

// Digits only, at most 15 of them (the limits are far below), as a whole number.
bool parseDigits(const std::string& text, int64_t& value) {
  // Fifteen digits keep the value below 10^15, so the multiplication by 10 cannot overflow.
  if (text.empty() || text.size() > 15) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// The setting `name` from the environment, parsed by `parse` and within (0, max]; the default
// when it is unset, and when it is refused, with a record that says so.
int64_t fromEnvironment(const char* name, bool (*parse)(const std::string&, int64_t&),
                        int64_t fallback, const char* unit) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  int64_t nanos = 0;
  if (parse(text, nanos)) return nanos;
  const char* function = "ORX::cachewait::fromEnvironment";
  // The first letter of the unit picks the divisor, so the default is printed in the variable's
  // own unit.
  Log2(cachelogic::kModule, kSource, kLineBadSetting, function, function)
      .put(1,
           "%s='%s' is not a number of %s above 0 within the limit; the default of %lld %s is "
           "used\n",
           name, text, unit,
           static_cast<long long>(fallback / (unit[0] == 's' ? 1'000'000'000 : 1'000'000)), unit);
  return fallback;
}

}  // namespace

bool parseSeconds(const std::string& text, int64_t& nanos) {
  const size_t dot = text.find('.');
  int64_t whole = 0, fraction = 0;
  const std::string wholeText = text.substr(0, dot);
  std::string fractionText = dot == std::string::npos ? std::string() : text.substr(dot + 1);
  if (!parseDigits(wholeText, whole)) return false;
  if (dot != std::string::npos) {
    if (fractionText.empty() || fractionText.size() > 9) return false;
    // Padding on the right makes the digits nanoseconds: "0.5" gives "500000000", "0.05" gives
    // "050000000".
    fractionText.resize(9, '0');
    if (!parseDigits(fractionText, fraction)) return false;
  }
  // Tested before multiplying, since 15 digits times 10^9 would overflow; "86400.5" passes here
  // and fails the last test.
  if (whole > kMaxLockWaitNanos / 1'000'000'000) return false;
  nanos = whole * 1'000'000'000 + fraction;
  return nanos > 0 && nanos <= kMaxLockWaitNanos;
}

bool parseMilliseconds(const std::string& text, int64_t& nanos) {
  int64_t ms = 0;
  if (!parseDigits(text, ms) || ms == 0 || ms > kMaxLookupWaitNanos / 1'000'000) return false;
  nanos = ms * 1'000'000;
  return true;
}

int64_t lockWaitNanos() {
  if (const int64_t set = g_lockWaitSet.load(std::memory_order_relaxed); set > 0) return set;
  static const int64_t fromEnv =
      fromEnvironment(kLockWaitVariable, parseSeconds, kDefaultLockWaitNanos, "s");
  return fromEnv;
}

int64_t lookupWaitNanos() {
  static const int64_t fromEnv =
      fromEnvironment(kLookupWaitVariable, parseMilliseconds, kDefaultLookupWaitNanos, "ms");
  return fromEnv;
}

void setLockWaitNanos(int64_t nanos) {
  assert(nanos > 0 && nanos <= kMaxLockWaitNanos);
  // Relaxed order suffices: no other data is published with this value.
  g_lockWaitSet.store(nanos, std::memory_order_relaxed);
}

}  // namespace ORX::cachewait
