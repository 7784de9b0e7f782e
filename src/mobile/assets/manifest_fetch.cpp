/*
 * Downloads the runtime manifest and its signature, and parses the manifest only after the
 * signature over the received bytes has been verified. The update check builds on that: it stamps
 * the held install record, then compares the published version with the installed one. A cycle
 * wraps the check in a host lookup, a busy test and a notice, and a scheduler step that arms its
 * own successor keeps the cycles coming.
 */
#include "mobile/assets/manifest_fetch.hpp"

#include <fmt/format.h>

#include "platform/minisign.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"

namespace quorlane::mobile::assets {

namespace {

constexpr std::uint64_t kManifestLimit = 16 * 1024 * 1024;
constexpr std::uint64_t kSignatureLimit = 64 * 1024;

// The URL without its query and fragment, for messages.
std::string shown_url(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  // The result is a view into `text`, which must outlive it. For " ab\n" the first kept index is 1
  // and the last 2, giving 2 - 1 + 1 = 2 characters; blank text gives an empty view.
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The verifier's reasons begin with "signature: ", which the step names already.
std::string signature_failure(std::string_view reason) {
  // 11 is the length of "signature: "; without this the message would name the step twice.
  if (reason.starts_with("signature: ")) reason.remove_prefix(11);
  return fmt::format("manifest signature: {}", reason);
}

// Callers look at `status` first and at `done` after it, since an answer can arrive and its body
// still fail.
struct Fetched {
  int status = 0;  // 0: no answer at all
  std::string body;
  Status done;
};

// One GET; the body is not read when `keep` says so of the status.
Fetched fetch(platform::HttpClient& client, const std::string& url, std::uint64_t limit,
              const std::function<bool(int)>& keep) {
  Fetched out;
  platform::HttpRequest request = asset_request(url);
  request.any_status = true;
  request.max_bytes = limit;
  platform::HttpBody body;
  body.on_status = [&](int status) {
    // Recorded before `keep` is asked, so the caller can report the status of an answer whose body
    // it refused.
    out.status = status;
    return keep(status);
  };
  body.on_chunk = [&](std::string_view chunk) {
    out.body.append(chunk);
    return true;
  };
  out.done = client.get(request, body);
  return out;
}

Status verify_signature(const MobileAssetManager& manager, std::string_view manifest,
                        std::string_view signature_text) {
  // A missing key is a failure, not a reason to skip the check.
  if (manager.manifest_public_key.empty()) {
    return std::unexpected(std::string("manifest signature: no manifest public key is configured"));
  }
  auto key_file = platform::decode_base64(manager.manifest_public_key);
  if (!key_file) return std::unexpected(signature_failure("the manifest public key: " + key_file.error()));
  auto key = platform::parse_minisign_public_key(*key_file);
  if (!key) return std::unexpected(signature_failure("the manifest " + key.error()));
  auto signature = platform::parse_minisign_signature(signature_text);
  if (!signature) return std::unexpected(signature_failure(signature.error()));
  if (auto verified = platform::verify_minisign(*key, *signature, manifest); !verified) {
    return std::unexpected(signature_failure(verified.error()));
  }
  return {};
}

}  // namespace

Result<FetchedManifest> fetch_runtime_manifest(const AssetServices& services, MobileAssetManager& manager) {
  QUORLANE_TRY(client, asset_http_client(services));

  const std::string& url = manager.manifest_url;
  // `keep` is the exact opposite of the error test below; change them together, or an error body
  // is read or a wanted one refused.
  Fetched manifest =
      fetch(**client, url, kManifestLimit, [](int status) { return status < 400 || status > 599; });
  // Reading the error unchecked relies on a request without any status having failed.
  if (manifest.status == 0) return std::unexpected(fmt::format("manifest fetch: {}", manifest.done.error()));
  if (manifest.status >= 400 && manifest.status <= 599) {
    return std::unexpected(fmt::format("manifest http: HTTP {} for {}",
                                       platform::http_status_text(manifest.status), shown_url(url)));
  }
  if (!manifest.done) return std::unexpected(fmt::format("manifest read: {}", manifest.done.error()));

  const std::string signature_url = url + ".sig";
  // Stricter than for the manifest: only a 2xx answer can be a signature.
  Fetched signature = fetch(**client, signature_url, kSignatureLimit,
                            [](int status) { return status >= 200 && status <= 299; });
  if (signature.status == 0) return std::unexpected(signature_failure(signature.done.error()));
  if (signature.status < 200 || signature.status > 299) {
    return std::unexpected(signature_failure(fmt::format(
        "HTTP {} for {}", platform::http_status_text(signature.status), shown_url(signature_url))));
  }
  if (!signature.done) return std::unexpected(signature_failure(signature.done.error()));
  // Only the signature text is cleaned up and trimmed. The manifest goes to the verifier exactly
  // as received, because the signature covers those bytes.
  const std::string signature_text = platform::utf8_lossy(signature.body);
  if (auto verified = verify_signature(manager, manifest.body, trimmed(signature_text)); !verified) {
    return std::unexpected(verified.error());
  }

  auto parsed = deserialize_runtime_manifest(manifest.body);
  if (!parsed) return std::unexpected(fmt::format("manifest parse: {}", parsed.error()));
  return FetchedManifest{std::move(*parsed), true};
}

Result<std::optional<std::string>> check_runtime_update(const AssetServices& services,
                                                        MobileAssetManager& manager) {
  QUORLANE_TRY(fetched, fetch_runtime_manifest(services, manager));
  {
    // The scope ends the lock before the installed record is read again below. The stamp is made
    // whether or not the version turns out to be new.
    auto held = manager.installed_manifest.lock();
    if (!held.poisoned() && held->has_value()) {
      (*held)->last_update_check_at = wall_millis(services);
      (void)save_installed_manifest(manager.installed_path, **held);
    }
  }
  const auto installed = read_installed_manifest(manager);
  // With no installed record, the published version counts as an update.
  if (installed && installed->runtime_version == fetched->manifest.runtimeVersion) return std::nullopt;
  return std::move(fetched->manifest.runtimeVersion);
}

void update_check_cycle(const UpdateCheckHooks& hooks) {
  const std::shared_ptr<MobileAssetManager> manager = hooks.find_manager ? hooks.find_manager() : nullptr;
  if (!manager) return;
  {
    // `busy` is only sampled: its lock is released before the fetch, so an install may begin while
    // the check runs.
    auto busy = manager->busy.lock();
    if (!busy.poisoned() && *busy) return;
  }
  // `services` must be set, unlike the other two hooks. The check runs even without `notice`, as
  // it still stamps the record.
  const auto outcome = check_runtime_update(hooks.services(), *manager);
  if (!hooks.notice) return;
  if (!outcome) {
    hooks.notice("runtime.error", "warn", "update-check-failed:" + outcome.error());
  } else if (*outcome) {
    hooks.notice("runtime.updated", "info", "update-available:" + **outcome);
  }
}

namespace {

// The step holds both shared pointers by value, so scheduler and hooks live as long as a step is
// pending. `after` must not run the step inside its own call, or the re-arming would recurse
// without end.
void arm_update_check(const std::shared_ptr<UpdateCheckScheduler>& scheduler,
                      const std::shared_ptr<const UpdateCheckHooks>& hooks, std::chrono::seconds delay) {
  scheduler->after(delay, [scheduler, hooks] {
    try {
      update_check_cycle(*hooks);
    } catch (...) {
      // A failed cycle is one missed check; the next comes a day later.
    }
    // Armed only after the cycle has ended, so cycles do not overlap: one that starts at 300 s and
    // takes 20 s puts the next at 86,720 s.
    arm_update_check(scheduler, hooks, kUpdateCheckInterval);
  });
}

}  // namespace

void run_update_check_task(std::shared_ptr<UpdateCheckScheduler> scheduler, UpdateCheckHooks hooks) {
  arm_update_check(scheduler, std::make_shared<const UpdateCheckHooks>(std::move(hooks)), kFirstUpdateCheck);
}

}  // namespace quorlane::mobile::assets
