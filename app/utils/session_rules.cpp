/*
 * Judges session renewal from JSON numbers against the injected clock, and premium status by exact
 * match in a configured list.
 */
#include "app/utils/session_rules.h"

#include <algorithm>

namespace zelk::utils {
namespace {

double as_number(const json::value& v, const char* what) {
  if (!json::is_number(v)) throw json::TypeError(std::string(what) + " is not a number");
  return json::to_double(v);
}

}  // namespace

bool SessionRules::should_renew(const json::value& lifetime, const json::value& expire, int percent) const {
  const double life = as_number(lifetime, "lifetime");
  const double expiration = as_number(expire, "expire");
  // The clock gives microseconds, expire is in epoch seconds. With a lifetime of 3600 and 10 per
  // cent, renewal starts below 360 seconds left.
  const double left = expiration - static_cast<double>(clock_.now_us()) / 1e6;
  return left < life * percent / 100.0;
}

bool SessionRules::is_premium(std::string_view, std::optional<std::string_view> app_type) const {
  if (!app_type) return false;
  return std::find(premium_app_types_.begin(), premium_app_types_.end(), *app_type) != premium_app_types_.end();
}

}  // namespace zelk::utils
