// Our small web framework on Boost.Beast: requests, responses, HTTP errors, parameter binding that
// answers 422, and the router with mount prefixes and path templates. It knows nothing of the product.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/json/json.h"

namespace zelk::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a handler answers. The server adds Content-Length (and nothing else) after `headers`.
struct Response {
  unsigned status = 200;
  // The reason phrase; none gives the standard one (empty for a status that has none, such as 420).
  std::optional<std::string> reason;
  HeaderList headers;  // sent in this order
  std::string body;
};

// One request as the router and the handlers see it.
class Request {
 public:
  Request(std::string method, std::string target, HeaderList headers, std::string body);

  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }  // as received
  std::string_view path() const;                        // raw, before '?'
  std::string_view raw_query() const;                   // raw, after '?' ("" when none)
  std::string_view scheme() const { return "http"; }

  // Query items decoded (split on '&', first '=', '+' as space, bad escapes literal, invalid
  // UTF-8 replaced by U+FFFD), in the order received.
  const std::vector<std::pair<std::string, std::string>>& query_items() const { return query_; }
  // The last value of a query key, or nullopt.
  std::optional<std::string_view> query(std::string_view name) const;
  bool has_query_key(std::string_view name) const;

  // The first header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  const HeaderList& headers() const { return headers_; }

  // A path parameter of the matched route, percent-decoded (one raw segment: "%2F" stays inside).
  std::string_view path_param(std::string_view name) const;

  std::string_view body() const { return body_; }

  // Set by the router when it matches.
  void set_path_params(std::vector<std::pair<std::string, std::string>> params) {
    path_params_ = std::move(params);
  }

 private:
  std::string method_, target_;
  HeaderList headers_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> query_;
  std::vector<std::pair<std::string, std::string>> path_params_;
};

// Raised by handlers; answered as {"detail": <detail>} with application/json and no other header.
// Without a detail, the status's reason phrase is the detail ("Not Found").
struct HttpError : std::runtime_error {
  explicit HttpError(unsigned status, std::optional<std::string> detail = std::nullopt);
  unsigned status;
  std::optional<std::string> detail;
};

// One failed parameter of a request, as the 422 body lists it.
struct ValidationIssue {
  std::string type;                // "missing", "int_parsing", "string_type", ...
  std::vector<std::string> loc;    // {"query", "mac"}, {"body"}, {"body", "token"}
  std::string msg;                 // "Field required"
  json::value input;               // the offending input (null when missing)
};

// Answered 422 {"detail":[...]} with application/json.
struct ValidationError : std::runtime_error {
  explicit ValidationError(std::vector<ValidationIssue> issues);
  std::vector<ValidationIssue> issues;
};

// An integer query parameter bound by the lax rules of the framework (" 12 ", "+12", "1_000",
// "12.0" accepted; "12.5", "", "0x10" refused). A valid integer beyond int64 binds with
// in_range = false: using it is then the handler's failure, not a 422.
struct LaxInt {
  std::int64_t value = 0;
  bool in_range = true;
};

// An integer text read by the same lax rules, as plain decimal without a size limit ("007" gives
// "7", "-0" gives "0"); nullopt when the text is no integer.
std::optional<std::string> lax_int_decimal(std::string_view text);

// Binds a request's parameters. Each accessor records the failures it meets; check() throws one
// ValidationError listing them all, in the order the accessors were called (path, query, header,
// body by convention). Call check() before using any bound value.
class Params {
 public:
  explicit Params(const Request& request) : request_(request) {}

  std::string path(std::string_view name);
  // An integer path parameter, as plain decimal text: "int_parsing" when it is no integer.
  std::string path_int(std::string_view name);
  // Required query text: "missing" when absent.
  std::string query(std::string_view name);
  std::string query(std::string_view name, std::string default_value);
  std::optional<std::string> query_opt(std::string_view name);
  std::optional<LaxInt> query_int_opt(std::string_view name);
  // Header by its HTTP name ("X-Internal-App-Type"), first occurrence, as text: each byte of the
  // value is one character (ISO-8859-1), written as UTF-8. header() is required ("missing").
  std::optional<std::string> header_opt(std::string_view name);
  std::string header(std::string_view name);

  // An optional JSON body bound as a record of optional text fields, by the framework's rules:
  // an empty body gives nullopt (no record); a non-empty body needs a JSON Content-Type (absent,
  // application/json or application/*+json) and must be valid JSON; `null` gives nullopt; any
  // other non-object is 422; a field present with a non-text value (null included) is 422;
  // other members are ignored. The map holds the fields that are present.
  std::optional<std::map<std::string, std::string>> body_text_record(
      const std::vector<std::string>& fields);

  void check() const;

 private:
  void fail(ValidationIssue issue) { issues_.push_back(std::move(issue)); }
  const Request& request_;
  std::vector<ValidationIssue> issues_;
};

// A handler is a coroutine on the loop that read the request; it awaits store and engine calls and
// hands long work to the compute pool (compute.h).
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

class Router {
 public:
  // Registers `method` on prefix + path_template. Templates are literal segments and "{name}"
  // segments (one non-empty segment each); an empty template answers at the prefix itself. A GET
  // route answers HEAD too.
  void add(std::string_view method, std::string_view prefix, std::string_view path_template,
           Handler handler);

  struct Match {
    const Handler* handler = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    std::string allow;  // on a path match with a wrong method: the methods allowed (405)
  };
  // Matches a raw path: split on '/', then each segment percent-decoded. Literal segments win over
  // parameters.
  Match match(std::string_view method, std::string_view raw_path) const;

 private:
  struct Route;
  std::vector<std::shared_ptr<Route>> routes_;
};

// Runs the router's handler for a request inside the framework's catch-all: HttpError,
// ValidationError and any other exception (500, logged at ERROR) become responses.
boost::asio::awaitable<Response> dispatch(const Router& router, Request& request);

// Framework answers.
Response json_response(const json::value& body, unsigned status = 200,
                       std::string_view media_type = "application/json", HeaderList headers = {});
Response raw_response(std::string body, unsigned status = 200, HeaderList headers = {},
                      std::optional<std::string_view> media_type = std::nullopt);
Response error_response(const HttpError& error);
Response validation_response(const ValidationError& error);
Response internal_error_response();

// The standard reason phrase of a status ("" when it has none).
std::string_view reason_phrase(unsigned status);

struct ServerOptions {
  std::string host = "0.0.0.0";
  unsigned short port = 8000;          // 0: any free port
  unsigned io_threads = 0;             // event loops; 0: one per core
  std::size_t max_in_flight = 4096;    // requests being handled at once; past it: 503
  // Open client connections; past it new ones are closed at once. 0: what fits the descriptor limit
  // beside the process's own (per loop a connection to each store and kept-alive engine connections).
  std::size_t max_connections = 0;
  std::size_t header_limit = 16 * 1024;
  std::size_t body_limit = 1024 * 1024;
  std::chrono::seconds idle_timeout{60};
};

// The HTTP/1.1 server: one event loop per thread, each with its own connections; keep-alive,
// strict request framing, size limits.
class Server {
 public:
  Server(const Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  unsigned short port() const;  // the bound port
  void start();                 // returns at once; serves on background threads
  void stop();                  // closes the listener and every connection, joins the threads

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::http
