/*
 * Finds serial ports for the norq command and turns port and image problems into messages on
 * stderr. Discovery errors stop the listing early instead of the run. The one-argument EntryFor
 * runs discovery itself, while the two-argument form matches against a list the caller already
 * has. ImageCanBeServed reports on stderr why an image cannot be used.
 */
#include "app/cli/cli_ports.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/cli/cli_console.h"

#include "download/image_snapshot.h"
#include "platform/file.h"
#include "platform/holders.h"
#include "ports/discovery.h"
#include "ports/usb_identity.h"
#include "ports/port_listing.h"

// When EnumeratePorts throws a string, list keeps whatever ports were added before the throw, and
// the run goes on with that partial list.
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

SSerInfo EntryFor(const std::string& device) {
  PortList list;
  DiscoverQuietly(list);
  return EntryFor(device, list);
}

// An exact device-path or port-name match comes first. When nothing matches, the result is a fresh
// entry whose device path comes from DevicePathFor and whose shown names are the word as given, so
// the caller can still try to open it.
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

// Only NotFound sets *listPorts true, which asks the caller to list the ports found. Busy adds the
// other holders in parentheses when DescribeHolders returns any text.
std::string OpenFailureText(platform::OpenError error, const std::string& device, bool* listPorts) {
  *listPorts = false;
  switch (error) {
    case platform::OpenError::Busy: {
      const std::string holders = platform::DescribeHolders(platform::OtherHoldersOf(device));
      return device + " is busy: another program is using it" + (holders.empty() ? "" : " (" + holders + ")") +
             ". Close that program and try again.";
    }
    case platform::OpenError::Denied:
#ifdef _WIN32
      return "access to " + device + " was refused: another program may hold it. Close it and try again.";
#else
      return "no permission to open " + device +
             ". Add yourself to the dialout group (sudo usermod -aG dialout $USER), log out and in again, and retry.";
#endif
    case platform::OpenError::NotFound:
      *listPorts = true;
      return device + " does not exist or is not a serial device.";
    default:
      return device + " could not be opened or set to 115200 8N1.";
  }
}

std::string AlertText(const std::string& alert) {
  // Only this one alert is reworded into advice; any other alert string is returned unchanged.
  if (alert == "m_QueueRead FULL!")
    return "received bytes were lost: nothing took them off the receive queue for 2 s, so the transfer has "
           "stalled. Stop norq (Ctrl-C), reset the box and run it again.";
  return alert;
}

bool ImageCanBeServed(const std::string& image) {
  // Windows opens no pipe or device by a file's path the way POSIX does, and stat would import
  // _stat, which the oldest Windows we load on need not have: the snapshot refuses an image too
  // large for the box there.
#ifndef _WIN32
  struct stat st {};
  // A name that cannot be looked at, or a folder, is explained by the probe below.
  if (stat(image.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (!S_ISREG(st.st_mode)) {
      std::fprintf(stderr,
                   "norq: cannot use image %s: it is not a regular file (a pipe, a device or a socket "
                   "cannot be served). Save it to a file first.\n",
                   image.c_str());
      return false;
    }
    // st_size is signed, so it is cast to unsigned 64-bit before comparing with the snapshot's
    // limit.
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
  // errno is cleared so that a value left by stat or an earlier call is not reported. When the
  // probe leaves errno at zero, the generic "not a readable file" text is printed instead.
  errno = 0;
  if (!platform::CanOpenForReading(image)) {
    std::fprintf(stderr, "norq: cannot open image %s: %s\n", image.c_str(),
                 errno ? std::strerror(errno) : "not a readable file");
    return false;
  }
  return true;
}
