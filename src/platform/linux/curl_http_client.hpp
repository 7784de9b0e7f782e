#pragma once
// HTTPS over libcurl (OpenSSL): peers verified against the system's CA
// store (or a CA file of one's own, for tests), https only, redirects
// bounded, and no signals.

#include <filesystem>
#include <string>

#include "platform/http_client.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::linux_backend {

struct CurlSettings {
  std::string user_agent;
  // Empty: the system's store. Otherwise the only CAs trusted.
  std::filesystem::path ca_file;
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(CurlSettings settings);
  Status get(const HttpRequest& request, const HttpBody& body) override;

 private:
  CurlSettings settings_;
};

}  // namespace quorlane::platform::linux_backend
