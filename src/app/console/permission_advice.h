// What to tell a user whose serial port would not open for lack of permission, or because
// another program has it: built from plain facts about the device and this process, so that the
// advice fits the case. "Join the dialout group" cannot help with a device only root may open,
// and is no news to someone already added who has not logged in again.
#pragma once
#include <string>
#include <vector>

// The device as the system describes it and who this process is.
struct PortAccessFacts {
  std::string device;        // as the user named it
  std::string kernelName;    // the tty's own name (ttyUSB0), links resolved; empty when unknown
  bool statOk = false;       // false: the device could not even be looked at
  unsigned ownerUid = 0;
  std::string ownerName;     // empty when the user database has no name for it
  unsigned groupGid = 0;
  std::string groupName;     // empty when the group database has no name for it
  unsigned mode = 0;         // the permission bits (0660 ...)
  unsigned uid = 0;          // this process's effective user
  std::string userName;
  std::vector<unsigned> loginGroups;     // the groups this process has now (effective and supplementary)
  std::vector<unsigned> databaseGroups;  // the user's groups in the group database: what the next login gets
};

// The words after "norq: " for a device that refused to open for lack of permission: which
// owner, group and mode it has, and the one thing that will let this user in.
std::string DeniedAdvice(const PortAccessFacts& facts);

// Another program has the device, and what is known of it.
struct PortBusyFacts {
  std::string device;          // as the user named it
  std::string kernelName;      // the tty's own name (ttyACM0), links resolved
  std::string holders;         // "pid 123 (minicom)"; empty when this user cannot see them
  bool holderIsModemManager = false;
  bool modemManagerRunning = false;
  std::string vendorId, productId;  // the USB adapter's ids, when known
};

// The words after "norq: " for a busy device. ModemManager takes a new ttyACM port for a modem
// and probes it for half a minute or more; it runs as root, so an ordinary user cannot see it
// holding the port, and the advice names it on its being there at all.
std::string BusyAdvice(const PortBusyFacts& facts);
