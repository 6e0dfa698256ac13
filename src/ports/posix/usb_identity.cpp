/*
 * Adds what sysfs tells about a port's driver and USB device to the identity IdentityOf builds,
 * then collects the by-id links that resolve to the same device. The sysfs root and the port's
 * device are made canonical, so UsbDeviceDir can climb from the device to the USB directory
 * without leaving root.
 */
#include "ports/usb_identity.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

// Paths equal as text match without touching the file system; otherwise both must resolve, and a
// path that fails to resolve never matches.
bool SameDevice(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

SPortIdentity IdentifyPort(const SSerInfo& port, const LinuxPortTree& tree) {
  SPortIdentity id = IdentityOf(port);
  std::error_code error;
  if (!port.strPortName.empty()) {
    const fs::path entry = fs::path(tree.strSysfsRoot) / "class" / "tty" / port.strPortName;
    const fs::path root = fs::canonical(tree.strSysfsRoot, error);
    // Once error is set the device is not resolved, so a missing sysfs root or a tty with no
    // device link leaves the identity as IdentityOf made it.
    const fs::path device = error ? fs::path() : fs::canonical(entry / "device", error);
    if (!error) {
      // The port's own driver: usb-serial drivers sit on the port, cdc_acm on the interface.
      const fs::path driver = fs::canonical(device / "driver", error);
      if (!error) id.strDriver = driver.filename().string();
      if (const fs::path dir = UsbDeviceDir(device, root); !dir.empty()) {
        id.bUsb = true;
        id.strVendorId = ReadSysfsAttribute(dir / "idVendor");
        id.strProductId = ReadSysfsAttribute(dir / "idProduct");
        id.strManufacturer = ReadSysfsAttribute(dir / "manufacturer");
        id.strProduct = ReadSysfsAttribute(dir / "product");
        id.strSerial = ReadSysfsAttribute(dir / "serial");
      }
    }
  }
  const fs::path byId = fs::path(tree.strDevDir) / "serial" / "by-id";
  // A by-id directory that is missing or unreadable, or an error partway through the listing, ends
  // the loop with the names found so far.
  for (fs::directory_iterator it(byId, error), end; !error && it != end; it.increment(error)) {
    if (SameDevice(it->path().string(), port.strDevicePath)) id.stableNames.push_back(it->path().string());
  }
  std::sort(id.stableNames.begin(), id.stableNames.end());
  return id;
}
