// The image file as the dialog and the snapshot need it: probe, size, full path, and one read
// from start to end. Paths are the system's 8-bit strings.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/types.h"

namespace platform {

// Can the file be opened for reading (a probe; nothing stays open)?
bool CanOpenForReading(const std::string& path);
// Size in bytes by name; false when the name cannot be queried.
bool QueryFileSize(const std::string& path, uint64_t* size);
// The absolute form of path (unchanged when it cannot be resolved).
std::string FullPath(const std::string& path);

// The file opened read-only in raw byte mode, only when it is a regular file; nullptr otherwise.
// Never blocks on a FIFO or a device. On Windows writers are kept out while it is open.
std::FILE* OpenImageStream(const std::string& path);

#ifndef _WIN32
// A copy of the open file's bytes, as they are now, in a file of this process's own that no
// other program can name (a temporary file that is unlinked: it goes with the process), opened
// for reading. nullptr with *why when none could be made (no room, no temporary folder, or the
// file kept changing while it was copied). *where is the folder it was made in: $TMPDIR, else
// /var/tmp, else /tmp. Windows needs none: an image open there cannot be written.
std::FILE* PrivateCopy(std::FILE* source, std::string* where, std::string* why);
#endif

}  // namespace platform
