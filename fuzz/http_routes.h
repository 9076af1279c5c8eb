// The API's route shapes, each with a handler that binds every kind of
// parameter the framework offers, for the request targets: whatever a client
// sends, the framework answers with a route's 200, or a 404, 405 or 422 of its
// own, all as valid JSON, and every bound text is valid UTF-8.
#pragma once

#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/http/http.h"
#include "app/json/json.h"
#include "app/text/text.h"
#include "fuzz/fuzz_check.h"

namespace zelk::fuzz {

// A decimal as lax_int_decimal gives it: an optional '-', then digits without a
// leading zero.
inline bool is_plain_decimal(std::string_view s) {
  if (s == "0") return true;
  if (s.starts_with('-')) s.remove_prefix(1);
  return !s.empty() && s.front() != '0' && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct RouteShape {
  const char* method;
  const char* path;
  std::vector<const char*> text_params;
  std::vector<const char*> int_params;
};

inline http::Handler binding_handler(RouteShape shape) {
  return [shape](http::Request& request) -> boost::asio::awaitable<http::Response> {
    http::Params params(request);
    json::object bound;
    for (const char* name : shape.text_params) bound[name] = params.path(name);
    for (const char* name : shape.int_params) {
      const std::string decimal = params.path_int(name);
      if (!decimal.empty()) FUZZ_CHECK(is_plain_decimal(decimal));
      bound[name] = decimal;
    }
    for (const char* name : {"t", "mac", "chid", "file", "origin", "channel_id", "now"}) {
      if (auto value = params.query_opt(name)) bound[name] = *value;
    }
    for (const char* name : {"ver", "limit", "page"}) {
      if (auto value = params.query_int_opt(name)) {
        const auto raw = request.query(name);
        FUZZ_CHECK(raw.has_value());
        const auto decimal = http::lax_int_decimal(*raw);
        FUZZ_CHECK(decimal.has_value());
        if (value->in_range) FUZZ_CHECK(std::to_string(value->value) == *decimal);
        bound[name] = value->value;
      }
    }
    for (const char* name : {"X-Internal-App-Type", "Host", "domain", "User-Agent"}) {
      if (auto value = params.header_opt(name)) bound[name] = *value;
    }
    if (request.method() == "POST") {
      if (auto record = params.body_text_record({"token", "mac", "lifetime"})) {
        for (const auto& [key, value] : *record) bound[key] = value;
      }
    }
    params.check();
    for (const auto& member : bound) {
      if (json::is_text(member.value())) FUZZ_CHECK(text::is_valid_utf8(member.value().get_string()));
    }
    co_return http::json_response(bound);
  };
}

// Runs the framework's dispatch to its end: the handlers here wait on nothing.
inline http::Response dispatch_now(const http::Router& router, http::Request& request) {
  static boost::asio::io_context loop;
  auto answer = boost::asio::co_spawn(loop, http::dispatch(router, request), boost::asio::use_future);
  loop.restart();
  loop.run();
  return answer.get();
}

// The mount table of the API, by shape.
inline const http::Router& fuzz_router() {
  static const http::Router router = [] {
    spdlog::set_level(spdlog::level::off);
    const std::vector<RouteShape> shapes = {
        {"GET", "/boxChannelList", {}, {}},
        {"POST", "/session_renewal", {}, {}},
        {"GET", "/categories", {}, {}},
        {"GET", "/channels_by_category/{category_id}", {}, {"category_id"}},
        {"GET", "/category_tree", {}, {}},
        {"GET", "/guide", {}, {}},
        {"GET", "/edge/", {}, {}},
        {"GET", "/hls", {}, {}},
        {"GET", "/live/f/{chid}/{slot}/{file}", {"chid", "slot", "file"}, {}},
        {"GET", "/media/v/{id}/{slot}/{file}", {"id", "slot", "file"}, {}},
        {"GET", "/media/v/{id}/enc.key", {"id"}, {}},
        {"GET", "/media/v/{id}/audio/{audio_id}/{file}", {"id", "audio_id", "file"}, {}},
        {"GET", "/subtitle/v/{id}/{srt}", {"id", "srt"}, {}},
        {"GET", "/vod/search/{search_for}", {"search_for"}, {}},
        {"GET", "/vod/list/{email}/{profile_number}", {"email"}, {"profile_number"}},
        {"GET", "/vod/metadata/{email}/{profile_number}/{vod_id}", {"email", "vod_id"}, {"profile_number"}},
        {"GET", "/roku_catalog", {}, {}},
    };
    http::Router r;
    for (const RouteShape& shape : shapes) r.add(shape.method, "", shape.path, binding_handler(shape));
    return r;
  }();
  return router;
}

// Checks what the request view makes of its target, then answers it through the
// router.
inline void answer_request(http::Request& request) {
  const std::string_view target = request.target();
  const std::string_view path = request.path();
  FUZZ_CHECK(target.starts_with(path));
  FUZZ_CHECK(path.find('?') == std::string_view::npos);
  if (path.size() < target.size()) FUZZ_CHECK(target.substr(path.size() + 1) == request.raw_query());
  for (const auto& [key, value] : request.query_items()) {
    FUZZ_CHECK(text::is_valid_utf8(key) && text::is_valid_utf8(value));
    FUZZ_CHECK(request.has_query_key(key));
  }
  if (!request.query_items().empty()) {
    const auto& [key, value] = request.query_items().back();
    FUZZ_CHECK(request.query(key) == value);
  }

  const http::Router& router = fuzz_router();
  const http::Router::Match match = router.match(request.method(), path);
  for (const auto& [name, value] : match.params) FUZZ_CHECK(!value.empty() && text::is_valid_utf8(value));
  if (match.handler == nullptr) FUZZ_CHECK(match.params.empty());

  const http::Response response = dispatch_now(router, request);
  // A 500 only where a 422 would show an infinity of the JSON body, which JSON cannot write.
  if (response.status == 500) {
    bool infinite_body = false;
    try {
      infinite_body = holds_non_finite(json::parse(request.body()));
    } catch (const json::ParseError&) {
    }
    FUZZ_CHECK(match.handler != nullptr && infinite_body);
    FUZZ_CHECK(response.body == "Internal Server Error");
    return;
  }
  FUZZ_CHECK(response.status == 200 || response.status == 404 || response.status == 405 || response.status == 422);
  FUZZ_CHECK((response.status == 200) == (match.handler != nullptr && response.status != 422));
  FUZZ_CHECK((response.status == 405) == (match.handler == nullptr && !match.allow.empty()));
  const json::value body = json::parse(response.body);
  FUZZ_CHECK(json::dumps(body) == response.body);
}

}  // namespace zelk::fuzz
