// The session and premium rules that the routes ask.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json/json.h"
#include "app/text/datetime.h"

namespace zelk::utils {

class SessionRules {
 public:
  SessionRules(const text::Clock& clock, std::vector<std::string> premium_app_types)
      : clock_(clock), premium_app_types_(std::move(premium_app_types)) {}

  // True when the session must be renewed: less than `percent` per cent of its lifetime is left
  // before `expire` (so also when it has expired). Throws json::TypeError when either value is not a
  // number (booleans are not numbers).
  bool should_renew(const json::value& lifetime, const json::value& expire, int percent = 10) const;

  // True only when the app type is one of the configured premium app types (none by default). The
  // header that carries it must be set by the node's own front proxy, never passed from outside.
  bool is_premium(std::string_view t, std::optional<std::string_view> app_type) const;

 private:
  const text::Clock& clock_;
  std::vector<std::string> premium_app_types_;
};

}  // namespace zelk::utils
