// Files of the spill that another user left in the data folder: one run as
// root (sudo -E) leaves "pending-upload.lock" or a claims file that the
// user's own runs can't open, which would stop every later save. The data
// folder is the user's, so such a file is moved aside and made anew, but
// only while no process holds a lock on it: one that does is running right
// now, and a new file beside it would let two processes lock different
// files. A file of the user's own is never moved (its mode is the user's
// choice), nor one that merely can't be opened for want of descriptors.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace vantrel {

// Whether some process holds or waits for a lock on the file `st` describes,
// as the kernel lists them; true when that list can't be read.
bool file_is_locked(const struct stat& st);

// Moves `path`, which this process failed to open with EACCES or EPERM,
// aside as "pending-upload.bad-{stamp}.{kind}" when it belongs to another
// user and no process holds a lock on it; says so in the log. True when it
// was moved (`moved` then describes the file that was there).
bool move_foreign_file_aside(const std::filesystem::path& path, const std::string& kind, struct stat* moved = nullptr);

}  // namespace vantrel
