// What the router modules receive when they are mounted, built once by the application entry. Each
// family gets only what it uses: the live and VOD routes the stores, rules and clock; the playlist
// routes the engine client and the settings (the engine hosts and ports, the edge configuration).
#pragma once

#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/broker/broker_pool.h"
#include "app/core/settings.h"
#include "app/services/programme_guide_service.h"
#include "app/text/datetime.h"
#include "app/utils/session_rules.h"

namespace zelk::stream {
class EngineClient;
}

namespace zelk::routers {

namespace asio = boost::asio;

struct Context {
  const core::Settings& settings;
  const broker::BrokerPool& broker;
  const utils::SessionRules& rules;
  const text::Clock& clock;
  const services::ProgrammeGuideService& guide_service;
  // Writes one plain line to standard output (flushed); tests capture it.
  std::function<void(std::string_view)> print_line;
};

struct StreamContext {
  const core::Settings& settings;
  const ::zelk::stream::EngineClient& engine;
};

}  // namespace zelk::routers
