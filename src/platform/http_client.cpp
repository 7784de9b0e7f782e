#include "platform/http_client.hpp"

namespace quorlane::platform {

std::expected<std::string, std::string> HttpClient::get_text(const HttpRequest& request) {
  std::string text;
  HttpBody body;
  body.on_chunk = [&](std::string_view chunk) {
    text.append(chunk);
    return true;
  };
  if (auto done = get(request, body); !done) return std::unexpected(done.error());
  return text;
}

}  // namespace quorlane::platform
