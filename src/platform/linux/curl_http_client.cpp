#include "platform/linux/curl_http_client.hpp"
#include "platform/result.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace quorlane::platform::linux_backend {
namespace {

// The URL without its query and fragment, for messages (a query may carry a token).
std::string shown_url(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

struct Transfer {
  const HttpBody* body = nullptr;
  CURL* curl = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  bool started = false;
  bool status_reported = false;
  bool stopped_by_reader = false;
  bool too_large = false;
};

// The final answer's status, once; false when the reader wants no body.
bool report_status(Transfer* t) {
  if (t->status_reported) return true;
  t->status_reported = true;
  if (!t->body->on_status) return true;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  return t->body->on_status(static_cast<int>(status));
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (!t->started) {
    t->started = true;
    if (!report_status(t)) {
      t->stopped_by_reader = true;
      return 0;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (t->max_bytes != 0 && length > 0 && static_cast<std::uint64_t>(length) > t->max_bytes) {
      t->too_large = true;
      return 0;
    }
    if (t->body->on_start) {
      t->body->on_start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                    : std::nullopt);
    }
  }
  t->received += bytes;
  if (t->max_bytes != 0 && t->received > t->max_bytes) {
    t->too_large = true;
    return 0;
  }
  if (t->body->on_chunk && !t->body->on_chunk(std::string_view(data, bytes))) {
    t->stopped_by_reader = true;
    return 0;
  }
  return bytes;
}

}  // namespace

CurlHttpClient::CurlHttpClient(CurlSettings settings) : settings_(std::move(settings)) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Status CurlHttpClient::get(const HttpRequest& request, const HttpBody& body) {
  const std::string where = shown_url(request.url);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(fmt::format("{}: the HTTP client could not start", where));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(fmt::format("{}: the request header `{}` is not valid", where, name));
    }
    curl_slist* next = curl_slist_append(headers.get(), fmt::format("{}: {}", name, value).c_str());
    if (next == nullptr) return std::unexpected(fmt::format("{}: out of memory", where));
    (void)headers.release();
    headers.reset(next);
  }

  Transfer transfer;
  transfer.body = &body;
  transfer.curl = curl.get();
  transfer.max_bytes = request.max_bytes;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings_.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, request.any_status ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>(request.stall_timeout.count() / 1000)));
  if (!settings_.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OK) {
    if (!transfer.started) {
      if (!report_status(&transfer))
        return std::unexpected(fmt::format("{}: the download was stopped", where));
      if (body.on_start) body.on_start(0);
    }
    return {};
  }
  if (transfer.too_large) {
    return std::unexpected(fmt::format("{}: the answer is larger than {} bytes", where, request.max_bytes));
  }
  if (transfer.stopped_by_reader) return std::unexpected(fmt::format("{}: the download was stopped", where));
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return std::unexpected(fmt::format("{}: HTTP status {}", where, status));
  }
  const std::string_view cause = error[0] != '\0' ? std::string_view(error) : curl_easy_strerror(code);
  if (where.empty()) return std::unexpected(std::string(cause));
  return std::unexpected(fmt::format("{}: {}", where, cause));
}

}  // namespace quorlane::platform::linux_backend
