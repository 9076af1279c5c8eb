// A request as it arrives on a connection: Beast's parser with the server's
// limits reads the head and body (in two pieces, cut where the first byte says,
// as reads may cut it), then the request view and the router answer it.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "fuzz/http_routes.h"

namespace {

namespace bhttp = boost::beast::http;

// Feeds the bytes to the parser as a stream would; true when a whole request
// was read.
bool parse(bhttp::request_parser<bhttp::string_body>& parser, std::string_view bytes, std::size_t cut) {
  boost::beast::error_code ec;
  std::string pending;
  for (const std::string_view piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
    pending.append(piece);
    while (!pending.empty() && !parser.is_done()) {
      const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == bhttp::error::need_more) break;
      if (ec) return false;
      if (used == 0) break;
    }
    if (parser.is_done()) return true;
  }
  if (!parser.got_some()) return false;
  parser.put_eof(ec);
  return !ec && parser.is_done();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace zelk;
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
  const std::size_t cut = std::min<std::size_t>(data[0], bytes.size());

  static const http::ServerOptions kLimits;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kLimits.header_limit));
  parser.body_limit(kLimits.body_limit);
  if (!parse(parser, bytes, cut)) return 0;

  // The request view as the server builds it.
  auto& message = parser.get();
  http::HeaderList headers;
  for (const auto& field : message) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  http::Request request(std::string(message.method_string()), std::string(message.target()), std::move(headers),
                        std::move(message.body()));
  if (request.target().empty() || request.target().front() != '/') return 0;
  fuzz::answer_request(request);
  return 0;
}
