#include "app/channels.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

namespace zelk::channels {
namespace {

constexpr std::string_view kChannelPattern = "ch:QX*";
constexpr std::array<std::string_view, 6> kInternalFields = {"gid",    "packetizer", "failover",
                                                             "analyzer", "access",   "tvgid"};

const json::value& required(const json::value& document, std::string_view name,
                            std::string_view what) {
  if (!document.is_object()) throw json::TypeError(std::string(what) + " is not a JSON object");
  const json::value* found = document.get_object().if_contains(name);
  if (found == nullptr) {
    throw json::TypeError(std::string(what) + " has no member '" + std::string(name) + "'");
  }
  return *found;
}

// Python's `needle in haystack` for the group lists, which must be arrays.
bool contains(const json::value& haystack, const json::value& needle, std::string_view name) {
  if (!haystack.is_array()) throw json::TypeError("token document: " + std::string(name) + " is not an array");
  const json::array& items = haystack.get_array();
  return std::any_of(items.begin(), items.end(),
                     [&](const json::value& item) { return json::py_equal(item, needle); });
}

// Checks that the sort keys can be ordered against each other before sorting, so that the
// comparator never throws: every document needs `number`, and two or more must be all numbers or
// all texts.
void check_sort_keys(const std::vector<json::object>& channels) {
  bool any_number = false, any_text = false, any_other = false;
  for (const json::object& channel : channels) {
    const json::value* number = channel.if_contains("number");
    if (number == nullptr) throw json::TypeError("channel document has no member 'number'");
    if (json::is_number(*number)) {
      any_number = true;
    } else if (json::is_text(*number)) {
      any_text = true;
    } else {
      any_other = true;
    }
  }
  if (channels.size() >= 2 && (any_other || (any_number && any_text))) {
    throw json::TypeError("channel numbers cannot be ordered against each other");
  }
}

json::value premium_token_document() {
  json::object document;
  document.emplace("chgids", json::array{"*"});
  document.emplace("chgids_fixeds_not_granted", json::array{});
  return document;
}

}  // namespace

bool is_channel_allowed(const json::value& channel, const json::value& access_token) {
  // All three values are computed for every channel, live or not.
  const bool is_live = json::py_truthy(required(channel, "live", "channel document"));

  const json::value& chgids = required(access_token, "chgids", "token document");
  bool is_full_or_in_package = contains(chgids, json::value("*"), "chgids");
  if (!is_full_or_in_package) {
    is_full_or_in_package = contains(chgids, required(channel, "gid", "channel document"), "chgids");
  }

  const bool fixed_not_granted =
      contains(required(access_token, "chgids_fixeds_not_granted", "token document"),
               required(channel, "gid", "channel document"), "chgids_fixeds_not_granted");

  return is_live && is_full_or_in_package && !fixed_not_granted;
}

json::object& cleaned(json::object& ch) {
  // Replaces a stored health in its place; a new member goes last.
  ch["health"] = 1;
  for (std::string_view field : kInternalFields) {
    auto it = ch.find(field);
    if (it == ch.end()) {
      throw json::TypeError("channel document has no member '" + std::string(field) + "'");
    }
    ch.stable_erase(it);
  }
  return ch;
}

boost::asio::awaitable<std::vector<json::object>> access_token_channels(const broker::BrokerPool& broker,
                                                const utils::SessionRules& rules,
                                                std::string_view t,
                                                std::optional<std::string_view> x_internal_app_type) {
  // A premium caller is granted every group without reading the store.
  json::value access_token;
  if (rules.is_premium(t, x_internal_app_type)) {
    access_token = premium_token_document();
  } else {
    const std::optional<std::string> stored = co_await broker.SBROKER->get(t);
    if (!stored || stored->empty()) {
      spdlog::error("No token document exists for the access token");
      co_return std::vector<json::object>{};
    }
    access_token = json::parse(*stored);
  }

  // Find every channel document; a key that the scan yields twice counts twice.
  const std::vector<std::optional<std::string>> documents =
      co_await broker.GBROKER->get_many(co_await broker.GBROKER->scan(std::string(kChannelPattern)));

  std::vector<json::object> result;
  for (const std::optional<std::string>& stored : documents) {
    // A key that vanished after the scan, or holds nothing, is skipped.
    if (!stored || stored->empty()) continue;
    json::value channel = json::parse(*stored);
    if (is_channel_allowed(channel, access_token)) {
      result.push_back(std::move(cleaned(channel.as_object())));
    }
  }

  check_sort_keys(result);
  std::stable_sort(result.begin(), result.end(), [](const json::object& a, const json::object& b) {
    return json::py_less(a.at("number"), b.at("number"));
  });
  co_return result;
}

}  // namespace zelk::channels
