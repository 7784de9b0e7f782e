#include "platform/linux/linux_data_protection.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <cstdlib>
#include <variant>

#include "platform/bounded_call.hpp"
#include "platform/crypto.hpp"
#include "platform/linux/late_library.hpp"
#include "platform/linux/session_bus.hpp"
#include "platform/result.hpp"
#include "platform/user_dirs.hpp"
#include "platform/wait_check.hpp"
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

// A Secret Service call that did not answer within its bound.
struct Unanswered {};

// libsecret's synchronous calls wait as long as the service (or the user
// at its prompt) takes; each runs on a thread of its own, awaited at most
// `bound`, and callers that come while one is in flight share it.
using Lookup = std::variant<std::optional<std::string>, std::string, Unanswered>;  // key, failure, no answer

Lookup secret_service_lookup(SharedCall<Lookup>& lookups, std::chrono::milliseconds bound) {
  const auto& api = secret_calls();
  if (!api) return api.error();
  about_to_wait("the Secret Service");
  auto found = lookups.within(bound, [api = *api]() -> Lookup {
    GError* error = nullptr;
    gchar* text = api.lookup_sync(key_schema(), nullptr, &error, "purpose", kPurpose, nullptr);
    if (error != nullptr) return take_error(error);
    if (text == nullptr) return std::optional<std::string>();
    std::string copy(text);
    api.password_free(text);
    return std::optional<std::string>(std::move(copy));
  });
  if (!found) return Unanswered{};
  return std::move(*found);
}

// A new key, stored in the keyring: the key, why not (as the caller says
// it), or no answer. A caller that comes while a key is being stored takes
// that key once it is stored, so that the keyring never ends up holding
// another key than the one a caller sealed with.
struct NotMade {
  std::string text;
};
using Made = std::variant<std::string, NotMade, Unanswered>;

Made secret_service_make_key(SharedCall<Made>& stores, std::chrono::milliseconds bound) {
  const auto& api = secret_calls();
  if (!api) return NotMade{"Secret Service: " + api.error()};
  about_to_wait("the Secret Service");
  auto made = stores.within(bound, [api = *api]() -> Made {
    auto fresh = random_bytes(kKeyBytes);
    if (!fresh) return NotMade{fresh.error()};
    GError* error = nullptr;
    const gboolean done =
        api.store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Quorlane data protection key",
                       base64_encode(*fresh).c_str(), nullptr, &error, "purpose", kPurpose, nullptr);
    if (error != nullptr || done == FALSE) return NotMade{"Secret Service: " + take_error(error)};
    return std::move(*fresh);
  });
  if (!made) return Unanswered{};
  return std::move(*made);
}

std::optional<std::string> decode_key(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  auto key = base64_decode(text);
  if (!key || key->size() != kKeyBytes) return std::nullopt;
  return key;
}

std::string_view home_tag(bool secret_service) { return secret_service ? "ss" : "file"; }

}  // namespace

// The Secret Service's calls in flight, shared by this protection's callers.
struct LinuxDataProtection::KeyringCalls {
  SharedCall<Lookup> lookups{"quorlane-secret"};
  SharedCall<Made> stores{"quorlane-secret"};
};

LinuxDataProtection::LinuxDataProtection(DataProtectionOptions options)
    : options_(std::move(options)), calls_(std::make_shared<KeyringCalls>()) {}

