/*
 * Plain value types, each paired with a wire_record overload that ties its JSON keys to its
 * members. ListStore decodes a store file into a vector of such records, lets an edit change it
 * and encodes it again through the same table. A new field therefore needs both a member and an
 * entry in the table, or it is lost at the next rewrite. The types check nothing themselves; a
 * localPath, for one, is tested by media_file when it is used.
 */
#pragma once
// The media library's records, each with its one codec: a saved clip, a
// saved screenshot, the replay settings and the replay-buffer status.
// Answers carry them compact; the store files hold them pretty (a list at
// depth 0, so that every record stands at depth 1).

#include <cstdint>
#include <optional>
#include <string>

#include "wire/record.hpp"

namespace quorlane::media {

struct LocalClip {
  std::string id;
  std::string title;
  std::optional<std::string> gameId;
  std::uint32_t durationSec = 0;
  std::uint32_t fileSizeMb = 0;
  std::int64_t createdAt = 0;
  // Has to be absolute and inside the `clips` folder: lies_inside refuses a relative path, and the
  // clip could then be listed but not opened.
  std::string localPath;
  bool favorite = false;
  std::string uploadStatus;
  std::optional<std::string> remoteUrl;
  std::optional<std::string> thumbnailColor;
  friend bool operator==(const LocalClip&, const LocalClip&) = default;
};

// The tag names the record type, so argument-dependent lookup finds this overload in the record's
// own namespace; it has to stay beside LocalClip. Files already written hold these key strings, so
// renaming a member is harmless to them but changing a string is not.
inline auto wire_record(wire::Tag<LocalClip>) {
  using C = LocalClip;
  return wire::record<C>(
      "LocalClip", wire::required("id", &C::id), wire::required("title", &C::title),
      wire::optional("gameId", &C::gameId), wire::required("durationSec", &C::durationSec),
      wire::required("fileSizeMb", &C::fileSizeMb), wire::required("createdAt", &C::createdAt),
      wire::required("localPath", &C::localPath), wire::required("favorite", &C::favorite),
      wire::required("uploadStatus", &C::uploadStatus), wire::optional("remoteUrl", &C::remoteUrl),
      wire::optional("thumbnailColor", &C::thumbnailColor));
}

// The store templates shared with LocalClip use `id`, `localPath` and `favorite` by name, so these
// three must keep their names and meaning in both types. Sizes differ in unit: fileSizeKb here,
// fileSizeMb there.
struct LocalScreenshot {
  std::string id;
  std::string title;
  std::string kind;
  std::optional<std::string> gameId;
  std::uint32_t widthPx = 0;
  std::uint32_t heightPx = 0;
  std::uint32_t fileSizeKb = 0;
  std::int64_t createdAt = 0;
  std::string localPath;
  bool favorite = false;
  std::optional<std::string> thumbnailColor;
  friend bool operator==(const LocalScreenshot&, const LocalScreenshot&) = default;
};

inline auto wire_record(wire::Tag<LocalScreenshot>) {
  using S = LocalScreenshot;
  return wire::record<S>("LocalScreenshot", wire::required("id", &S::id), wire::required("title", &S::title),
                         wire::required("kind", &S::kind), wire::optional("gameId", &S::gameId),
                         wire::required("widthPx", &S::widthPx), wire::required("heightPx", &S::heightPx),
                         wire::required("fileSizeKb", &S::fileSizeKb),
                         wire::required("createdAt", &S::createdAt),
                         wire::required("localPath", &S::localPath), wire::required("favorite", &S::favorite),
                         wire::optional("thumbnailColor", &S::thumbnailColor));
}

// The OBS connection and clip-library settings, with the password in the
// clear (the settings file holds it sealed, see replay.hpp).
struct ReplaySettings {
  std::string obsHost = "127.0.0.1";
  // Sixteen bits cover the whole TCP port range, 0 to 65535; 4455 is the usual port of
  // obs-websocket 5.
  std::uint16_t obsPort = 4455;
  std::optional<std::string> obsPassword;
  std::uint32_t maxStorageGb = 10;
  std::uint32_t defaultSeconds = 30;
  friend bool operator==(const ReplaySettings&, const ReplaySettings&) = default;
};

// Writes obsPassword as it stands, so text made with this codec shows the password; it has to be
// sealed before it goes into the settings file.
inline auto wire_record(wire::Tag<ReplaySettings>) {
  using R = ReplaySettings;
  return wire::record<R>(
      "ReplaySettings", wire::required("obsHost", &R::obsHost), wire::required("obsPort", &R::obsPort),
      wire::optional("obsPassword", &R::obsPassword), wire::required("maxStorageGb", &R::maxStorageGb),
      wire::required("defaultSeconds", &R::defaultSeconds));
}

// A default-made value is disabled with an empty `status`, a text that the codec requires, so
// whoever builds an answer has to fill it in.
struct ReplayBufferStatus {
  bool enabled = false;
  std::uint32_t bufferSeconds = 0;
  std::string status;
  std::optional<std::string> message;
  friend bool operator==(const ReplayBufferStatus&, const ReplayBufferStatus&) = default;
};

inline auto wire_record(wire::Tag<ReplayBufferStatus>) {
  using B = ReplayBufferStatus;
  return wire::record<B>("ReplayBufferStatus", wire::required("enabled", &B::enabled),
                         wire::required("bufferSeconds", &B::bufferSeconds),
                         wire::required("status", &B::status), wire::optional("message", &B::message));
}

}  // namespace quorlane::media
