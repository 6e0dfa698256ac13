// The port list as aligned text lines.
#include "ports/port_listing.h"

#include <algorithm>

std::vector<std::string> FormatPortList(const PortList& list) {
  if (list.empty()) return {"no serial ports found"};

  std::size_t pathWidth = 0;
  std::size_t nameWidth = 0;
  std::size_t descriptionWidth = 0;
  for (const SSerInfo& info : list) {
    pathWidth = std::max(pathWidth, info.strDevicePath.size());
    nameWidth = std::max(nameWidth, info.strFriendlyName.size());
    descriptionWidth = std::max(descriptionWidth, info.strDescription.size());
  }
  // A column that is empty throughout is left out rather than shown as a gap.
  auto padded = [](const std::string& text, std::size_t width) {
    return width == 0 ? std::string() : text + std::string(width - text.size() + 2, ' ');
  };

  std::vector<std::string> lines;
  lines.reserve(list.size());
  for (const SSerInfo& info : list) {
    lines.push_back(padded(info.strDevicePath, pathWidth) + padded(info.strFriendlyName, nameWidth) +
                    padded(info.strDescription, descriptionWidth) + (info.bUsbDevice ? "USB" : "not USB"));
  }
  return lines;
}
