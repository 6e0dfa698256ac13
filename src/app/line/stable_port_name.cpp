/*
 * Gives a port's by-id path: empty on Windows, else its own path or the first stable name its
 * identity lists.
 */
#include "app/line/stable_port_name.h"

#ifndef _WIN32
#include <filesystem>

#include "ports/linux_ports.h"
#include "ports/usb_identity.h"
#endif

std::string StablePortName(const SSerInfo& port) {
#ifdef _WIN32
  (void)port;
  return std::string();
#else
  const LinuxPortTree tree = LinuxPortTreeFromEnvironment();
  const std::string byId = (std::filesystem::path(tree.strDevDir) / "serial" / "by-id").string() + "/";
  // A port already named by its by-id path is kept as given, without identifying it.
  if (port.strDevicePath.rfind(byId, 0) == 0) return port.strDevicePath;
  const SPortIdentity identity = IdentifyPort(port, tree);
  return identity.stableNames.empty() ? std::string() : identity.stableNames.front();
#endif
}
