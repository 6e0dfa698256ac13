// What a name refers to on the disk, found without opening it for reading or writing: two names
// (a link, a hard link, "a/../b") are the same file exactly when their identities are equal.
// Strings cannot tell that; the system's own numbers can.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

struct FileIdentity {
  enum class Kind {
    Missing,    // nothing there yet: writing creates it (the identity is its folder's and its name)
    Regular,    // a file on a disk
    Directory,  // a folder
    Device,     // a serial port, a terminal, /dev/null, ...
    Other,      // a FIFO, a socket, a pipe: an open could wait for ever
    Unknown,    // cannot be looked at (why: error)
  };
  Kind kind = Kind::Unknown;
  // The file (or, for Missing, the folder it would be made in): POSIX device and inode (for a
  // device, the device number it stands for, so that two nodes of one port are one); Windows
  // volume serial number and file index.
  uint64_t volume = 0;
  uint64_t index = 0;
  // Device: the node itself (its file system, inode and making, mixed), which SameFile leaves aside. A
  // new name for the same node is a rename; the same number on a node made anew is an adapter
  // plugged in again, or another one. 0 where the system does not tell.
  uint64_t node = 0;
  std::string name;   // Missing: the name it would get in that folder
  std::string error;  // Unknown: the system's words
};

// Follows links. Never opens a FIFO or a device: on POSIX it only asks the file system, on Windows
// it opens files and folders for neither reading nor writing, and devices not at all.
FileIdentity IdentifyFile(const std::string& path);

// The same file, device or (for names not yet there) place to create one. Unknown is the same as
// nothing.
bool SameFile(const FileIdentity& a, const FileIdentity& b);

}  // namespace platform
