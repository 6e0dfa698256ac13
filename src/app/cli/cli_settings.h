// What the norq command remembers from one run to the next (the last port and image), and how a
// single transfer picks its port: --port, then NORQ_PORT, then the last port when it is still
// there, then the first port found.
//
// Linux: a small text file, $XDG_CONFIG_HOME/norq/settings (~/.config/norq/settings when that is
// not set), that a person may read and edit. Windows: the dialog's key in the registry, so that
// norqcli.exe and Norq.exe start with the port either used last.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "ports/serinfo.h"

// The settings file's text: "name=value" lines. Comments ('#'), blank lines and lines norq does
// not know stay as they are, in their place.
class SettingsText {
 public:
  explicit SettingsText(const std::string& text = std::string());
  // The value of the last line that sets name, without the blanks around it; empty when none does.
  std::string Get(const std::string& name) const;
  // Sets name on the last line that sets it (earlier ones go) or on a new last line. A value
  // that cannot stay on one line is refused: false, and nothing changes.
  bool Set(const std::string& name, const std::string& value);
  std::string Text() const;

 private:
  std::vector<std::string> m_lines;
};

struct LastUsed {
  std::string port;
  std::string image;
};

// Where the settings file is; empty when neither XDG_CONFIG_HOME nor a home folder is known.
std::string SettingsPath();
// The last port and image. When there is no settings file yet, the settings an older norq kept
// are read once and written to it. What cannot be read is simply not remembered.
LastUsed LoadLastUsed();

enum class PortSource { Option, Environment, LastUsed, FirstFound, None };
struct PortChoice {
  PortSource source = PortSource::None;
  // The port as named (by --port, NORQ_PORT or the settings file), or the device of the entry
  // found that it is.
  std::string name;
  int found = -1;  // the index of that entry among the ports found; -1 when it is none of them
};
// Which port a single transfer takes. A port named by --port or NORQ_PORT is taken whether or
// not it is there (the caller says so when it is not); the last port when it is among the ports
// found (by device, port or friendly name) or, where exists can tell, still there.
PortChoice ChoosePort(const std::string& option, const std::string& environment, const std::string& last,
                      const PortList& found, const std::function<bool(const std::string&)>& exists);

struct PickedPort {
  bool found = false;     // false: there is no port to take
  SSerInfo entry;         // what opens the port, and how it is shown
  std::string name;       // what the next run is to find it by
  PortSource source = PortSource::None;
  std::string lastGone;   // the port used last, when it is not there now and another was taken
};
// ChoosePort for this run: reads NORQ_PORT, discovers the ports, loads the last port. Returns the
// exit code kNoPort, said on stderr, when the port named by --port or NORQ_PORT is not there;
// otherwise kCompleted with *picked filled (or picked->found false when there is none).
int PickPort(const std::string& option, PickedPort* picked);
// Whether a port may be remembered: not a pseudo-terminal (a simulated box's, gone with its
// simulator, which a later bare `norq IMAGE` would try before the real ports). Asked while the
// port is there.
bool PortWorthRemembering(const std::string& device);
// Forgets the remembered port (the image stays); false when the file could not be rewritten.
bool ForgetPort();
// Remembers the port (unless rememberPort is false) and the image of a transfer that has
// started. False when they could not be kept; the file is then as it was, and the run goes on.
bool RememberStart(const PickedPort& port, const std::string& image, bool rememberPort = true);
