#pragma once
// The file OBS names as its output (a saved replay, a stopped recording),
// as the ingest finds it before it takes anything: the path is outside
// input (a peer that speaks obs-websocket names whatever it likes), so it
// is opened without following links and every check is made on what was
// opened:
//   - a regular file, not a link, owned by this user;
//   - inside the recording folder that the same OBS connection reports,
//     both as this machine resolves them;
//   - last written after the command asked OBS for it (with a slack for
//     coarse file times), so no file that was there before can pass.
// Linux: the opened file's own path and the way to open it again are its
// entry in /proc/self/fd.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace quorlane::media {

// What a command learnt from OBS about the file it asked for.
struct ObsOutput {
  std::string path;              // the file, as OBS names it
  std::string record_directory;  // OBS's recording folder, as the same connection reports it
  std::chrono::system_clock::time_point asked_at;  // when the command sent its request
  std::string host;                                // the OBS host of the settings
};

// How much earlier than the request a new file's last change may read:
// file times come from a coarse clock (on some file systems to 2 s).
inline constexpr std::chrono::seconds kWrittenSlack{2};

// OBS's recording folder resolved here (links, "." and ".."), or why it
// cannot be: "the OBS recording folder <dir> cannot be found: <why>".
[[nodiscard]] Result<std::filesystem::path> resolve_record_folder(std::string_view reported);

// The output, open and checked.
struct CheckedOutput {
  platform::Fd handle;          // opened as a path only: no read, no side effect on what it is
  std::filesystem::path place;  // where the opened file lies
  dev_t device = 0;
  ino_t inode = 0;

  // A name that opens the very file that was checked, wherever it went.
  [[nodiscard]] std::filesystem::path reopen_name() const;
  // Whether `path` (not followed when a link) is the file that was checked.
  [[nodiscard]] bool is_at(const std::filesystem::path& path) const;
};

struct OutputRefusal {
  bool missing = false;  // nothing is there (yet): worth another look
  std::string text;      // names the check that failed
};

// Which file is at a path now, not followed when a link: OBS names a
// replay by the second it was saved in, so a replay saved in the same second
// as the last one takes the last one's name, and only the file at that name
// tells the two apart.
struct OutputMark {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const OutputMark&) const = default;
};
[[nodiscard]] OutputMark mark_output(const std::string& path);

// Opens `output.path` and checks it against `folder` (resolved).
[[nodiscard]] Result<CheckedOutput, OutputRefusal> open_obs_output(const ObsOutput& output,
                                                                   const std::filesystem::path& folder);

// Whether the resolved `place` lies below the resolved `folder`, component
// by component (not the folder itself).
[[nodiscard]] bool lies_below(const std::filesystem::path& place, const std::filesystem::path& folder);

}  // namespace quorlane::media
