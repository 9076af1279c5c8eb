// Test harness: a plain HTTP/1.1 client over a real loopback socket (one request per connection).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zelk::testing {

struct HttpReply {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first header of that name (case-insensitive), or nullptr.
  const std::string* header(const std::string& name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Sends the request to 127.0.0.1:port and reads the whole answer; throws on a transport failure.
HttpReply http_request(int port, const HttpRequest& request);
HttpReply http_get(int port, const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers = {});

// Sends raw bytes and returns the raw answer (for malformed-request tests).
std::string raw_exchange(int port, const std::string& bytes);

}  // namespace zelk::testing
