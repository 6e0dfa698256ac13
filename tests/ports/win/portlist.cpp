// Runs the machine's port discovery and prints what it found, for checks under Wine:
//   portlist [probe]
// Each entry as its five members, one "name=value" line each, and an empty line after it; a
// thrown text as "thrown=<text>" with exit code 2.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ports/discovery.h"

int main(int argc, char** argv) {
  // Plain "\n" line ends, whatever reads the output.
  _setmode(_fileno(stdout), _O_BINARY);
  const BOOL bProbe = (argc > 1 && std::strcmp(argv[1], "probe") == 0) ? TRUE : FALSE;
  PortList list;
  try {
    EnumeratePorts(list, bProbe);
  } catch (const std::string& text) {
    std::printf("thrown=%s\n", text.c_str());
    return 2;
  }
  for (const SSerInfo& info : list) {
    std::printf("strDevicePath=%s\n", info.strDevicePath.c_str());
    std::printf("strPortName=%s\n", info.strPortName.c_str());
    std::printf("strFriendlyName=%s\n", info.strFriendlyName.c_str());
    std::printf("bUsbDevice=%d\n", static_cast<int>(info.bUsbDevice));
    std::printf("strDescription=%s\n\n", info.strDescription.c_str());
  }
  return 0;
}
