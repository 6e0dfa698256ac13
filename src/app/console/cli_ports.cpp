/*
 * Collects what the norq command needs around its ports and image: discovery that survives a
 * throw, the entry for a port named on the command line, the words for a port that will not open,
 * and the checks on the image before any port is touched. On POSIX, a Busy or Denied open gathers
 * facts (the device's owner and mode, the process's groups and the group database's, other
 * holders, a running ModemManager, USB ids from sysfs) and hands them to BusyAdvice or
 * DeniedAdvice for the wording; on Windows the words are built here. ImageCanBeServed sets *usage
 * to tell a mistyped argument from a failed box.
 */
#include "app/console/cli_ports.h"

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/console/cli_console.h"
#include "app/console/permission_advice.h"

#include "download/image_snapshot.h"
#include "platform/file.h"
#include "platform/holders.h"
#include "ports/discovery.h"
#include "ports/usb_identity.h"
#include "ports/port_listing.h"

// EnumeratePorts reports a stop by throwing a std::string; the list is not cleared, so whatever it
// holds by then is still used by the caller.
void DiscoverQuietly(PortList& list) {
  try {
    EnumeratePorts(list, FALSE);
  } catch (const std::string& text) {
    std::fprintf(stderr, "norq: port discovery stopped early: %s\n", text.c_str());
  }
}

void PrintPortsFound() {
  PortList list;
  DiscoverQuietly(list);
  std::fprintf(stderr, "norq: serial ports found:\n");
  for (const std::string& line : FormatPortList(list)) std::fprintf(stderr, "  %s\n", line.c_str());
}

// Runs one discovery per call; several devices named at once should share a single list through
// the overload below.
SSerInfo EntryFor(const std::string& device) {
  PortList list;
  DiscoverQuietly(list);
  return EntryFor(device, list);
}

// Exact path or port name wins first, then (POSIX) any entry that is the same device through a
// link; failing both, an entry is made from the name as typed, its path passed through
// DevicePathFor (COM5 becomes \\.\COM5 on Windows).
SSerInfo EntryFor(const std::string& device, const PortList& list) {
  for (const SSerInfo& info : list)
    if (info.strDevicePath == device || info.strPortName == device) return info;
#ifndef _WIN32
  // A stable name (/dev/serial/by-id/...) finds the port it links to.
  for (const SSerInfo& info : list)
    if (SameDevice(info.strDevicePath, device)) return info;
#endif
  SSerInfo info;
  info.strDevicePath = DevicePathFor(device);
  info.strFriendlyName = device;
  info.strDescription = device;
  return info;
}

#ifndef _WIN32
namespace {

// The tty's own name, whatever link the user named it by (/dev/serial/by-id/... -> ttyUSB0).
std::string KernelNameOf(const std::string& device) {
  // The error_code form of canonical does not throw: a missing file or broken link falls back to
  // the last part of the name as given.
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(device, error);
  return (error ? std::filesystem::path(device) : real).filename().string();
}

PortAccessFacts AccessFactsOf(const std::string& device) {
  PortAccessFacts facts;
  facts.device = device;
  facts.kernelName = KernelNameOf(device);
  struct stat st {};
  facts.statOk = stat(device.c_str(), &st) == 0;
  if (facts.statOk) {
    facts.ownerUid = st.st_uid;
    facts.groupGid = st.st_gid;
    // Masking with 07777 keeps the permission bits with setuid, setgid and sticky, and drops the
    // file type.
    facts.mode = st.st_mode & 07777;
    if (const passwd* owner = getpwuid(st.st_uid)) facts.ownerName = owner->pw_name;
    if (const group* g = getgrgid(st.st_gid)) facts.groupName = g->gr_name;
  }
  // The effective ids of this process: getgroups(0) asks only for the count, and the second call's
  // result bounds the loop in case fewer come back.
  facts.uid = geteuid();
  facts.loginGroups.push_back(getegid());
  const int count = getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) facts.loginGroups.push_back(groups[static_cast<size_t>(i)]);
  }
  // What the group database says now: a usermod since this login shows here, not above.
  if (const passwd* user = getpwuid(facts.uid)) {
    facts.userName = user->pw_name;
    // Starts with 32 slots; on failure it takes the count getgrouplist wrote back if larger, else
    // doubles, for at most 4 tries. A user in 40 groups fails at 32 with asked = 40, then succeeds
    // at 40. If every try fails the list is cleared and databaseGroups stays empty.
    int n = 32;
    std::vector<gid_t> groups;
    for (int tries = 0; tries < 4; ++tries) {
      groups.resize(static_cast<size_t>(n));
      int asked = n;
      if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &asked) >= 0) {
        groups.resize(static_cast<size_t>(asked));
        break;
      }
      groups.clear();
      n = asked > n ? asked : n * 2;
    }
    facts.databaseGroups.assign(groups.begin(), groups.end());
  }
  return facts;
}

