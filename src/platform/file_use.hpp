#pragma once
// Whether another program still has a file open, as Windows' sharing
// rules would refuse to move a file that its writer holds: the file that a
// recorder writes is taken only once the recorder has closed it.

#include <filesystem>

namespace quorlane::platform {

// True while some other open of `file` exists. Asked through a write lease
// (fcntl F_SETLEASE, F_WRLCK on a read-only descriptor), which the kernel
// refuses while anybody else holds the file open, and let go at once.
// Where no lease can be tried (another user's file without CAP_LEASE, a
// file system without leases, a file this user cannot open), the processes
// this user can see are searched for one that has the file open for
// writing. False when the file is not there (the move says why).
[[nodiscard]] bool file_open_elsewhere(const std::filesystem::path& file);

// The search of that last case: some process of /proc has the file
// (device and inode) open for writing.
[[nodiscard]] bool file_open_for_writing_by_a_process(const std::filesystem::path& file);

}  // namespace quorlane::platform
