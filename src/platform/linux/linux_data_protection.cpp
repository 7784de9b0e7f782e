#include "platform/linux/linux_data_protection.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <cstdlib>

#include "platform/crypto.hpp"
#include "platform/linux/late_library.hpp"
#include "platform/result.hpp"
#include "platform/user_dirs.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::platform::linux_backend {

namespace {

constexpr std::string_view kPrefix = "quorlane-sealed:v1:";
constexpr std::size_t kKeyBytes = 32;

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "com.quorlane.pc.DataProtection",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}
constexpr const char* kPurpose = "data-protection-key";

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// libsecret's calls, bound at the first use of the Secret Service: the
// library and GIO's object system load then, not at the program's start.
struct SecretCalls {
  decltype(&secret_password_lookup_sync) lookup_sync = nullptr;
  decltype(&secret_password_store_sync) store_sync = nullptr;
  decltype(&secret_password_free) password_free = nullptr;
};

Result<SecretCalls> bind_secret() {
  SecretCalls c;
  if (auto bound = bind_late_library("libsecret-1.so.0", {{c.lookup_sync, "secret_password_lookup_sync"},
                                                          {c.store_sync, "secret_password_store_sync"},
                                                          {c.password_free, "secret_password_free"}});
      !bound)
    return std::unexpected(bound.error());
  return c;
}

const Result<SecretCalls>& secret_calls() {
  static const Result<SecretCalls> calls = bind_secret();
  return calls;
}

Result<std::optional<std::string>> secret_service_lookup() {
  const auto& api = secret_calls();
  if (!api) return std::unexpected(api.error());
  GError* error = nullptr;
  gchar* found = api->lookup_sync(key_schema(), nullptr, &error, "purpose", kPurpose, nullptr);
  if (error != nullptr) return std::unexpected(take_error(error));
  if (found == nullptr) return std::optional<std::string>();
  std::string text(found);
  api->password_free(found);
  return std::optional<std::string>(std::move(text));
}

Status secret_service_store(const std::string& text) {
  const auto& api = secret_calls();
  if (!api) return std::unexpected(api.error());
  GError* error = nullptr;
  const gboolean stored =
      api->store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Quorlane data protection key", text.c_str(),
                      nullptr, &error, "purpose", kPurpose, nullptr);
  if (error != nullptr || stored == FALSE) return std::unexpected(take_error(error));
  return {};
}

std::optional<std::string> decode_key(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  auto key = base64_decode(text);
  if (!key || key->size() != kKeyBytes) return std::nullopt;
  return key;
}

std::string_view home_tag(bool secret_service) { return secret_service ? "ss" : "file"; }

}  // namespace

LinuxDataProtection::LinuxDataProtection(DataProtectionOptions options) : options_(std::move(options)) {}

Result<std::string> LinuxDataProtection::key(Home home, bool create) {
  if (home == Home::secret_service) {
    if (!options_.use_secret_service)
      return std::unexpected(std::string("the session has no Secret Service"));
    auto found = secret_service_lookup();
    if (!found) return std::unexpected("Secret Service: " + found.error());
    if (*found) {
      auto key = decode_key(**found);
      if (!key) return std::unexpected(std::string("Secret Service: the stored key is not a key"));
      return *key;
    }
    if (!create) return std::unexpected(std::string("Secret Service: no key is stored"));
    QUORLANE_TRY(fresh, random_bytes(kKeyBytes));
    auto stored = secret_service_store(base64_encode(*fresh));
    if (!stored) return std::unexpected("Secret Service: " + stored.error());
    return *fresh;
  }

  const auto& file = options_.key_file;
  if (file.empty()) return std::unexpected(std::string("no key file is configured"));
  // A key file is one line of base64; anything far longer is no key file.
  constexpr std::uint64_t kKeyFileLimit = 64 * kKiB;
  auto text = read_whole_file(file, kKeyFileLimit);
  if (text) {
    auto key = decode_key(*text);
    if (!key) return std::unexpected(fmt::format("the key file {} holds no key", file.string()));
    return *key;
  }
  if (text.error() != ENOENT || !create)
    return std::unexpected(fmt::format("the key file {} cannot be read", file.string()));
  if (!make_private_folder(file.parent_path())) {
    return std::unexpected(fmt::format("the folder of {} cannot be made", file.string()));
  }
  QUORLANE_TRY(fresh, random_bytes(kKeyBytes));
  remove_stale_temporaries(file);
  QUORLANE_TRY(written, write_file_atomically(file, base64_encode(*fresh) + "\n", 0600));
  return *fresh;
}

Result<std::string> LinuxDataProtection::protect(std::string_view plain) {
  std::lock_guard hold(mutex_);
  bool secret_service = options_.use_secret_service;
  auto chosen = key(secret_service ? Home::secret_service : Home::file, true);
  if (!chosen && secret_service) {
    // A session bus without a usable keyring: the key file instead.
    secret_service = false;
    chosen = key(Home::file, true);
  }
  if (!chosen) return std::unexpected("the password cannot be protected: " + chosen.error());
  const std::string header = fmt::format("{}{}:", kPrefix, home_tag(secret_service));
  auto sealed = seal_aes_gcm(*chosen, plain, header);
  if (!sealed) return std::unexpected("the password cannot be protected: " + sealed.error());
  return header + base64_encode(*sealed);
}

std::optional<std::string> LinuxDataProtection::unprotect(std::string_view sealed) {
  if (!sealed.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = sealed.substr(kPrefix.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view tag = rest.substr(0, colon);
  if (tag != "ss" && tag != "file") return std::nullopt;
  auto bytes = base64_decode(rest.substr(colon + 1));
  if (!bytes) return std::nullopt;
  std::lock_guard hold(mutex_);
  auto found = key(tag == "ss" ? Home::secret_service : Home::file, false);
  if (!found) return std::nullopt;
  return open_aes_gcm(*found, *bytes, sealed.substr(0, kPrefix.size() + colon + 1));
}

DataProtectionOptions default_data_protection_options(const std::string& identifier) {
  DataProtectionOptions options;
  if (auto config = user_config_dir()) options.key_file = *config / identifier / "data-protection.key";
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  options.use_secret_service = bus != nullptr && *bus != '\0';
  return options;
}

}  // namespace quorlane::platform::linux_backend
