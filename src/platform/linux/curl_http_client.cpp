/*
 * Runs one blocking HTTP GET per call over a libcurl loaded on first use, handing the body to the
 * caller's handlers as it arrives. get() builds a fresh easy handle and header list and points
 * libcurl's write callback at a Transfer on its own stack. That callback runs inside easy_perform,
 * tells the reader the status, then the start, then the chunks, and notes in the Transfer why it
 * stopped. get() reads those notes before libcurl's own code, because a stop by the callback
 * reaches it merely as a write error.
 */
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/late_library.hpp"
#include "platform/result.hpp"
#include "platform/wait_check.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace quorlane::platform::linux_backend {
namespace {

// libcurl's calls, bound at the first transfer: the library and the TLS,
// LDAP and SSH libraries it brings load then, not at the program's start.
struct CurlCalls {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// Fills the table and then initialises libcurl, which has to happen before the first easy handle
// is made. An error from either step becomes the result.
Result<CurlCalls> bind_curl() {
  CurlCalls c;
  if (auto bound = bind_late_library("libcurl.so.4", {{c.global_init, "curl_global_init"},
                                                      {c.easy_init, "curl_easy_init"},
                                                      {c.easy_cleanup, "curl_easy_cleanup"},
                                                      {c.easy_setopt, "curl_easy_setopt"},
                                                      {c.easy_getinfo, "curl_easy_getinfo"},
                                                      {c.easy_perform, "curl_easy_perform"},
                                                      {c.easy_strerror, "curl_easy_strerror"},
                                                      {c.slist_append, "curl_slist_append"},
                                                      {c.slist_free_all, "curl_slist_free_all"}});
      !bound)
    return std::unexpected(bound.error());
  if (const CURLcode code = c.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return std::unexpected(std::string(c.easy_strerror(code)));
  return c;
}

// Bound once for the process; the first caller binds, the others wait.
const Result<CurlCalls>& curl_calls() {
  // A failed bind is kept as well: later calls get the same error and no second attempt is made.
  static const Result<CurlCalls> calls = bind_curl();
  return calls;
}

// What get() and the write callback share during one transfer. It only points at the caller's body
// and at the easy handle, so both must outlive easy_perform.
struct Transfer {
  const CurlCalls* api = nullptr;
  const HttpBody* body = nullptr;
  CURL* curl = nullptr;
  // 0 means no limit.
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  bool started = false;
  bool status_reported = false;
  bool stopped_by_reader = false;
  bool too_large = false;
  std::optional<std::string> reader_failure;  // what a handler of the reader threw
};

// What the handler being called threw, as text.
std::string thrown_text() {
  try {
    // Rethrows the exception now being handled, so this may be called only from within a catch
    // block; elsewhere the bare throw would end the program.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown exception";
  }
}

// The final answer's status, once; false when the reader wants no body.
bool report_status(Transfer* t) {
  if (t->status_reported) return true;
  // Set before the handler runs, so that it is not called a second time even if it throws.
  t->status_reported = true;
  if (!t->body->on_status) return true;
  long status = 0;
  t->api->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  return t->body->on_status(static_cast<int>(status));
}

// Takes one piece of the body. Returning fewer bytes than were given makes libcurl end the
// transfer, so each refusal records its reason and returns 0.
std::size_t take_data(Transfer* t, char* data, std::size_t bytes) {
  if (!t->started) {
    t->started = true;
    if (!report_status(t)) {
      t->stopped_by_reader = true;
      return 0;
    }
    // Stays -1 when the server names no length; on_start then gets nullopt. The check for a
    // positive length below keeps -1 from turning into a huge unsigned number.
    curl_off_t length = -1;
    t->api->easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // An answer that announces too much is refused before on_start or on_chunk sees it.
    if (t->max_bytes != 0 && length > 0 && static_cast<std::uint64_t>(length) > t->max_bytes) {
      t->too_large = true;
      return 0;
    }
    if (t->body->on_start) {
      t->body->on_start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                    : std::nullopt);
    }
  }
  // The announced length may be missing, so the bytes are counted too. With a limit of 1000 and
  // two pieces of 600, the first passes and the second makes 1200: it is refused whole and never
  // reaches on_chunk.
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

// libcurl's write callback. Nothing may unwind through libcurl's frames:
// what a handler throws ends the transfer, and get() answers it.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  try {
    return take_data(t, data, size * count);
  } catch (...) {
    t->reader_failure = thrown_text();
    return 0;
  }
}

}  // namespace