Result<std::string, LinuxDataProtection::KeyError> LinuxDataProtection::key(Home home, bool create) {
  const auto failed = [](std::string text) { return std::unexpected(KeyError{false, std::move(text)}); };
  if (home == Home::secret_service) {
    const auto unanswered = [&] {
      return std::unexpected(KeyError{true, keyring_unanswered_text(options_.keyring_bound)});
    };
    if (!options_.use_secret_service) return failed("the session has no Secret Service");
    Lookup found = secret_service_lookup(calls_->lookups, options_.keyring_bound);
    if (std::holds_alternative<Unanswered>(found)) return unanswered();
    if (auto* failure = std::get_if<std::string>(&found)) return failed("Secret Service: " + *failure);
    if (const auto& text = std::get<std::optional<std::string>>(found)) {
      auto key = decode_key(*text);
      if (!key) return failed("Secret Service: the stored key is not a key");
      return *key;
    }
    if (!create) return failed("Secret Service: no key is stored");
    Made made = secret_service_make_key(calls_->stores, options_.keyring_bound);
    if (std::holds_alternative<Unanswered>(made)) return unanswered();
    if (auto* failure = std::get_if<NotMade>(&made)) return failed(std::move(failure->text));
    return std::get<std::string>(std::move(made));
  }

  const auto& file = options_.key_file;
  if (file.empty()) return failed("no key file is configured");
  // A key file is one line of base64; anything far longer is no key file.
  constexpr std::uint64_t kKeyFileLimit = 64 * kKiB;
  auto text = read_whole_file(file, kKeyFileLimit);
  if (text) {
    auto key = decode_key(*text);
    if (!key) return failed(fmt::format("the key file {} holds no key", file.string()));
    return *key;
  }
  if (text.error() != ENOENT || !create)
    return failed(fmt::format("the key file {} cannot be read", file.string()));
  if (!make_private_folder(file.parent_path())) {
    return failed(fmt::format("the folder of {} cannot be made", file.string()));
  }
  auto fresh = random_bytes(kKeyBytes);
  if (!fresh) return failed(fresh.error());
  remove_stale_temporaries(file);
  if (auto written = write_file_atomically(file, base64_encode(*fresh) + "\n", 0600); !written)
    return failed(written.error());
  return *fresh;
}

Result<std::string> LinuxDataProtection::protect(std::string_view plain) {
  bool secret_service = options_.use_secret_service;
  const Home home = secret_service ? Home::secret_service : Home::file;
  // The key there is read without the lock; only making one is done under
  // it, so that two calls never make two keys (and a keyring's prompt for
  // it is answered once).
  auto chosen = key(home, false);
  std::unique_lock hold(mutex_, std::defer_lock);
  if (!chosen && !chosen.error().unanswered) {
    hold.lock();
    chosen = key(home, true);
  }
  if (!chosen && secret_service && !chosen.error().unanswered) {
    // A session bus without a usable keyring: the key file instead. A
    // keyring that is there but does not answer (or whose prompt is still
    // open) is no reason to put the key elsewhere: the call fails.
    secret_service = false;
    if (!hold.owns_lock()) hold.lock();
    chosen = key(Home::file, true);
  }
  if (!chosen) return std::unexpected("the password cannot be protected: " + chosen.error().text);
  const std::string header = fmt::format("{}{}:", kPrefix, home_tag(secret_service));
  auto sealed = seal_aes_gcm(*chosen, plain, header);
  if (!sealed) return std::unexpected("the password cannot be protected: " + sealed.error());
  return header + base64_encode(*sealed);
}

Result<std::optional<std::string>> LinuxDataProtection::unprotect(std::string_view sealed) {
  if (!sealed.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = sealed.substr(kPrefix.size());
  const auto colon = rest.find(':');
  const std::string_view tag = rest.substr(0, colon);
  if (colon == std::string_view::npos || (tag != "ss" && tag != "file"))
    return std::unexpected(std::string("it is sealed in a form this version does not know"));
  const bool keyring = tag == "ss";
  const std::string_view home = keyring ? "the keyring (Secret Service)" : "the key file";
  auto bytes = base64_decode(rest.substr(colon + 1));
  if (!bytes) return std::unexpected(fmt::format("it was sealed with {} and is damaged", home));
  auto found = key(keyring ? Home::secret_service : Home::file, false);
  if (!found) {
    // A keyring that does not answer says so; one that is not there is
    // named as the home that is missing.
    if (found.error().unanswered) return std::unexpected(std::move(found.error().text));
    return std::unexpected(fmt::format("{} that sealed it is not available: {}", home, found.error().text));
  }
  auto plain = open_aes_gcm(*found, *bytes, sealed.substr(0, kPrefix.size() + colon + 1));
  if (!plain) return std::unexpected(fmt::format("it does not open with the key of {}", home));
  return plain;
}

DataProtectionOptions default_data_protection_options(const std::string& identifier) {
  DataProtectionOptions options;
  if (auto config = user_config_dir()) options.key_file = *config / identifier / "data-protection.key";
  options.use_secret_service = session_bus_address().has_value();
  return options;
}

}  // namespace quorlane::platform::linux_backend
