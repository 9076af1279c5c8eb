/*
 * Writes each request to the socket as plain text, so the server sees the caller's target and
 * header order unaltered, and leaves only the parsing of the answer to Beast. http_get fills in a
 * request and passes it to http_request; raw_exchange neither composes nor parses anything. Every
 * exchange has its own io_context and stream, so calls share no state.
 */
#include "tests/support/http_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>

namespace zelk::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The size check must come first: std::equal reads as many characters of b as a has.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

const std::string* HttpReply::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    // Points into headers, so it is valid only while the reply lives and its headers are
    // unchanged.
    if (iequals(key, name)) return &value;
  }
  return nullptr;
}

HttpReply http_request(int port, const HttpRequest& request) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(30));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));

  // The request goes out as given: target bytes unchanged, headers in order.
  std::string out = request.method + " " + request.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool has_length = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "host")) {
      // A caller's Host takes the place of the default one; 17 is the length of that line, CRLF
      // included.
      out.replace(out.find("Host: 127.0.0.1\r\n"), 17, "");
    }
    if (iequals(name, "content-length")) has_length = true;
    out += name + ": " + value + "\r\n";
  }
  // An empty POST still announces length 0. A Content-Length given by the caller is sent as it is,
  // even if it disagrees with the body.
  if (!has_length && (!request.body.empty() || request.method == "POST")) {
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n" + request.body;
  asio::write(stream, asio::buffer(out));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(256 * 1024 * 1024);
  // A HEAD answer may announce a length but carries no body; without this the parser would wait
  // for one.
  if (request.method == "HEAD") parser.skip(true);
  bhttp::read(stream, buffer, parser);
  const auto& message = parser.get();

  HttpReply reply;
  reply.status = static_cast<int>(message.result_int());
  reply.reason = std::string(message.reason());
  for (const auto& field : message) reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  reply.body = message.body();
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return reply;
}

HttpReply http_get(int port, const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest request;
  request.target = target;
  request.headers = std::move(headers);
  return http_request(port, request);
}

std::string raw_exchange(int port, const std::string& bytes) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(10));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  asio::write(stream, asio::buffer(bytes));
  std::string answer;
  char chunk[4096];
  beast::error_code ec;
  // Ends when a read fails, normally with end of stream once the server closes; what arrived
  // before is returned.
  while (true) {
    const std::size_t n = stream.read_some(asio::buffer(chunk), ec);
    answer.append(chunk, n);
    if (ec) break;
  }
  return answer;
}

}  // namespace zelk::testing
