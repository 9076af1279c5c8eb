// Reading the JSON documents of the stores. Failures carry the description that a route prints or
// logs, worded as the service has always worded them.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/json/json.h"

namespace zelk::routers::vod {

// A member that the document lacks; the description is its name in single quotes ('svod').
struct MissingMember : std::runtime_error {
  explicit MissingMember(std::string_view name) : std::runtime_error("'" + std::string(name) + "'") {}
};

// A document or a member of the wrong JSON type.
struct WrongType : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The stored text decoded as JSON; a missing key (nullopt) fails like undecodable text.
json::value decode_stored(const std::optional<std::string>& text);

// The member `name` of an object; throws WrongType when `v` is no object, MissingMember when it
// lacks the member.
const json::value& member(const json::value& v, std::string_view name);

}  // namespace zelk::routers::vod
