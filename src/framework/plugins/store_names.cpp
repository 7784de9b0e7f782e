// The file a store name stands for: plain names below the program's data
// folder, refused when the name is empty, absolute, leaves the folder,
// names a folder or reaches an entry the program keeps itself; and that
// file's folder, reached without following a link.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "framework/plugins/store.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/user_dirs.hpp"
#include "platform/utf8.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::framework::plugins {
namespace {

std::string refused(std::string_view name, std::string_view why) {
  return fmt::format("the store name `{}` {}", platform::echo_text(name), why);
}

std::string forbidden_host_entry(std::string_view name, std::string_view entry) {
  return fmt::format("forbidden path: the store name `{}` reaches `{}`, which the program keeps for itself",
                     platform::echo_text(name), platform::echo_text(entry));
}

std::string forbidden_link(std::string_view name, std::string_view link) {
  return fmt::format(
      "forbidden path: the store name `{}` goes through a link (`{}`), which may lead out of the program's "
      "data folder",
      platform::echo_text(name), platform::echo_text(link));
}

// A name as the program's own names are compared with it: its letters
// folded to lower case, ASCII and the two other characters whose case
// folding is an ASCII letter (U+017F long s, U+212A Kelvin sign), as a file
// system that ignores case would fold them.
std::string folded(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    if (name.compare(at, 2, "\xC5\xBF") == 0) {
      out.push_back('s');
      at += 2;
    } else if (name.compare(at, 3, "\xE2\x84\xAA") == 0) {
      out.push_back('k');
      at += 3;
    } else {
      const char c = name[at++];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}

// The program's entry that a first name stands for: the entry itself, the
// copy of one set aside as damaged ("<entry>.damaged-…") or one of its
// temporary files (".<entry>.tmp-…").
const std::string* host_entry_named(const HostEntries& host, std::string_view first) {
  const std::string key = folded(first);
  for (const std::string& entry : host) {
    const std::string own = folded(entry);
    if (key == own || key.starts_with(own + ".damaged-") || key.starts_with("." + own + ".tmp-")) {
      return &entry;
    }
  }
  return nullptr;
}

// The program's entry that is the very file `first` names in the data
// folder, whatever its spelling (on a file system that ignores case, or
// through another name of the same file).
const std::string* host_entry_same_file(int root, const HostEntries& host, const std::string& first) {
  struct stat named {};
  if (::fstatat(root, first.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return nullptr;
  for (const std::string& entry : host) {
    struct stat own {};
    if (::fstatat(root, entry.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && own.st_dev == named.st_dev &&
        own.st_ino == named.st_ino) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

std::filesystem::path StorePlace::file() const {
  std::filesystem::path out = root;
  for (const std::string& part : names) out /= part;
  return out;
}

std::string StorePlace::name() const {
  std::string out;
  for (const std::string& part : names) {
    if (!out.empty()) out.push_back('/');
    out += part;
  }
  return out;
}

Result<StorePlace> store_place(const std::filesystem::path& data_dir, std::string_view name,
                               std::shared_ptr<const HostEntries> host) {
  const auto refuse = [&](std::string_view why) { return std::unexpected(refused(name, why)); };
  if (name.empty()) return refuse("is empty");
  if (name.find('\0') != std::string_view::npos) return refuse("holds a NUL character");
  const std::filesystem::path path(name);
  if (path.is_absolute()) return refuse("is absolute; a store lies below the program's data folder");
  StorePlace place{data_dir, {}, std::move(host)};
  for (const auto& part : path) {
    if (part == "..") return refuse("leaves the program's data folder");
    if (part.empty() || part == ".") continue;
    place.names.push_back(part.string());
  }
  if (place.names.empty() || name.back() == '/') return refuse("names a folder, not a file");
  if (place.host) {
    if (const std::string* entry = host_entry_named(*place.host, place.names.front())) {
      return std::unexpected(forbidden_host_entry(name, *entry));
    }
  }
  return place;
}

Result<std::optional<platform::Fd>> open_store_folder(const StorePlace& place, bool make,
                                                      std::string_view step) {
  const auto os_failure = [&](const std::filesystem::path& folder, int error) {
    return std::unexpected(fmt::format("{} the store {}: open {}: {}", step,
                                       platform::echo_text(place.file().string()),
                                       platform::echo_text(folder.string()), platform::os_error_text(error)));
  };
  platform::Fd folder(::open(place.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() && errno == ENOENT && make) {
    if (auto made = platform::make_private_folder(place.root); !made) {
      return std::unexpected(
          fmt::format("{} the store {}: {}", step, platform::echo_text(place.file().string()), made.error()));
    }
    folder.reset(::open(place.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!folder.valid()) {
    if (errno == ENOENT && !make) return std::nullopt;
    return os_failure(place.root, errno);
  }
  if (place.host) {
    if (const std::string* entry = host_entry_same_file(folder.get(), *place.host, place.names.front())) {
      return std::unexpected(forbidden_host_entry(place.name(), *entry));
    }
  }
  std::filesystem::path reached = place.root;
  std::string passed;
  for (std::size_t i = 0; i + 1 < place.names.size(); ++i) {
    const std::string& part = place.names[i];
    reached /= part;
    passed += (passed.empty() ? "" : "/") + part;
    auto next = platform::open_subfolder(folder.get(), part, make);
    if (!next) {
      if (next.error() == ELOOP) return std::unexpected(forbidden_link(place.name(), passed));
      if (next.error() == ENOENT && !make) return std::nullopt;
      return os_failure(reached, next.error());
    }
    folder = std::move(*next);
  }
  return std::optional<platform::Fd>(std::move(folder));
}

Result<std::optional<platform::ReadableFile>> open_store_file(const StorePlace& place) {
  QUORLANE_TRY(folder, open_store_folder(place, false, "read"));
  if (!*folder) return std::nullopt;
  const std::string shown = place.file().string();
  auto file = platform::open_readable_file_at((*folder)->get(), place.names.back(),
                                              platform::own_refused_files(), shown);
  if (file) return std::optional<platform::ReadableFile>(std::move(*file));
  if (file.error() == ENOENT) return std::nullopt;
  if (file.error() == ELOOP) return std::unexpected(forbidden_link(place.name(), place.name()));
  return std::unexpected(fmt::format("read the store {}: {}", platform::echo_text(shown),
                                     platform::os_error_text(file.error())));
}

}  // namespace quorlane::framework::plugins
