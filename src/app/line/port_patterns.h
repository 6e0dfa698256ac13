// Ports that come and go while a line runs: a -p value with glob characters (quoted, e.g.
// -p '/dev/serial/by-id/usb-*') stands for every device that matches it at the time, and
// --all-ports for every port found. The line matches them again every kRescanMs.
#pragma once
#include <string>
#include <vector>

#include "platform/types.h"
#include "ports/serinfo.h"

// How often a line with patterns or --all-ports looks again. Windows' discovery walks the
// registry and the setup API: every 2 s there.
#ifdef _WIN32
constexpr DWORD kRescanMs = 2000;
#else
constexpr DWORD kRescanMs = 1000;
#endif

// The value has a glob character (*, ? or [).
bool IsPortPattern(const std::string& value);
// The ports found now (discovery that fails says nothing: a rescan tries again).
PortList PortsFoundNow();
// The devices that match any of the patterns now, each once: on POSIX the existing files the
// pattern names, in name order (a link left behind by a device that is gone does not count); on
// Windows the ports found whose name (COM3) or device path matches, in the order found.
PortList MatchPortPatterns(const std::vector<std::string>& patterns, const PortList& found);
