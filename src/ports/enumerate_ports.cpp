// The driver: empties the list, lets the way that fits the version fill it, completes it.
#include "ports/discovery.h"
#include "ports/legacy_ways.h"
#include "ports/text_util.h"

void CompletePortList(PortList& list, BOOL bProbe, ports::DeviceProbe& probe) {
  // The count is read anew each step: after a removal the same index holds the next entry.
  for (std::size_t i = 0; i < list.size();) {
    SSerInfo& info = list[i];
    if (bProbe && !probe.CanOpenExclusively(info.strDevicePath)) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (info.strFriendlyName.empty()) info.strFriendlyName = info.strPortName;
    if (info.strDescription.empty()) {
      info.strDescription = info.strFriendlyName;
      // "USB Serial Port (COM5)" -> "USB Serial Port". Neither ' ', '(' nor ')' can be the
      // trail byte of a double-byte character, so a plain byte search finds what a
      // DBCS-aware one would.
      const std::string& text = info.strDescription;
      const std::size_t p = text.find(" (");
      const std::size_t q = text.find(')');
      if (p != std::string::npos && p > 0 && q != std::string::npos && q == text.size() - 1) {
        info.strDescription.resize(p);
      }
    }
    ++i;
  }
}

void EnumeratePorts(PortList& list, BOOL bProbe, const ports::WindowsPortSources& os) {
  list = PortList();
  DWORD majorVersion = 0;
  DWORD platformId = 0;
  DWORD lastError = 0;
  if (!os.version.GetVersion(&majorVersion, &platformId, &lastError)) {
    throw ports::detail::ErrorText("Could not get OS version. (err=%lx)", lastError);
  }
  if (majorVersion >= 5) {
    EnumeratePortsSetupApi(list, os.setupApi);
  } else if (platformId == ports::kPlatformWin32Nt) {
    EnumeratePortsNt(list);
  } else {
    EnumeratePortsWin9x(list, os.registry);
  }
  CompletePortList(list, bProbe, os.probe);
}