CurlHttpClient::CurlHttpClient(CurlSettings settings) : settings_(std::move(settings)) {}

Status CurlHttpClient::get(const HttpRequest& request, const HttpBody& body) {
  about_to_wait("an HTTP server");
  const std::string where = shown_url(request.url);
  const auto& calls = curl_calls();
  if (!calls)
    return std::unexpected(fmt::format("{}: the HTTP client could not start: {}", where, calls.error()));
  const CurlCalls& api = *calls;
  // The deleter is the pointer bound at run time; curl_easy_cleanup is named here only for its
  // type.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(api.easy_init(), api.easy_cleanup);
  if (!curl) return std::unexpected(fmt::format("{}: the HTTP client could not start", where));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, api.slist_free_all);
  for (const auto& [name, value] : request.headers) {
    // A line break would end the header early and begin another, and a colon in the name would
    // move the point where the value starts.
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(fmt::format("{}: the request header `{}` is not valid", where, name));
    }
    // On failure slist_append returns null and leaves the old list alone, still owned by
    // `headers`. On success the head is often the same pointer, so ownership is released before
    // reset(); otherwise reset() would free the list just extended.
    curl_slist* next = api.slist_append(headers.get(), fmt::format("{}: {}", name, value).c_str());
    if (next == nullptr) return std::unexpected(fmt::format("{}: out of memory", where));
    (void)headers.release();
    headers.reset(next);
  }

  Transfer transfer;
  transfer.api = &api;
  transfer.body = &body;
  transfer.curl = curl.get();
  transfer.max_bytes = request.max_bytes;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  api.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // easy_setopt is variadic and reads numeric options as long, hence the L suffixes and the casts.
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.ca_file.empty()) api.easy_setopt(c, CURLOPT_CAINFO, settings_.ca_file.c_str());
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // With 1, a status of 400 or above ends the transfer as CURLE_HTTP_RETURNED_ERROR. With
  // `any_status` such an answer is read like any other, and on_status tells the reader which it
  // was.
  api.easy_setopt(c, CURLOPT_FAILONERROR, request.any_status ? 0L : 1L);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.timeout) api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Ends a transfer that stays below one byte a second for this long. The division drops the rest:
  // 2500 gives 2, and 400 gives 0, which is raised to 1 because 0 would switch the check off.
  api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                  std::max(1L, static_cast<long>(request.stall_timeout.count() / 1000)));
  if (!settings_.user_agent.empty()) api.easy_setopt(c, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  if (headers) api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = api.easy_perform(c);
  const auto reader_failed = [&] {
    return std::unexpected(fmt::format("{}: reading the answer failed: {}", where, *transfer.reader_failure));
  };
  if (transfer.reader_failure) return reader_failed();
  if (code == CURLE_OK) {
    // An answer without a body never reached take_data(), so the reader gets its status and a
    // start of length 0 here. These handlers run outside on_data(), hence the catch of their own.
    if (!transfer.started) {
      try {
        if (!report_status(&transfer))
          return std::unexpected(fmt::format("{}: the download was stopped", where));
        if (body.on_start) body.on_start(0);
      } catch (...) {
        transfer.reader_failure = thrown_text();
        return reader_failed();
      }
    }
    return {};
  }
  if (transfer.too_large) {
    return std::unexpected(fmt::format("{}: the answer is larger than {} bytes", where, request.max_bytes));
  }
  if (transfer.stopped_by_reader) return std::unexpected(fmt::format("{}: the download was stopped", where));
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return std::unexpected(fmt::format("{}: HTTP status {}", where, status));
  }
  // The buffer holds the more detailed text when libcurl wrote one; it was zeroed, so an empty one
  // falls back to the code's general description.
  const std::string_view cause = error[0] != '\0' ? std::string_view(error) : api.easy_strerror(code);
  if (where.empty()) return std::unexpected(std::string(cause));
  return std::unexpected(fmt::format("{}: {}", where, cause));
}

}  // namespace quorlane::platform::linux_backend
