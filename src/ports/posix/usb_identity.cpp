#include "ports/usb_identity.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "ports/port_listing.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAttribute(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  char buffer[512] = {};
  file.read(buffer, sizeof buffer - 1);
  std::string text(buffer, static_cast<std::size_t>(file.gcount()));
  text = text.substr(0, text.find_first_of("\n\0", 0, 2));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.pop_back();
  return text;
}

bool IsInside(const fs::path& dir, const fs::path& root) {
  const fs::path relative = dir.lexically_relative(root);
  return !relative.empty() && relative != "." && *relative.begin() != "..";
}

std::string JsonString(const std::string& text) {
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

}  // namespace

bool SameDevice(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

SPortIdentity IdentifyPort(const SSerInfo& port, const LinuxPortTree& tree) {
  SPortIdentity id;
  id.strDevicePath = port.strDevicePath;
  id.strPortName = port.strPortName;
  id.strFriendlyName = port.strFriendlyName;
  id.bUsb = port.bUsbDevice != FALSE;
  std::error_code error;
  if (!port.strPortName.empty()) {
    const fs::path entry = fs::path(tree.strSysfsRoot) / "class" / "tty" / port.strPortName;
    const fs::path root = fs::canonical(tree.strSysfsRoot, error);
    const fs::path device = error ? fs::path() : fs::canonical(entry / "device", error);
    if (!error) {
      // The port's own driver: usb-serial drivers sit on the port, cdc_acm on the interface.
      const fs::path driver = fs::canonical(device / "driver", error);
      if (!error) id.strDriver = driver.filename().string();
      for (fs::path dir = device; IsInside(dir, root); dir = dir.parent_path()) {
        if (!fs::exists(dir / "idVendor", error)) continue;
        id.bUsb = true;
        id.strVendorId = ReadAttribute(dir / "idVendor");
        id.strProductId = ReadAttribute(dir / "idProduct");
        id.strManufacturer = ReadAttribute(dir / "manufacturer");
        id.strProduct = ReadAttribute(dir / "product");
        id.strSerial = ReadAttribute(dir / "serial");
        break;
      }
    }
  }
  const fs::path byId = fs::path(tree.strDevDir) / "serial" / "by-id";
  for (fs::directory_iterator it(byId, error), end; !error && it != end; it.increment(error)) {
    if (SameDevice(it->path().string(), port.strDevicePath)) id.stableNames.push_back(it->path().string());
  }
  std::sort(id.stableNames.begin(), id.stableNames.end());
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
    std::string json = "{\"device\":" + JsonString(p.strDevicePath) + ",\"name\":" + JsonString(p.strPortName) +
                       ",\"friendly_name\":" + JsonString(p.strFriendlyName) +
                       ",\"usb\":" + (p.bUsb ? "true" : "false") + ",\"vendor_id\":" + JsonString(p.strVendorId) +
                       ",\"product_id\":" + JsonString(p.strProductId) +
                       ",\"manufacturer\":" + JsonString(p.strManufacturer) +
                       ",\"product\":" + JsonString(p.strProduct) + ",\"serial\":" + JsonString(p.strSerial) +
                       ",\"driver\":" + JsonString(p.strDriver) + ",\"by_id\":[";
    for (std::size_t i = 0; i < p.stableNames.size(); ++i) json += (i ? "," : "") + JsonString(p.stableNames[i]);
    lines.push_back(json + "]}");
  }
  return lines;
}
