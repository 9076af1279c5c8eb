// What every router module receives when it is mounted: the process's settings, stores, rules and
// clock, built once by the application entry.
#pragma once

#include <functional>
#include <string_view>

#include "app/broker/broker_pool.h"
#include "app/core/settings.h"
#include "app/services/programme_guide_service.h"
#include "app/text/datetime.h"
#include "app/utils/session_rules.h"

namespace zelk::stream {
class EngineClient;
}

namespace zelk::routers {

struct Context {
  const core::Settings& settings;
  const broker::BrokerPool& broker;
  const utils::SessionRules& rules;
  const text::Clock& clock;
  const services::ProgrammeGuideService& guide_service;
  ::zelk::stream::EngineClient& engine;
  // Writes one plain line to standard output (flushed); tests capture it.
  std::function<void(std::string_view)> print_line;
};

}  // namespace zelk::routers