// ModemManager runs as root: an ordinary user cannot see its open files, but can see it run.
bool ModemManagerRunning() {
  std::error_code error;
  // Stops at the first iteration error; only all-digit names under /proc are processes, and their
  // comm file holds the process name.
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "ModemManager") return true;
  }
  return false;
}

PortBusyFacts BusyFactsOf(const std::string& device) {
  PortBusyFacts facts;
  facts.device = device;
  facts.kernelName = KernelNameOf(device);
  const std::vector<platform::DeviceHolder> holders = platform::OtherHoldersOf(device);
  facts.holders = platform::DescribeHolders(holders);
  for (const platform::DeviceHolder& holder : holders)
    if (holder.name == "ModemManager") facts.holderIsModemManager = true;
  // Only ttyACM devices go on to the ModemManager check and the USB ids; any other name returns
  // with the holders alone.
  if (facts.kernelName.rfind("ttyACM", 0) != 0) return facts;
  facts.modemManagerRunning = ModemManagerRunning();
  const LinuxPortTree tree = LinuxPortTreeFromEnvironment();
  std::error_code rootError, portError;
  // Both the sysfs root and the tty's device link are resolved to real paths for UsbDeviceDir; if
  // either fails, the vendor and product stay empty.
  const auto root = std::filesystem::canonical(tree.strSysfsRoot, rootError);
  const auto port = std::filesystem::canonical(
      std::filesystem::path(tree.strSysfsRoot) / "class" / "tty" / facts.kernelName / "device", portError);
  if (rootError || portError) return facts;
  const std::filesystem::path usb = UsbDeviceDir(port, root);
  if (usb.empty()) return facts;
  facts.vendorId = ReadSysfsAttribute(usb / "idVendor");
  facts.productId = ReadSysfsAttribute(usb / "idProduct");
  return facts;
}

}  // namespace
#endif

// *listPorts is reset first and set only for errors that mean a wrong name, where listing the
// ports found helps; any unlisted error gets the generic text.
std::string OpenFailureText(platform::OpenError error, const std::string& device, bool* listPorts) {
  *listPorts = false;
  switch (error) {
    case platform::OpenError::Busy:
#ifdef _WIN32
    {
      const std::string holders = platform::DescribeHolders(platform::OtherHoldersOf(device));
      return device + " is busy: another program is using it" + (holders.empty() ? "" : " (" + holders + ")") +
             ". Close that program and try again.";
    }
#else
      return BusyAdvice(BusyFactsOf(device));
#endif
    case platform::OpenError::Denied:
#ifdef _WIN32
      return "access to " + device + " was refused: another program may hold it. Close it and try again.";
#else
      return DeniedAdvice(AccessFactsOf(device));
#endif
    case platform::OpenError::NotFound:
      *listPorts = true;
      return device + " does not exist or is not a serial device.";
    case platform::OpenError::NotSerial:
      *listPorts = true;
      return device + " is not a serial device: a box's port is one such as /dev/ttyUSB0 or /dev/ttyS0.";
    case platform::OpenError::OwnTerminal:
      *listPorts = true;
      return device + " is the terminal norq runs in, not a box's serial port.";
    case platform::OpenError::MachineTerminal:
      *listPorts = true;
      return device + " is a console or terminal of this machine, not a box's serial port: a box's port is "
                      "one such as /dev/ttyUSB0 or /dev/ttyS0.";
    default:
      return device + " could not be opened or set to 115200 8N1.";
  }
}

