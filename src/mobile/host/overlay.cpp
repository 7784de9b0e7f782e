/*
 * Makes the emulator's qcow2 disk and keeps it on the bytes it was made on. The disk's own header
 * tells which file it stands on, and base.img is a hard link that keeps those bytes alive when the
 * image's name is given to a new file. A start calls prepare_overlay; an asset run is bracketed by
 * keep_overlay_base, whose result goes to settle_overlay_base afterwards. Whether two paths are
 * the same file is decided by device and inode, not by name.
 */
#include "mobile/host/overlay.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <span>
#include <system_error>

#include "mobile/assets/asset_manager.hpp"
#include "mobile/host/runtime_state.hpp"
#include "platform/fd.hpp"
#include "platform/utf8.hpp"

namespace quorlane::mobile {

namespace fs = std::filesystem;

namespace {

// qcow2 keeps a backing file's name in its header: the offset (8 bytes,
// big-endian) at byte 8, its length (4 bytes) at byte 16; at most 1023.
constexpr std::array<std::uint8_t, 4> kQcow2Magic = {'Q', 'F', 'I', 0xfb};
constexpr std::uint32_t kMaxBackingName = 1023;

// Each byte shifts the earlier ones up by eight bits: 00 00 01 18 gives 1, then 1 * 256 + 24 =
// 280. More than eight bytes would push the first ones out.
std::uint64_t big_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (const std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

// pread may return fewer bytes than asked, so it is repeated until the span is full. An error or
// the end of the file before that fails the whole read, and the contents of the span are then not
// to be used.
bool read_exactly(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t have = 0;
  while (have < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + have, out.size() - have, static_cast<off_t>(offset + have));
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// Hard links of one file share both numbers, while a file written anew under the same name gets
// its own inode as long as the old one is still linked. Symbolic links are followed.
std::optional<FileId> file_id(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

// `base` becomes a hard link of `file` (links followed); false when none
// can be made there.
bool link_base(const fs::path& file, const fs::path& base) {
  // linkat does not replace an existing name, so the link is made under a side name and renamed
  // over the base. The base is thus the old file or the new one at every moment, and a leftover
  // side name is cleared first.
  const fs::path fresh = base.parent_path() / (base.filename().native() + ".new");
  (void)::unlink(fresh.c_str());
  // Fails when the two paths lie on different file systems; an existing base is then untouched.
  if (::linkat(AT_FDCWD, file.c_str(), AT_FDCWD, fresh.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
  if (::rename(fresh.c_str(), base.c_str()) != 0) {
    (void)::unlink(fresh.c_str());
    return false;
  }
  return true;
}

std::optional<fs::path> image_tool(const fs::path& qemu) {
  const fs::path folder = qemu.parent_path();
  // A bare program name has no folder to look in, so there is no tool for it.
  if (folder.empty()) return std::nullopt;
  std::error_code error;
  fs::path tool = folder / "qemu-img";
  if (!fs::exists(tool, error)) return std::nullopt;
  return tool;
}

// The child's result is dropped, so callers cannot tell from here whether the tool did its work;
// the time limit bounds a tool that hangs.
void run_image_tool(MobileHost& host, const fs::path& tool, std::vector<std::string> args) {
  platform::ChildSpec spec;
  spec.program = tool.native();
  spec.args = std::move(args);
  spec.time_limit = host.services.timings.image_tool_limit;
  (void)host.services.children->run(spec);
}

// The installed system image and its digest, when installed.json has one.
struct InstalledImage {
  fs::path file;
  std::string sha256;
};

// Needs both the manifest entry, for the digest, and a resolved file; if either is absent there is
// none.
std::optional<InstalledImage> installed_image(const MobileHost& host) {
  if (!host.asset_manager) return std::nullopt;
  const auto record = assets::read_installed_manifest(*host.asset_manager);
  if (!record) return std::nullopt;
  const auto file = assets::installed_component_paths(*host.asset_manager).system_image_path;
  if (!file) return std::nullopt;
  std::optional<InstalledImage> found;
  for (const auto& asset : record->assets) {
    if (asset.id == "system-image") found = InstalledImage{*file, asset.sha256};
  }
  return found;
}

// Hex digests may differ in letter case, so "AB12" equals "ab12". Only ASCII letters are folded,
// independent of the locale.
bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> qcow2_backing_file(const fs::path& image) {
  const platform::Fd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  // Twenty bytes reach just past the length field (16 + 4); a shorter file is taken as no qcow2
  // image.
  std::array<std::uint8_t, 20> header{};
  if (!read_exactly(fd.get(), 0, header)) return std::nullopt;
  if (!std::equal(kQcow2Magic.begin(), kQcow2Magic.end(), header.begin())) return std::nullopt;
  const std::uint64_t offset = big_endian(std::span(header).subspan(8, 8));
  const auto length = static_cast<std::uint32_t>(big_endian(std::span(header).subspan(16, 4)));
  // An offset of zero means the image has no backing file. The length is checked before the string
  // is sized by it, so a damaged header cannot ask for a huge buffer.
  if (offset == 0 || length == 0 || length > kMaxBackingName) return std::nullopt;
  std::string name(length, '\0');
  if (!read_exactly(fd.get(), offset, std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size())))
    return std::nullopt;
  // A relative name is relative to the image's folder.
  if (fs::path(name).is_relative()) return image.parent_path() / name;
  return fs::path(name);
}

void prepare_overlay(MobileHost& host, const fs::path& qemu, const fs::path& image) {
  const MobileRuntimePaths& paths = host.paths;
  const auto tool = image_tool(qemu);
  std::error_code error;
  if (fs::exists(paths.overlay_path, error)) {
    const auto backing = qcow2_backing_file(paths.overlay_path);
    // A disk is left as it is when it names no backing file, already stands on base.img, or there
    // is no tool to change it.
    if (!backing || *backing == paths.overlay_base || !tool) return;
    // The link is made of the file the disk names, not of the current image, because the overlay's
    // blocks only fit the bytes they were written over.
    if (!fs::exists(paths.overlay_base, error) && !link_base(*backing, paths.overlay_base)) return;
    // With -u the tool only rewrites the name in the header and copies or compares no data, so
    // base.img must hold the same bytes as the file named before.
    run_image_tool(host, *tool,
                   {"rebase", "-u", "-f", "qcow2", "-b", paths.overlay_base.native(), "-F", "raw",
                    paths.overlay_path.native()});
    return;
  }
  if (!tool) return;
  const bool linked = link_base(image, paths.overlay_base);
  // A base.img left from an earlier disk would otherwise pass for the base of this one, which is
  // made over the image itself.
  if (!linked) (void)::unlink(paths.overlay_base.c_str());
  run_image_tool(host, *tool,
                 {"create", "-f", "qcow2", "-b", linked ? paths.overlay_base.native() : image.native(), "-F",
                  "raw", paths.overlay_path.native()});
  // The tool makes the disk as files usually are; it is its user's only.
  (void)::chmod(paths.overlay_path.c_str(), 0600);
}

OverlayBase keep_overlay_base(MobileHost& host) {
  const MobileRuntimePaths& paths = host.paths;
  OverlayBase kept;
  const auto backing = qcow2_backing_file(paths.overlay_path);
  if (!backing) return kept;
  std::error_code error;
  // The extra link keeps the old bytes alive even if the asset run removes or replaces the name
  // the disk refers to.
  if (*backing != paths.overlay_base && !fs::exists(paths.overlay_base, error)) {
    (void)link_base(*backing, paths.overlay_base);
  }
  const auto base = file_id(paths.overlay_base);
  const auto image = installed_image(host);
  // The digest is kept only if base.img is the very file now installed; otherwise it stays empty
  // and settle_overlay_base will not move the base.
  if (base && image && file_id(image->file) == base) kept.image_sha256 = image->sha256;
  return kept;
}

void settle_overlay_base(MobileHost& host, const OverlayBase& before) {
  const MobileRuntimePaths& paths = host.paths;
  const auto base = file_id(paths.overlay_base);
  // A disk made directly over the image has no base.img, and then there is nothing to settle.
  if (!base || !qcow2_backing_file(paths.overlay_path)) return;
  const auto image = resolve_system_image_path(host);
  if (!image || file_id(*image) == base) return;
  const auto installed = installed_image(host);
  // The base moves only when the digest was known before the run, the image in use is the
  // installed one, and both digests agree. link_base stands last, so nothing is touched unless the
  // rest holds; if it fails, the old base stays and the log line follows.
  if (before.image_sha256 && installed && installed->file == *image &&
      same_digest(*before.image_sha256, installed->sha256) && link_base(*image, paths.overlay_base)) {
    return;
  }
  push_runtime_log(host, "the emulator's disk stays on the system image it was made on until a reset (" +
                             platform::echo_text(platform::utf8_lossy(paths.overlay_base.native())) + ")");
}

}  // namespace quorlane::mobile
