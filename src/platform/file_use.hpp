#pragma once
// Whether another program is still writing a file: the file that a
// recorder writes is taken only once the recorder has closed it. Readers
// (an indexer, a thumbnailer) do not count: on Linux a file that is open
// for reading is moved and copied like any other.

#include <filesystem>

namespace quorlane::platform {

// True while some process holds `file` open for writing. Asked through a
// read lease (fcntl F_SETLEASE, F_RDLCK on a read-only descriptor), which
// the kernel refuses while anybody holds the file open for writing, and
// let go at once. Where no lease can be tried (another user's file without
// CAP_LEASE, a file system without leases, a file this user cannot open),
// the processes this user can see are searched for one that has the file
// open for writing. False when the file is not there (the move says why).
[[nodiscard]] bool file_held_for_writing(const std::filesystem::path& file);

// The search of that last case: some process of /proc has the file
// (device and inode) open for writing.
[[nodiscard]] bool file_open_for_writing_by_a_process(const std::filesystem::path& file);

}  // namespace quorlane::platform
