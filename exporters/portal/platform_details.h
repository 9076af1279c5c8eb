// The platform detail of a user agent: a browser's family and version, the mobile app's device
// description, a smart TV's maker; empty text for the other classes.
#pragma once

#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "app/json/json.h"
#include "exporters/portal/ua_parser.h"

namespace zelk::exporters {

// Never throws: a failure writes the DEBUG record "get_detailed_platform_by_user_agent e=<error>" and
// gives empty text.
std::string get_detailed_platform_by_user_agent(std::string_view platform, const json::value& user_agent,
                                                const UaParser& parser, spdlog::logger& log);

// The rules on a text user agent (not empty).
std::string platform_detail_of_text(std::string_view platform, std::string_view user_agent, const UaParser& parser);

}  // namespace zelk::exporters
