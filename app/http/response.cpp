/*
 * Builds the framework's answers from JSON values, raw bytes and errors. The JSON error answers go
 * through json_response(), which serialises the body; the answer to an unexpected failure goes
 * through raw_response() and needs no serialising. None of these functions sends anything: each
 * returns a complete Response for its caller.
 */
#include "app/http/http.h"

namespace zelk::http {

// what() carries only the status, as in "HTTP 404"; the text for the client stays in `detail`,
// which may be absent.
HttpError::HttpError(unsigned code, std::optional<std::string> text)
    : std::runtime_error("HTTP " + std::to_string(code)), status(code), detail(std::move(text)) {}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

Response json_response(const json::value& body, unsigned status, std::string_view media_type,
                       HeaderList headers) {
  Response response;
  response.status = status;
  response.headers = std::move(headers);
  // Appended after the caller's headers without looking for one among them, so another type
  // belongs in media_type, not in headers.
  response.headers.emplace_back("Content-Type", std::string(media_type));
  json::dump_to(response.body, body);
  return response;
}

Response raw_response(std::string body, unsigned status, HeaderList headers,
                      std::optional<std::string_view> media_type) {
  Response response;
  response.status = status;
  response.headers = std::move(headers);
  // Without a media type no Content-Type is added; a caller may bring its own in `headers`.
  if (media_type) response.headers.emplace_back("Content-Type", std::string(*media_type));
  response.body = std::move(body);
  return response;
}

Response error_response(const HttpError& error) {
  // A given detail wins, even an empty one. Without one, 404 answers "Not Found", and a status
  // missing from the table answers an empty detail.
  const std::string detail = error.detail ? *error.detail : std::string(reason_phrase(error.status));
  return json_response(json::object{{"detail", detail}}, error.status);
}

// Keeps the order of the issues. A missing query key "mac" is listed with type "missing", loc
// ["query", "mac"], msg "Field required" and a null input.
Response validation_response(const ValidationError& error) {
  json::array detail;
  for (const auto& issue : error.issues) {
    json::array loc;
    for (const auto& part : issue.loc) loc.emplace_back(part);
    detail.push_back(json::object{{"type", issue.type}, {"loc", std::move(loc)}, {"msg", issue.msg},
                                  {"input", issue.input}});
  }
  return json_response(json::object{{"detail", std::move(detail)}}, 422);
}

// A fixed plain text that shows nothing of the exception. It avoids the JSON writer, whose failure
// may be the very reason for this answer.
Response internal_error_response() {
  return raw_response("Internal Server Error", 500, {}, "text/plain; charset=utf-8");
}

}  // namespace zelk::http
