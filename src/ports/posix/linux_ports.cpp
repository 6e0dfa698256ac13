// The serial ports of a Linux machine, read from the tty class in sysfs.
#include "ports/linux_ports.h"
#include "ports/port_order.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

std::string ReadSysfsAttribute(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  char buffer[512] = {};
  file.read(buffer, sizeof buffer - 1);
  std::string text(buffer, static_cast<std::size_t>(file.gcount()));
  text = text.substr(0, text.find_first_of("\n\0", 0, 2));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.pop_back();
  return text;
}

namespace {

// ttyS<n>: the 8250 driver registers every legacy address, with or without a UART behind it.
bool IsLegacyUartName(const std::string& name) {
  if (name.size() <= 4 || name.compare(0, 4, "ttyS") != 0) return false;
  return std::all_of(name.begin() + 4, name.end(), IsPortDigit);
}

// True when dir lies strictly inside root (both canonical).
bool IsInside(const fs::path& dir, const fs::path& root) {
  const fs::path relative = dir.lexically_relative(root);
  return !relative.empty() && relative != "." && *relative.begin() != "..";
}

}  // namespace

fs::path UsbDeviceDir(const fs::path& device, const fs::path& root) {
  std::error_code error;
  for (fs::path dir = device; IsInside(dir, root); dir = dir.parent_path())
    if (fs::exists(dir / "idVendor", error)) return dir;
  return {};
}

LinuxPortTree LinuxPortTreeFromEnvironment() {
  LinuxPortTree tree;
  if (const char* root = std::getenv("NORQ_SYSFS_ROOT"); root != nullptr && *root != '\0') tree.strSysfsRoot = root;
  if (const char* dev = std::getenv("NORQ_DEV_DIR"); dev != nullptr && *dev != '\0') tree.strDevDir = dev;
  return tree;
}

void EnumeratePortsLinux(PortList& list, const LinuxPortTree& tree) {
  const fs::path classDir = fs::path(tree.strSysfsRoot) / "class" / "tty";
  const std::string failure = "Could not read from " + classDir.string();

  std::error_code error;
  std::vector<std::string> names;
  for (fs::directory_iterator it(classDir, error), end; it != end; it.increment(error)) {
    if (error) break;
    names.push_back(it->path().filename().string());
  }
  if (error) throw failure;
  std::sort(names.begin(), names.end(), NaturalPortNameLess);

  fs::path root = fs::canonical(tree.strSysfsRoot, error);
  if (error) throw failure;

  for (const std::string& name : names) {
    const fs::path entry = classDir / name;
    // Virtual terminals, ptmx and the console have no device behind them.
    const fs::path device = fs::canonical(entry / "device", error);
    if (error) continue;
    if (IsLegacyUartName(name) && ReadSysfsAttribute(entry / "type") == "0") continue;

    SSerInfo info;
    info.strDevicePath = (fs::path(tree.strDevDir) / name).string();
    info.strPortName = name;
    // The USB device is the nearest directory above the port that carries a vendor id; its
    // product string names the adapter better than the tty name does.
    if (const fs::path usb = UsbDeviceDir(device, root); !usb.empty()) {
      info.bUsbDevice = TRUE;
      const std::string product = ReadSysfsAttribute(usb / "product");
      if (!product.empty()) info.strFriendlyName = product + " (" + name + ")";
      info.adapter.strVendorId = ReadSysfsAttribute(usb / "idVendor");
      info.adapter.strProductId = ReadSysfsAttribute(usb / "idProduct");
      info.adapter.strSerial = ReadSysfsAttribute(usb / "serial");
    }
    list.push_back(std::move(info));
  }
}
