// The serial ports of a Linux machine, from the tty class in sysfs.
#pragma once
#include <filesystem>
#include <string>

#include "ports/serinfo.h"

// Where to look. NORQ_SYSFS_ROOT (default /sys) and NORQ_DEV_DIR (default /dev) point the
// machine's discovery at another tree, such as a test's fake sysfs.
struct LinuxPortTree {
  std::string strSysfsRoot = "/sys";
  std::string strDevDir = "/dev";
};
LinuxPortTree LinuxPortTreeFromEnvironment();

// Appends every <sysfs>/class/tty/<name> that has real hardware behind it, in natural name
// order (ttyS2 before ttyS10):
//  - a tty without a "device" link (virtual consoles, ptmx, console) is skipped;
//  - a ttyS<n> whose "type" reads 0 (no UART found at that address) is skipped;
//  - strDevicePath <dev>/<name>, strPortName <name>;
//  - on USB (a directory above the device holds idVendor, as USB devices do): bUsbDevice TRUE
//    and, when that directory has a product string, strFriendlyName "<product> (<name>)";
//  - otherwise the friendly name and the description stay empty for the completion pass.
// Throws "Could not read from <sysfs>/class/tty" when that directory cannot be listed.
void EnumeratePortsLinux(PortList& list, const LinuxPortTree& tree);

// The USB device a port's sysfs device lies in: the nearest directory above it, inside root
// (both canonical), that carries a vendor id; empty when the port is on no USB.
std::filesystem::path UsbDeviceDir(const std::filesystem::path& device, const std::filesystem::path& root);
// A sysfs attribute's first line without its trailing blanks; empty when it cannot be read.
std::string ReadSysfsAttribute(const std::filesystem::path& path);
