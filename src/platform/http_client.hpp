#pragma once
// HTTPS downloads: certificate verification against the system's store,
// bounded waits, bodies streamed to the caller.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace quorlane::platform {

struct HttpRequest {
  std::string url;  // https only; redirects are followed to https only
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::chrono::milliseconds> timeout;  // the whole transfer
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds stall_timeout{30000};  // no byte at all for this long
  std::uint64_t max_bytes = 0;                     // 0: no bound
  long max_redirects = 5;
  // False: an answer outside 2xx fails get() with "HTTP status N". True:
  // every answer is delivered, and the caller reads its status from
  // HttpBody::on_status.
  bool any_status = false;
};

struct HttpBody {
  // Once, before on_start: the status of the final answer (after the
  // redirects). False ends the transfer (get() then fails).
  std::function<bool(int status)> on_status;
  // Once, before the first chunk: the announced length, when there is one.
  std::function<void(std::optional<std::uint64_t> length)> on_start;
  // Each piece of the body as it arrives; false ends the transfer.
  std::function<bool(std::string_view chunk)> on_chunk;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // GET: success when the server answered 2xx and the whole body reached
  // `body`. Errors name the URL (without its query) and the cause, e.g.
  // "https://host/path: HTTP status 404".
  virtual Status get(const HttpRequest& request, const HttpBody& body) = 0;

  // The whole body as text (max_bytes still holds).
  Result<std::string> get_text(const HttpRequest& request);
};

// A URL as texts and logs show it: without its query and fragment (where
// tokens travel) and without a user name and password before its host.
[[nodiscard]] std::string shown_url(std::string_view url);

// "404 Not Found": the code and its standard reason phrase, or the code
// and "<unknown status code>" when it has none.
[[nodiscard]] std::string http_status_text(int status);

}  // namespace quorlane::platform
