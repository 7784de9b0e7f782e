// WineFileSystem's reading: regular files only (a FIFO, a device or a
// socket in a file's place is refused as missing and logged once per view),
// whole or at offsets.
#include "platform/winside/wine_files.hpp"

#include <memory>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/winside/wine_files_internal.hpp"

namespace quorlane::platform::winside {

namespace {

class HostFile final : public RandomAccessFile {
 public:
  explicit HostFile(ReadableFile file) : file_(std::move(file)) {}

  [[nodiscard]] std::uint64_t size() const override { return file_.size(); }

  [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset,
                                            std::span<std::uint8_t> buffer) const override {
    const auto got = file_.read_at(offset, buffer);
    if (!got) return std::unexpected(os_error_text(got.error()));
    return *got;
  }

 private:
  ReadableFile file_;
};

// Refused files of the Windows side outside a build.
RefusedFiles& side_refused_files() {
  static RefusedFiles files;
  return files;
}

}  // namespace

RefusedFiles& WineFileSystem::refused() const { return build_ ? build_->refused : side_refused_files(); }

Result<ReadableFile> WineFileSystem::open_regular(std::string_view path) const {
  // A file this build's listing showed as a regular file is opened at once
  // on the path as written (tried first); any other path is looked at first.
  bool listed = false;
  if (build_) {
    const std::lock_guard hold(build_->lock);
    listed = build_->listed_files.contains(path);
  }
  return on_host(path, [this, path, &listed](const std::string& host) -> Result<ReadableFile> {
    auto file = std::exchange(listed, false) ? open_listed_file(host.c_str(), refused(), path)
                                             : open_readable_file(host.c_str(), refused(), path);
    if (!file) return std::unexpected(os_error_text(file.error()));
    return std::move(*file);
  });
}

Result<std::unique_ptr<RandomAccessFile>> WineFileSystem::open_file(std::string_view path) const {
  QUORLANE_TRY(opened, open_regular(path));
  return std::make_unique<HostFile>(std::move(*opened));
}

Result<std::string> WineFileSystem::read_file(std::string_view path, std::uint64_t limit) const {
  QUORLANE_TRY(opened, open_regular(path));
  auto content = opened->read_all(limit);
  if (!content) return std::unexpected(os_error_text(content.error()));
  return std::move(*content);
}

}  // namespace quorlane::platform::winside
