#pragma once
// The emulator's disk: a qcow2 overlay whose backing file is a hard link
// of the system image kept in the instance folder (base.img). An update
// or repair that replaces the image file leaves that link's bytes as they
// were, so the disk never ends up over a base it was not made on: it stays
// on the image it was made on until the instance is removed (a reset or a
// removal), and the next disk is made on the image of that time. Where no
// link can be made (the image on another file system), the disk is made
// over the image itself.

#include <filesystem>
#include <optional>
#include <string>

#include "mobile/host/mobile_host.hpp"

namespace quorlane::mobile {

// The backing file named in a qcow2 image's header; none for another file
// or an image without one.
[[nodiscard]] std::optional<std::filesystem::path> qcow2_backing_file(const std::filesystem::path& image);

// Before a start boots the disk (no QEMU uses it then). A missing disk is
// made over a fresh link of `image` with the image tool ("qemu-img" beside
// `qemu`). A disk over another file than base.img, as earlier versions
// made it, is pointed at base.img (the link made of that file when there
// is none yet). The tool's failures show later: no device on a missing disk.
void prepare_overlay(MobileHost& host, const std::filesystem::path& qemu, const std::filesystem::path& image);

// What a run of the asset pipeline must know to settle the disk's base.
struct OverlayBase {
  // The digest of the installed system image that base.img is a link of.
  std::optional<std::string> image_sha256;
};

// Before a run of the asset pipeline: the bytes an existing disk was made
// on are kept as base.img (for a disk of an earlier version, a link of the
// file it names), whatever the run replaces.
[[nodiscard]] OverlayBase keep_overlay_base(MobileHost& host);

// After a successful run: when the system image keeps its digest but is a
// new file (a repair fetched it again), base.img becomes a link of it;
// when the image changed, the disk stays on base.img and the log says so.
void settle_overlay_base(MobileHost& host, const OverlayBase& before);

}  // namespace quorlane::mobile
