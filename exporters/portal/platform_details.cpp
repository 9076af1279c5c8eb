#include "exporters/portal/platform_details.h"

#include <stdexcept>

namespace zelk::exporters {

namespace {

bool contains(std::string_view text, std::string_view token) { return text.find(token) != std::string_view::npos; }

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

std::string platform_detail_of_text(std::string_view platform, std::string_view user_agent, const UaParser& parser) {
  if (user_agent.empty()) return "";
  if (platform == "Browser") return parser.browser_text(user_agent);
  if (platform == "Mobile") {
    if (!contains(user_agent, "/") || !contains(user_agent, "(") || !contains(user_agent, ")")) return "";
    std::string detail;
    for (const char c : user_agent.substr(user_agent.find('(') + 1)) {
      if (c == '/') {
        detail += ' ';
      } else if (c != ')') {
        detail += c;
      }
    }
    return detail;
  }
  if (platform == "Smart-TV") {
    // Only ASCII letters can complete these tokens.
    const std::string lower = ascii_lower(user_agent);
    if (contains(lower, "tizen")) return "Samsung";
    if (contains(lower, "webos") || contains(lower, "web0s")) return "LG";
    return "";
  }
  return "";
}

std::string get_detailed_platform_by_user_agent(std::string_view platform, const json::value& user_agent,
                                                const UaParser& parser, spdlog::logger& log) {
  if (!json::py_truthy(user_agent)) return "";
  try {
    if (!json::is_text(user_agent)) {
      if (platform != "Browser" && platform != "Mobile" && platform != "Smart-TV") return "";
      throw json::TypeError("user agent is not text");
    }
    return platform_detail_of_text(platform, user_agent.get_string(), parser);
  } catch (const std::exception& e) {
    log.debug("get_detailed_platform_by_user_agent e={}", e.what());
    return "";
  }
}

}  // namespace zelk::exporters
