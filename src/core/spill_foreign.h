// Files of the spill that can't stay where they are: one that is not a
// spill, and files another user left in the data folder (one run as root,
// sudo -E, leaves "pending-upload.lock" or a claims file that the user's own
// runs can't open). The data folder is the user's, so such a file is moved
// aside, but only while no process holds a lock on it: one that does is
// running right now. A file of the user's own is never moved for want of
// access (its mode is the user's choice), nor one that merely can't be
// opened for want of descriptors.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/result.h"

namespace vantrel {

// The files moved aside that are kept, the newest by name; older ones go
// when another is moved aside, so a root run repeated every day, or a file
// damaged again and again, can't fill the folder.
inline constexpr size_t kAsideFilesKept = 5;
inline constexpr const char* kAsidePrefix = "pending-upload.bad-";

// Whether some process holds or waits for a lock on the file at `path`
// that `st` describes, as the kernel lists them; true when that list can't
// be read. The list names a file by its file system's device, which on
// btrfs is not the subvolume's that stat gives: both are accepted.
bool file_is_locked(const std::filesystem::path& path, const struct stat& st);

// Renames `path` to "pending-upload.bad-{stamp}.{kind}" beside it, or with
// "_{n}" after the stamp, past the numbers of that stamp in use, when
// another was moved aside in that second: never over another file. The
// oldest of the files moved aside earlier go first (by stamp and number), so
// that at most kAsideFilesKept remain. The new name, or the error.
Result<std::filesystem::path> move_file_aside(const std::filesystem::path& path, const std::string& kind);

enum class ForeignFile {
  moved,    // moved aside: a new one can be made
  held,     // another user's, and a running process holds a lock on it
  own,      // not another user's (the user's own, a new one, or gone): open it again
  failed,   // could not be moved (logged)
};

// `path`, which this process failed to open with EACCES or EPERM: moved
// aside when it belongs to another user and no process holds a lock on it;
// says so in the log (a held file once per file). Only the file that was
// checked is moved: one that took its name meanwhile is put back.
ForeignFile move_foreign_file_aside(const std::filesystem::path& path, const std::string& kind);

}  // namespace vantrel
