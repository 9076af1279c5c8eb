// A request target as the router and the request view read it: path split and
// percent-decoded segments, query items, parameter binding. The first byte
// picks the method; after a NUL byte comes a JSON body.
#include "fuzz/http_routes.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace zelk;
  if (size == 0) return 0;
  static constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT"};
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string target(rest.substr(0, nul));
  std::string body = nul == std::string_view::npos ? std::string() : std::string(rest.substr(nul + 1));
  http::Request request(kMethods[data[0] % 4], target, {{"Content-Type", "application/json"}}, std::move(body));
  fuzz::answer_request(request);
  return 0;
}
