#include "app/cli/cli_ports.h"

#include <cstdio>

#include "app/cli/cli_console.h"

#include "platform/holders.h"
#include "ports/discovery.h"
#include "ports/usb_identity.h"
#include "ports/port_listing.h"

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
  if (alert == "m_QueueRead FULL!")
    return "received bytes were lost: nothing took them off the receive queue for 2 s, so the transfer has "
           "stalled. Stop norq (Ctrl-C), reset the box and run it again.";
  return alert;
}
