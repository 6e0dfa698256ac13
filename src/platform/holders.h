// Other programs that have a device open. A serial port that another program holds open without
// a lock (a terminal program, a modem manager) would be opened all the same, and whichever of the
// two reads first takes the box's frames: such a port counts as busy.
#pragma once
#include <string>
#include <vector>

namespace platform {

struct DeviceHolder {
  int pid = 0;
  std::string name;  // the program's name as the system lists it
};

// The processes other than this one that have devicePath open, as far as this user may see
// (on Linux from /proc, as fuser finds them). A process that holds both ends of a
// pseudo-terminal is its other end, not a competing reader, and is not listed. Empty where the
// system cannot tell.
std::vector<DeviceHolder> OtherHoldersOf(const std::string& devicePath);

// "pid 123 (minicom), pid 456 (cat)"
std::string DescribeHolders(const std::vector<DeviceHolder>& holders);

}  // namespace platform
