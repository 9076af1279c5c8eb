// The events that the exporter benchmarks scrape: 100,000 sessions of the last minute (120,000 events,
// a fifth of the sessions seen twice), with the user agents of the service's apps and browsers from
// uap-core's test cases, on 150 live channels. The same seed gives the same events in every build.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zelk::bench {

inline constexpr std::int64_t kScrapeTime = 1'700'000'000;  // the clock of every scrape
inline constexpr int kSessions = 100'000;
inline constexpr int kRepeats = 20'000;
inline constexpr int kChannels = 150;

// Browser user agents of uap-core's test cases.
inline const std::vector<std::string>& browser_agents() {
  static const std::vector<std::string> agents = [] {
    std::vector<std::string> out;
    for (const auto& c : YAML::LoadFile("/usr/share/uap-core/tests/test_ua.yaml")["test_cases"]) {
      std::string ua = c["user_agent_string"].as<std::string>();
      if (ua.rfind("Mozilla/5.0", 0) == 0 && ua.find('"') == std::string::npos && ua.find('\\') == std::string::npos) {
        out.push_back(std::move(ua));
      }
    }
    return out;
  }();
  return agents;
}

// The channel documents: uid 1..150.
inline std::vector<std::string> channel_documents() {
  std::vector<std::string> out;
  for (int c = 1; c <= kChannels; ++c) {
    out.push_back(R"({"uid":)" + std::to_string(c) + R"(,"gid":)" + std::to_string(c % 10) + R"(,"name":"Canal )" +
                  std::to_string(c) + R"("})");
  }
  return out;
}

// What each event carries beside ts, rt and ua.
enum class EventKind { kPortal, kLive, kVod };

// The events as JSON texts, in the order they are received, stamped in the minute before now.
inline std::vector<std::string> session_events(EventKind kind, std::int64_t now = kScrapeTime) {
  const auto& browsers = browser_agents();
  std::mt19937_64 random(7);
  auto hex = [&](int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < digits; ++i) out += kDigits[random() % 16];
    return out;
  };
  std::vector<std::string> tokens;
  tokens.reserve(kSessions);
  for (int i = 0; i < kSessions; ++i) tokens.push_back(hex(32));

  std::vector<std::string> out;
  out.reserve(kSessions + kRepeats);
  for (int i = 0; i < kSessions + kRepeats; ++i) {
    const std::string& rt = tokens[i < kSessions ? i : random() % kSessions];
    const int mix = static_cast<int>(random() % 100);
    std::string ua;
    if (mix < 45) {
      ua = browsers[random() % browsers.size()];
    } else if (mix < 70) {
      ua = "tavio-mobile/3." + std::to_string(random() % 10) + " (Android " + std::to_string(9 + random() % 5) +
           "; SM-A" + std::to_string(100 + random() % 400) + "M)";
    } else if (mix < 82) {
      ua = (random() % 2 ? "Mozilla/5.0 (SMART-TV; Linux; Tizen 6." : "Mozilla/5.0 (Web0S; SmartTV) webOS ") +
           std::to_string(random() % 10);
    } else if (mix < 90) {
      ua = "tavio-stb/2." + std::to_string(random() % 5);
    } else if (mix < 95) {
      ua = "tavio-roku/1." + std::to_string(random() % 5);
    } else if (mix < 98) {
      ua = "Box StbLinux/4." + std::to_string(random() % 3);
    }
    std::string event = R"({"ts":)" + std::to_string(now - static_cast<std::int64_t>(random() % 59)) +
                        R"(,"rt":")" + rt + R"(","ua":")" + ua + '"';
    switch (kind) {
      case EventKind::kPortal:
        event += R"(,"acc":"user)" + std::to_string(random() % 60'000) + R"(","dom":"portal)" +
                 std::to_string(random() % 5) + R"(.example","ch":)" + std::to_string(1 + random() % kChannels);
        break;
      case EventKind::kLive:
        event += R"(,"ch":)" + std::to_string(1 + random() % kChannels);
        break;
      case EventKind::kVod:
        event += R"(,"vod":")" + std::to_string(10'000 + random() % 3'000) + '"';
        break;
    }
    out.push_back(event + "}");
  }
  return out;
}

}  // namespace zelk::bench
