/*
 * Finds, fetches and installs a newer build of the running program. `make` decodes the key and the
 * current version up front, so the later steps work with parsed values. `check` turns the first
 * manifest it can fetch into a FoundUpdate, `download` fills that object's bytes in memory, and
 * `install` verifies them and writes them over the program. The calls must come in that order, and
 * the FoundUpdate carries the state between them, its mutex guarding the downloaded bytes.
 */
#include "framework/plugins/updater.hpp"

#include <fmt/format.h>

#include "context/url_pattern.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"
#include "platform/whole_file.hpp"
#include "wire/record.hpp"

namespace quorlane::framework::plugins {

auto wire_record(wire::Tag<PlatformEntry>) {
  return wire::record<PlatformEntry>("PlatformEntry", wire::required("url", &PlatformEntry::url),
                                     wire::required("signature", &PlatformEntry::signature));
}
auto wire_record(wire::Tag<UpdateManifest>) {
  return wire::record<UpdateManifest>("UpdateManifest", wire::required("version", &UpdateManifest::version),
                                      wire::optional("notes", &UpdateManifest::notes),
                                      wire::optional("pub_date", &UpdateManifest::pub_date),
                                      wire::required("platforms", &UpdateManifest::platforms));
}

namespace {

using wire::Json;

constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;
// Applies to each endpoint's request separately, so three endpoints that time out can take about
// 90 seconds together.
constexpr std::chrono::milliseconds kDefaultCheckTimeout{30000};

}  // namespace

// Chosen at compile time and used as the default `target` in the settings. It must match a key of
// the manifest exactly, or `check` reports that the version has no entry.
std::string_view update_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

Json FoundUpdate::describe(ResourceId rid) const {
  Json out = Json::object();
  out["rid"] = rid;
  out["currentVersion"] = current_version;
  out["version"] = version;
  // A missing date or body is written as null, so the page finds the same six members every time.
  out["date"] = date ? Json(*date) : Json(nullptr);
  out["body"] = body ? Json(*body) : Json(nullptr);
  out["rawJson"] = raw;
  return out;
}

// The client is kept by pointer and must outlive the updater. The settings are moved only in the
// last line, after the key and version have been parsed from them.
Result<Updater> Updater::make(UpdaterSettings settings, platform::HttpClient& http) {
  auto file = decode_base64(settings.pubkey);
  if (!file) return std::unexpected("the updater's public key: " + file.error());
  auto key = parse_minisign_public_key(*file);
  if (!key) return std::unexpected("the updater's " + key.error());
  auto current = parse_semver(settings.current_version);
  if (!current) return std::unexpected("the program's version: " + current.error());
  // With no endpoint, `check` would skip its loop and fail with an empty list of reasons.
  if (settings.endpoints.empty()) return std::unexpected(std::string("the updater has no endpoint"));
  return Updater(std::move(settings), http, *key, std::move(*current));
}

// Has three outcomes: an error, an empty optional when nothing newer is offered, or the update.
Result<std::optional<std::shared_ptr<FoundUpdate>>> Updater::check(
    std::optional<std::chrono::milliseconds> timeout) {
  std::string failures;
  std::optional<std::string> text;
  // Endpoints are tried in order and the first that answers is final: if its text turns out not to
  // be a valid manifest, the check fails without asking the next one. Fetch errors are joined with
  // "; " and reported only when every endpoint failed.
  for (const std::string& endpoint : settings_.endpoints) {
    platform::HttpRequest request;
    request.url = endpoint;
    request.timeout = timeout.value_or(kDefaultCheckTimeout);
    request.max_bytes = kMaxManifestBytes;
    request.headers = {{"Accept", "application/json"}};
    auto fetched = http_->get_text(request);
    if (fetched) {
      text = std::move(*fetched);
      break;
    }
    failures += (failures.empty() ? "" : "; ") + fetched.error();
  }
  if (!text) return std::unexpected("manifest fetch: " + failures);

  auto raw = wire::parse_json(*text);
  if (!raw) return std::unexpected("manifest: " + raw.error());
  auto manifest = wire::read_value<UpdateManifest>(*raw);
  if (!manifest) return std::unexpected("manifest: " + manifest.error());
  auto offered = parse_semver(manifest->version);
  if (!offered) return std::unexpected("manifest: " + offered.error());
  // Equal versions offer nothing: with 2.0.8 running, 2.0.8 gives none and 2.0.9 goes on. This
  // stands before the platform lookup, so a manifest that offers nothing newer is no error even
  // without an entry for this target.
  if (!(*offered > current_)) return std::optional<std::shared_ptr<FoundUpdate>>();

  const auto entry = manifest->platforms.find(settings_.target);
  if (entry == manifest->platforms.end()) {
    return std::unexpected(fmt::format("manifest: version {} has no entry for {}",
                                       platform::echo_text(manifest->version), settings_.target));
  }
  auto url = context::parse_url(entry->second.url);
  if (!url || url->scheme != "https") {
    return std::unexpected(
        fmt::format("manifest: the file of {} is not offered over https", settings_.target));
  }
  auto found = std::make_shared<FoundUpdate>();
  found->current_version = settings_.current_version;
  found->version = manifest->version;
  found->date = manifest->pub_date;
  found->body = manifest->notes;
  found->entry = entry->second;
  // The address is stored as the parser wrote it out, so the download requests the same URL whose
  // scheme was checked.
  found->entry.url = url->href();
  found->raw = std::move(*raw);
  return std::optional<std::shared_ptr<FoundUpdate>>(std::move(found));
}

// Collects the file in a local string, so a failed transfer leaves an earlier download in place.
// Progress counts the bytes since the last report: 700 KiB arriving in 100 KiB chunks is reported
// as 300, 300 and, after the transfer, 100.
Status Updater::download(FoundUpdate& update, const DownloadProgress& progress) {
  std::string bytes;
  std::uint64_t unreported = 0;
  platform::HttpRequest request;
  request.url = update.entry.url;
  request.max_bytes = settings_.max_download_bytes;
  platform::HttpBody body;
  body.on_start = [&](std::optional<std::uint64_t> length) {
    if (length) bytes.reserve(static_cast<std::size_t>(*length));
    if (progress.started) progress.started(length);
  };
  body.on_chunk = [&](std::string_view chunk) {
    bytes.append(chunk);
    unreported += chunk.size();
    if (unreported >= kProgressStep) {
      if (progress.progress) progress.progress(unreported);
      unreported = 0;
    }
    return true;
  };
  if (auto done = http_->get(request, body); !done) return std::unexpected("download: " + done.error());
  if (unreported > 0 && progress.progress) progress.progress(unreported);
  {
    // The lock covers only the handover of the bytes, not the transfer, so nobody waits on it for
    // the network.
    std::lock_guard hold(update.mutex);
    update.downloaded = std::move(bytes);
  }
  // Called after the lock is released, so the callback can go straight to `install`, which takes
  // the same mutex.
  if (progress.finished) progress.finished();
  return {};
}

Status Updater::install(FoundUpdate& update) {
  // Held to the end, so the bytes that are verified are the very bytes that get written.
  std::lock_guard hold(update.mutex);
  if (!update.downloaded) return std::unexpected(std::string("install: the update has not been downloaded"));
  // Nothing is replaced before the file proves to come from the key's owner.
  auto file = decode_base64(update.entry.signature);
  if (!file) return std::unexpected("install: the signature: " + file.error());
  auto signature = parse_minisign_signature(*file);
  if (!signature) return std::unexpected("install: " + signature.error());
  if (auto verified = verify_minisign(key_, *signature, *update.downloaded); !verified) {
    return std::unexpected("install: " + verified.error());
  }
  if (auto replaced = replace_program(settings_.program, *update.downloaded); !replaced) {
    return std::unexpected("install: " + replaced.error());
  }
  // Reached only after success. A failed install keeps the bytes for another try, while a second
  // install after a good one needs a new download.
  update.downloaded.reset();
  return {};
}

Status replace_program(const std::filesystem::path& target, std::string_view bytes) {
  // A relative path would depend on the working directory and could replace some other file.
  if (target.empty() || !target.is_absolute()) {
    return std::unexpected(fmt::format("the program's own path `{}` is not known", target.string()));
  }
  // Clears leftovers of earlier writes before a new temporary file is made. The mode 0755 below
  // lets everyone run the new file and only its owner write it.
  platform::remove_stale_temporaries(target);
  return platform::write_file_atomically(target, bytes, 0755);
}

}  // namespace quorlane::framework::plugins
