#include "ports/port_identity.h"

#include <cstdio>

#include "ports/port_listing.h"

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

SPortIdentity IdentityOf(const SSerInfo& port) {
  SPortIdentity id;
  id.strDevicePath = port.strDevicePath;
  id.strPortName = port.strPortName;
  id.strFriendlyName = port.strFriendlyName;
  id.bUsb = port.bUsbDevice != FALSE;
  return id;
}

std::vector<std::string> FormatIdentities(const std::vector<SPortIdentity>& ports) {
  PortList list;
  for (const SPortIdentity& p : ports) {
    SSerInfo info;
    info.strDevicePath = p.strDevicePath;
    info.strPortName = p.strPortName;
    info.strFriendlyName = p.strFriendlyName;
    info.bUsbDevice = p.bUsb ? TRUE : FALSE;
    list.push_back(info);
  }
  const std::vector<std::string> plain = FormatPortList(list);
  if (ports.empty()) return plain;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const SPortIdentity& p = ports[i];
    lines.push_back(plain[i]);
    if (!p.strVendorId.empty()) {
      std::string detail = "    " + p.strVendorId + ":" + p.strProductId;
      for (const std::string* part : {&p.strManufacturer, &p.strProduct})
        if (!part->empty()) detail += " " + *part;
      if (!p.strSerial.empty()) detail += ", serial " + p.strSerial;
      if (!p.strDriver.empty()) detail += ", driver " + p.strDriver;
      lines.push_back(detail);
    }
    for (const std::string& name : p.stableNames) lines.push_back("    " + name);
  }
  return lines;
}

std::vector<std::string> FormatIdentitiesJson(const std::vector<SPortIdentity>& ports) {
  std::vector<std::string> lines;
  for (const SPortIdentity& p : ports) {
    std::string json = "{\"device\":" + JsonText(p.strDevicePath) + ",\"name\":" + JsonText(p.strPortName) +
                       ",\"friendly_name\":" + JsonText(p.strFriendlyName) +
                       ",\"usb\":" + (p.bUsb ? "true" : "false") + ",\"vendor_id\":" + JsonText(p.strVendorId) +
                       ",\"product_id\":" + JsonText(p.strProductId) +
                       ",\"manufacturer\":" + JsonText(p.strManufacturer) +
                       ",\"product\":" + JsonText(p.strProduct) + ",\"serial\":" + JsonText(p.strSerial) +
                       ",\"driver\":" + JsonText(p.strDriver) + ",\"by_id\":[";
    for (std::size_t i = 0; i < p.stableNames.size(); ++i) json += (i ? "," : "") + JsonText(p.stableNames[i]);
    lines.push_back(json + "]}");
  }
  return lines;
}
