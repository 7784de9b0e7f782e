/*
 * Holds the parts of the HTTP client that do not depend on how a transfer is made: collecting a
 * body into a string, and turning URLs and status codes into text for messages. get_text() rests
 * on the virtual get(), while the two free functions work on their arguments alone.
 */
#include "platform/http_client.hpp"
#include "platform/result.hpp"

#include <fmt/format.h>

namespace quorlane::platform {

Result<std::string> HttpClient::get_text(const HttpRequest& request) {
  std::string text;
  HttpBody body;
  // Returning true keeps the transfer going; the size bound is left to get(). The lambda refers to
  // a local string, so get() must not call it after returning.
  body.on_chunk = [&](std::string_view chunk) {
    text.append(chunk);
    return true;
  };
  QUORLANE_CHECK(get(request, body));
  return text;
}

std::string shown_url(std::string_view url) {
  // Cut first, so that a slash or '@' in the query cannot be taken for part of the authority. With
  // neither mark present the whole text stays.
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t authority = url.find("//");
  if (authority == std::string_view::npos) return std::string(url);
  const std::size_t host_end = url.find('/', authority + 2);
  const std::size_t at = url.substr(0, host_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority + 2)).append(url.substr(at + 1));
}

std::string http_status_text(int status) {
  // clang-format off
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // clang-format on
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  // A code outside the table, such as 299, keeps its number in front of the placeholder, so the
  // text still tells which status came.
  return fmt::format("{} <unknown status code>", status);
}

}  // namespace quorlane::platform
