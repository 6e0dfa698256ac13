/*
 * Turns discovered port records into identities and prints them. Cleaned walks text one UTF-8
 * sequence at a time and writes any byte outside valid UTF-8 as the text \xNN. Utf8Only and
 * TerminalText are its two modes, and JsonText adds quoting on top. IdentityOf copies a record and
 * its adapter details into an SPortIdentity. FormatIdentities takes each port's first line from
 * FormatPortList and adds the IdentityDetails lines below it, while FormatIdentitiesJson writes
 * one object per port with every key present.
 */
#include "ports/port_identity.h"

#include <cstdio>

#include "ports/port_listing.h"

namespace {

// Appends a backslash, an x and two uppercase hex digits: for 0xE9, c >> 4 is 14, giving 'E', and
// c & 15 is 9.
void ByteAsText(unsigned char c, std::string& out) {
  static const char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// The length of the valid UTF-8 sequence at text[i] (shortest form, no surrogates, at most
// U+10FFFF), or 0; its code point in *code.
size_t Utf8Sequence(const std::string& text, size_t i, unsigned* code) {
  // Bytes are read as unsigned char so that values above 0x7F compare as 0x80..0xFF instead of as
  // negative numbers.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  size_t length;
  unsigned value, least;
  // The lead byte fixes the length, keeps its payload bits and sets the least code point that
  // length may encode; 0xC0 and 0xC1 are refused because they could only start an overlong
  // two-byte form.
  if (c < 0x80) {
    *code = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    length = 2, value = c & 0x1F, least = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3, value = c & 0x0F, least = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4, value = c & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid as a whole.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b(i + k) & 0x3F);
  }
  // E0 80 80 decodes to 0, below least 0x800, so the overlong form is refused; ED A0 80 gives
  // 0xD800, a surrogate; F4 90 80 80 gives 0x110000, above the limit.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

std::string Cleaned(const std::string& text, bool controls) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned code = 0;
    const size_t length = Utf8Sequence(text, i, &code);
    // Only one byte is consumed on invalid input, so a good sequence right after a bad byte is
    // still kept whole.
    if (length == 0) {
      ByteAsText(static_cast<unsigned char>(text[i++]), out);
      continue;
    }
    if (code == '\\' && i + 1 < text.size() && text[i + 1] == 'x') {
      // A backslash that the text "x" follows is itself written \x5C: the text \xFF and the
      // byte 0xFF, in two names, would otherwise read the same (and be one series, one port in
      // the records). Every other backslash stays, so that \\.\COM3 reads as it is, and the
      // text is still read back one way only: \x and two hex digits is always a byte.
      ByteAsText('\\', out);
    } else if (controls && (code < 0x20 || (code >= 0x7F && code <= 0x9F))) {
      // A C0 control or DEL is a single byte. A C1 control arrives as two bytes, C2 80 to C2 9F,
      // and both are escaped, so U+0085 prints as \xC2\x85.
      if (code < 0x80) {
        ByteAsText(static_cast<unsigned char>(code), out);
      } else {
        for (size_t k = 0; k < length; ++k) ByteAsText(static_cast<unsigned char>(text[i + k]), out);
      }
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace

std::string Utf8Only(const std::string& text) { return Cleaned(text, false); }

std::string TerminalText(const std::string& text) { return Cleaned(text, true); }

// Utf8Only runs first, so the loop below only sees valid UTF-8. An escape such as \xFF is plain
// ASCII by then, and its backslash is doubled here; bytes of 0x80 and above pass through as parts
// of UTF-8 sequences.
std::string JsonText(const std::string& raw) {
  const std::string text = Utf8Only(raw);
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

// strProduct and stableNames stay empty here; only the fields below are taken from the record.
SPortIdentity IdentityOf(const SSerInfo& port) {
  SPortIdentity id;
  id.strDevicePath = port.strDevicePath;
  id.strPortName = port.strPortName;
  id.strFriendlyName = port.strFriendlyName;
  id.bUsb = port.bUsbDevice != FALSE;
  const SAdapterInfo& adapter = port.adapter;
  id.strVendorId = adapter.strVendorId;
  id.strProductId = adapter.strProductId;
  id.strManufacturer = adapter.strManufacturer;
  id.strSerial = adapter.strSerial;
  id.strDriver = adapter.strDriver;
  id.strLocation = adapter.strLocation;
  id.nLatencyTimerMs = adapter.nLatencyTimerMs;
  return id;
}

namespace {

// Above this the box's every request waits for the timer: 2 ms of 16 is lost in the line's own
// time, 16 is not.
constexpr int kLatencyWorthLoweringMs = 2;

std::string Advice(int latencyMs, const std::string& friendlyName) {
  // A timer of 2 ms or less, or the unknown -1, gives no advice. At 16 ms the advice names the
  // friendly name in quotes, or "the port" when that name is empty.
  if (latencyMs <= kLatencyWorthLoweringMs) return {};
  const std::string port = friendlyName.empty() ? std::string("the port") : "\"" + friendlyName + "\"";
  return "the adapter's latency timer is " + std::to_string(latencyMs) +
         " ms: each request of the box waits for it, which slows the load; set it to 1 in Device Manager, "
         "Ports (COM & LPT), " + port + ", Properties, Port Settings, Advanced, Latency Timer (msec) "
         "(this needs an administrator; norq never changes it)";
}

}  // namespace

std::string LatencyAdvice(const SSerInfo& port) {
  return Advice(port.adapter.nLatencyTimerMs, port.strFriendlyName);
}

std::string LatencyAdvice(const SPortIdentity& port) { return Advice(port.nLatencyTimerMs, port.strFriendlyName); }

// Each identity becomes a minimal SSerInfo so that the first lines share FormatPortList's aligned
// columns; the description stays empty on every entry, so that column is dropped.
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
  // An empty list returns the single "no serial ports found" line. Otherwise plain holds one line
  // per port in the same order, so plain[i] belongs to ports[i].
  if (ports.empty()) return plain;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    lines.push_back(plain[i]);
    for (std::string& line : IdentityDetails(ports[i])) lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> IdentityDetails(const SPortIdentity& p) {
  std::vector<std::string> lines;
  if (!p.strVendorId.empty()) {
    // The adapter line appears only when a vendor id is known, e.g. "    0403:6001 FTDI FT232R,
    // serial A1B2, driver ftdi_sio"; manufacturer and product are each added only when non-empty.
    std::string detail = "    " + p.strVendorId + ":" + p.strProductId;
    for (const std::string* part : {&p.strManufacturer, &p.strProduct})
      if (!part->empty()) detail += " " + *part;
    if (!p.strSerial.empty()) detail += ", serial " + p.strSerial;
    if (!p.strDriver.empty()) detail += ", driver " + p.strDriver;
    lines.push_back(detail);
  }
  if (!p.strLocation.empty()) lines.push_back("    at " + p.strLocation);
  // -1 marks an unknown timer and suppresses this line. A known value always gets its line, and
  // the warning is appended only when LatencyAdvice returns text.
  if (p.nLatencyTimerMs >= 0) {
    const std::string advice = LatencyAdvice(p);
    lines.push_back("    latency timer " + std::to_string(p.nLatencyTimerMs) + " ms" +
                    (advice.empty() ? std::string() : "; warning: " + advice));
  }
  for (const std::string& name : p.stableNames) lines.push_back("    " + name);
  return lines;
}

std::vector<std::string> FormatIdentitiesJson(const std::vector<SPortIdentity>& ports) {
  std::vector<std::string> lines;
  for (const SPortIdentity& p : ports) {
    // Every key is written on every line, unknown text as "" and an unknown latency as null, so
    // scripts can read each field without first checking that it exists.
    std::string json = "{\"device\":" + JsonText(p.strDevicePath) + ",\"name\":" + JsonText(p.strPortName) +
                       ",\"friendly_name\":" + JsonText(p.strFriendlyName) +
                       ",\"usb\":" + (p.bUsb ? "true" : "false") + ",\"vendor_id\":" + JsonText(p.strVendorId) +
                       ",\"product_id\":" + JsonText(p.strProductId) +
                       ",\"manufacturer\":" + JsonText(p.strManufacturer) +
                       ",\"product\":" + JsonText(p.strProduct) + ",\"serial\":" + JsonText(p.strSerial) +
                       ",\"driver\":" + JsonText(p.strDriver) + ",\"location\":" + JsonText(p.strLocation) +
                       ",\"latency_timer_ms\":" +
                       (p.nLatencyTimerMs >= 0 ? std::to_string(p.nLatencyTimerMs) : std::string("null")) +
                       ",\"by_id\":[";
    for (std::size_t i = 0; i < p.stableNames.size(); ++i) {
      // Appended in two steps: GCC 12 at -O3 warns (-Wrestrict) on "literal" + std::string.
      if (i) json += ',';
      json += JsonText(p.stableNames[i]);
    }
    lines.push_back(json + "]}");
  }
  return lines;
}
