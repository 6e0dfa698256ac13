#include "app/cli/cli_settings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "app/console/cli_console.h"
#include "app/cli/cli_options.h"
#include "app/console/cli_ports.h"
#include "platform/serial.h"
#include "ports/port_identity.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string Trim(const std::string& text, size_t begin, size_t end) {
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The name a line sets, or false for a comment, a blank line or a line without '='.
bool LineSets(const std::string& line, std::string* name, std::string* value) {
  const size_t equals = line.find('=');
  if (equals == std::string::npos) return false;
  *name = Trim(line, 0, equals);
  if (name->empty() || (*name)[0] == '#') return false;
  if (value != nullptr) *value = Trim(line, equals + 1, line.size());
  return true;
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

SettingsText::SettingsText(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    m_lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

std::string SettingsText::Get(const std::string& name) const {
  std::string found;
  for (const std::string& line : m_lines) {
    std::string key, value;
    if (LineSets(line, &key, &value) && key == name) found = value;
  }
  return found;
}

bool SettingsText::Set(const std::string& name, const std::string& value) {
  // Read back, a value loses the blanks around it and ends at a line break.
  if (value.find_first_of("\n\r") != std::string::npos || value != Trim(value, 0, value.size())) return false;
  int last = -1;
  for (size_t i = 0; i < m_lines.size(); ++i) {
    std::string key;
    if (LineSets(m_lines[i], &key, nullptr) && key == name) last = static_cast<int>(i);
  }
  const std::string line = name + "=" + value;
  if (last < 0) {
    m_lines.push_back(line);
    return true;
  }
  m_lines[static_cast<size_t>(last)] = line;
  std::vector<std::string> kept;
  for (size_t i = 0; i < m_lines.size(); ++i) {
    std::string key;
    if (static_cast<int>(i) < last && LineSets(m_lines[i], &key, nullptr) && key == name) continue;
    kept.push_back(m_lines[i]);
  }
  m_lines.swap(kept);
  return true;
}

std::string SettingsText::Text() const {
  std::string text;
  for (const std::string& line : m_lines) text += line + "\n";
  return text;
}

PortChoice ChoosePort(const std::string& option, const std::string& environment, const std::string& last,
                      const PortList& found, const std::function<bool(const std::string&)>& exists) {
  PortChoice choice;
  if (!option.empty()) {
    choice.source = PortSource::Option;
    choice.name = option;
    return choice;
  }
  if (!environment.empty()) {
    choice.source = PortSource::Environment;
    choice.name = environment;
    return choice;
  }
  if (!last.empty()) {
    // Older versions kept the friendly name the dialog shows; this one keeps the device.
    for (size_t i = 0; i < found.size(); ++i) {
      const SSerInfo& info = found[i];
      if (info.strDevicePath == last || info.strPortName == last || SameText(info.strFriendlyName, last)) {
        choice.source = PortSource::LastUsed;
        choice.name = info.strDevicePath;
        choice.found = static_cast<int>(i);
        return choice;
      }
    }
    // Discovery passes over some ports that open well (pseudo-terminals, a UART it cannot
    // vouch for): one that worked last time and is still there is taken again.
    if (exists(last)) {
      choice.source = PortSource::LastUsed;
      choice.name = last;
      return choice;
    }
  }
  if (!found.empty()) {
    choice.source = PortSource::FirstFound;
    choice.name = found[0].strDevicePath;
    choice.found = 0;
  }
  return choice;
}

int PickPort(const std::string& option, PickedPort* picked) {
  *picked = PickedPort{};
  const char* environment = std::getenv("NORQ_PORT");
  PortList found;
  DiscoverQuietly(found);
  LastUsed last;
  if (option.empty() && (environment == nullptr || *environment == '\0')) last = LoadLastUsed();
  // An older norq took the console or a virtual terminal for a port and remembered it: it is
  // never opened, and forgotten so that the next run does not ask again.
  if (!last.port.empty() && platform::IsMachineTerminal(last.port)) {
    std::fprintf(stderr, "norq: forgetting the port remembered last time, %s: it is a console or terminal of this "
                         "machine, not a box's serial port.\n", TerminalText(last.port).c_str());
    ForgetPort();
    last.port.clear();
  }
#ifdef _WIN32
  // Only opening tells whether a COM port is there: the last port counts when it is found.
  const auto exists = [](const std::string&) { return false; };
#else
  const auto exists = [](const std::string& device) { return PortMayExist(device); };
#endif
  const PortChoice choice = ChoosePort(option, environment != nullptr ? environment : "", last.port, found, exists);
  if (choice.source == PortSource::None) return kCompleted;
  if ((choice.source == PortSource::Option || choice.source == PortSource::Environment) &&
      !PortMayExist(choice.name)) {
    std::fprintf(stderr, "norq: %s%s does not exist.\n", choice.name.c_str(),
                 choice.source == PortSource::Environment ? " (named by NORQ_PORT)" : "");
    PrintPortsFound();
    return kNoPort;
  }
  picked->found = true;
  picked->entry = choice.found >= 0 ? found[static_cast<size_t>(choice.found)] : EntryFor(choice.name, found);
  picked->name = choice.name;
  picked->source = choice.source;
  if (choice.source == PortSource::FirstFound && !last.port.empty()) picked->lastGone = last.port;
  return kCompleted;
}
