/*
 * Finds the route of a request and runs its handler, turning exceptions into responses. dispatch()
 * matches the raw path, stores the decoded parameters in the request and awaits the handler
 * through run_handler(); without a match it answers 404 or 405. Matching reads the route list
 * without a lock, so routes must be registered before requests are served.
 */
#include <boost/asio/awaitable.hpp>

#include "app/http/error_log.h"
#include "app/http/http.h"
#include "app/text/text.h"

namespace zelk::http {
namespace asio = boost::asio;
namespace {

// Splits a path after its leading '/' on '/': "/a/b" -> {"a","b"}, "/" -> {""}, "/a/" -> {"a",""}.
std::vector<std::string_view> split_path(std::string_view path) {
  // The segments are views into the caller's text, which must outlive them. There is always at
  // least one, since an empty path gives one empty segment.
  std::vector<std::string_view> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

}  // namespace

struct Router::Route {
  std::string method;
  struct Segment {
    std::string text;  // the literal, or the parameter's name
    bool is_param = false;
  };
  std::vector<Segment> segments;
  Handler handler;
};

void Router::add(std::string_view method, std::string_view prefix, std::string_view path_template,
                 Handler handler) {
  auto route = std::make_shared<Route>();
  route->method = std::string(method);
  route->handler = std::move(handler);
  // Joined before splitting, so an empty template adds no segment. A trailing '/' does add an
  // empty one: "/guide" and "/guide/" are different routes.
  const std::string full = std::string(prefix) + std::string(path_template);
  for (std::string_view segment : split_path(full)) {
    // Only a whole segment in braces is a parameter; "{id}.json" is a literal.
    if (segment.size() >= 2 && segment.front() == '{' && segment.back() == '}') {
      route->segments.push_back({std::string(segment.substr(1, segment.size() - 2)), true});
    } else {
      route->segments.push_back({std::string(segment), false});
    }
  }
  routes_.push_back(std::move(route));
}

Router::Match Router::match(std::string_view method, std::string_view raw_path) const {
  std::vector<std::string> decoded;
  for (std::string_view segment : split_path(raw_path)) {
    decoded.push_back(text::to_valid_utf8(text::percent_decode(segment, /*plus_as_space=*/false)));
  }

  Match result;
  const Route* best = nullptr;
  std::vector<bool> best_shape;  // literal (true) or parameter at each segment; literals win
  for (const auto& route : routes_) {
    if (route->segments.size() != decoded.size()) continue;
    std::vector<bool> shape;
    bool fits = true;
    for (std::size_t i = 0; i < decoded.size() && fits; ++i) {
      const auto& segment = route->segments[i];
      // A parameter needs text: "/items/" does not fit "/items/{id}".
      fits = segment.is_param ? !decoded[i].empty() : segment.text == decoded[i];
      shape.push_back(!segment.is_param);
    }
    if (!fits) continue;
    const bool method_fits = route->method == method || (method == "HEAD" && route->method == "GET");
    if (!method_fits) {
      // Collects the methods for the Allow header without repeats: two GET routes and a POST route
      // give "GET, POST".
      if (result.allow.find(route->method) == std::string::npos) {
        result.allow += result.allow.empty() ? route->method : ", " + route->method;
      }
      continue;
    }
    // Shapes compare from the left, with true above false. For "/a/b", the template "/a/{x}"
    // (true, false) beats "/{y}/b" (false, true). On equal shapes the route added first stays.
    if (!best || shape > best_shape) {
      best = route.get();
      best_shape = std::move(shape);
    }
  }
  // Here `allow` tells the two misses apart: filled when the path fits under another method, empty
  // when no route fits.
  if (!best) return result;
  // Points into the route, which the router owns, so the router must outlive the match.
  result.handler = &best->handler;
  // Routes that fit the path but not the method may have filled it before or after the best one
  // was found.
  result.allow.clear();
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (best->segments[i].is_param) result.params.emplace_back(best->segments[i].text, std::move(decoded[i]));
  }
  return result;
}

asio::awaitable<Response> run_handler(const Handler& handler, Request& request) {
  // An answer to an error that cannot be written (a 422 whose input holds an infinity) is a
  // failure like any other: 500, never an exception out of the loop.
  try {
    try {
      // Awaited inside the try, so that what the handler throws after a suspension is caught here
      // too.
      co_return co_await handler(request);
    } catch (const HttpError& error) {
      co_return error_response(error);
    } catch (const ValidationError& error) {
      co_return validation_response(error);
    }
  } catch (const std::exception& error) {
    log_handler_exception(request.method(), request.path(), error.what());
  } catch (...) {
    log_handler_exception(request.method(), request.path(), "unknown");
  }
  // Reached only after one of the outer catches has logged the failure.
  co_return internal_error_response();
}

Response unmatched_response(const Router::Match& match) {
  if (match.allow.empty()) return error_response(HttpError(404));
  Response response = json_response(json::object{{"detail", "Method Not Allowed"}}, 405);
  // Puts Allow ahead of the Content-Type that json_response() added.
  response.headers.insert(response.headers.begin(), {"Allow", match.allow});
  return response;
}

// Both references are used after suspensions, so the router and the request must live until the
// coroutine ends.
asio::awaitable<Response> dispatch(const Router& router, Request& request) {
  Router::Match match = router.match(request.method(), request.path());
  if (!match.handler) co_return unmatched_response(match);
  // Must come before the handler runs, because it reads its parameters from the request.
  request.set_path_params(std::move(match.params));
  co_return co_await run_handler(*match.handler, request);
}

}  // namespace zelk::http