std::string AlertText(CommAlert alert, const std::string& text) {
  if (alert == CommAlert::ReceiveQueueFull)
    return "received bytes were lost: nothing took them off the receive queue for 2 s, so the transfer has "
           "stalled. Stop norq (Ctrl-C), reset the box and run it again.";
  return text;
}

// On POSIX the stat checks (not a regular file, too large) come before the open probe; a folder or
// a name stat cannot read skips them and is explained by the probe.
bool ImageCanBeServed(const std::string& image, const std::string& port, bool* usage) {
  if (usage) *usage = false;
  // Windows opens no pipe or device by a file's path the way POSIX does, and stat would import
  // _stat, which the oldest Windows we load on need not have: the snapshot refuses an image too
  // large for the box there.
#ifdef _WIN32
  (void)port;  // a COM port is no file that could be taken for an image
#else
  struct stat st {};
  // A name that cannot be looked at, or a folder, is explained by the probe below.
  if (stat(image.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (!S_ISREG(st.st_mode)) {
      std::fprintf(stderr,
                   "norq: cannot use image %s: it is not a regular file (a pipe, a device or a socket "
                   "cannot be served). Save it to a file first.\n",
                   image.c_str());
      struct stat named {};
      // The swap hint needs both signs: the image is a character device and the port names a
      // regular file, as in norq -p image.bin /dev/ttyUSB0 typed the other way round.
      if (S_ISCHR(st.st_mode) && !port.empty() && stat(port.c_str(), &named) == 0 && S_ISREG(named.st_mode))
        std::fprintf(stderr, "norq: did you swap the port and the image? norq -p %s %s\n", image.c_str(),
                     port.c_str());
      // A device where the image goes is a slip of the words (a serial port, most likely), not a
      // box that failed.
      if (usage && S_ISCHR(st.st_mode)) *usage = true;
      return false;
    }
    // A file of exactly kMaxBytes passes; one byte more is refused before any port opens.
    if (static_cast<uint64_t>(st.st_size) > ImageSnapshot::kMaxBytes) {
      std::fprintf(stderr,
                   "norq: image %s is too large: %lld bytes; the box can ask for at most %lld bytes "
                   "(2 GiB less one byte).\n",
                   image.c_str(), static_cast<long long>(st.st_size),
                   static_cast<long long>(ImageSnapshot::kMaxBytes));
      return false;
    }
  }
#endif
  // errno is cleared so that a failure setting none prints "not a readable file" rather than a
  // stale reason.
  errno = 0;
  if (!platform::CanOpenForReading(image)) {
    const int why = errno;
    std::fprintf(stderr, "norq: cannot open image %s: %s\n", image.c_str(),
                 why ? std::strerror(why) : "not a readable file");
    // No file of that name: a mistyped or missing image argument.
#ifdef _WIN32
    uint64_t size = 0;
    // On Windows a size that cannot be queried is taken as no such file, hence bad usage.
    if (usage && !platform::QueryFileSize(image, &size)) *usage = true;
#else
    if (usage && why == ENOENT) *usage = true;
#endif
    return false;
  }
  return true;
}

// Judged on the snapshot already read, so the size is that of what will be served rather than what
// stat saw earlier.
bool ImageHasBytes(const ImageSnapshot& image, const std::string& path) {
  if (image.Size() != 0) return true;
  std::fprintf(stderr, "norq: image %s is empty: there is nothing to load into a box\n", path.c_str());
  return false;
}
