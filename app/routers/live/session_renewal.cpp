#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/routers/build_response.h"
#include "app/routers/live/live.h"

namespace zelk::routers::live::session_renewal {
namespace {

// More renewals than this within the counter's period are refused with 420.
constexpr int kRenewalLimit = 5;

// Whether a counter text, read as a decimal integer the way the counter's writer prints it
// (surrounding white space, an optional sign, single underscores between digits, any length), is
// above the limit. Throws std::invalid_argument for text that is no such integer.
bool exceeds_limit(std::string_view counter) {
  constexpr std::string_view kSpace = " \t\n\v\f\r\x1c\x1d\x1e\x1f";
  const std::size_t first = counter.find_first_not_of(kSpace);
  if (first == std::string_view::npos) throw std::invalid_argument("renewal counter is not an integer");
  counter = counter.substr(first, counter.find_last_not_of(kSpace) - first + 1);

  bool negative = false;
  if (counter.front() == '+' || counter.front() == '-') {
    negative = counter.front() == '-';
    counter.remove_prefix(1);
  }
  std::string digits;
  bool after_digit = false;
  for (char c : counter) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      after_digit = true;
    } else if (c == '_' && after_digit) {
      after_digit = false;
    } else {
      throw std::invalid_argument("renewal counter is not an integer");
    }
  }
  if (digits.empty() || !after_digit) throw std::invalid_argument("renewal counter is not an integer");

  // Compare the magnitude with the limit without converting: the text may be of any length.
  const std::size_t nonzero = digits.find_first_not_of('0');
  if (nonzero == std::string::npos || negative) return false;
  const std::string_view magnitude = std::string_view(digits).substr(nonzero);
  return magnitude.size() > 1 || magnitude.front() - '0' > kRenewalLimit;
}

const json::value& required(const json::value& document, std::string_view name) {
  const json::value* found = json::find(document, name);
  if (found == nullptr) {
    throw json::TypeError(document.is_object()
                              ? "renewal document has no member '" + std::string(name) + "'"
                              : std::string("renewal document is not an object"));
  }
  return *found;
}

asio::awaitable<http::Response> session_renewal(const Context& context, http::Request& request) {
  http::Params params(request);
  const std::optional<std::map<std::string, std::string>> body =
      params.body_text_record({"token", "username"});
  params.check();

  json::value data;
  try {
    if (!body) throw std::invalid_argument("the request has no body");
    // An absent field enters a key as the text None.
    const auto field = [&](const char* name) -> std::string {
      const auto it = body->find(name);
      return it == body->end() ? "None" : it->second;
    };
    const auto username = body->find("username");
    const std::string key =
        username != body->end() && !username->second.empty() ? username->second : field("token");

    // Refuse a caller past the renewal limit before reading its document.
    const std::optional<std::string> ratelimit =
        co_await context.broker.SBROKER->get("auth:ratelimit:" + key);
    if (ratelimit && !ratelimit->empty() && exceeds_limit(*ratelimit)) co_return cache_response({}, 420);

    const std::optional<std::string> stored =
        co_await context.broker.SBROKER->get("rtoken:return_auth:" + field("token"));
    if (!stored) throw std::runtime_error("renewal document not found");
    data = json::parse(*stored);

    const json::value& lifetime = required(data, "lifetime");
    const json::value& expire = required(data, "expire");
    if (context.rules.should_renew(lifetime, expire)) co_return cache_response({}, 428);
  } catch (const std::exception& error) {
    context.print_line(std::string("Exception detected: ") + error.what());
    co_return cache_response({}, 428);
  }
  // Encoded outside the guard: a document the writer refuses is the framework's failure.
  co_return http::json_response(data);
}

}  // namespace

void register_routes(http::Router& router, std::string_view prefix, const Context& context) {
  router.add("POST", prefix, "",
             [context](http::Request& request) { return session_renewal(context, request); });
}

}  // namespace zelk::routers::live::session_renewal
