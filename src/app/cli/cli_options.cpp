#include "app/cli/cli_options.h"

const char kCliUsage[] =
    "usage: norq [-p|--port DEVICE] [-q|--quiet] [-w|--wait SECONDS] IMAGE\n"
    "       norq -l|--list-ports\n"
    "       norq -h|--help\n"
    "       norq -V|--version\n"
    "\n"
    "Loads IMAGE into a set-top box over a serial line. Start norq, then reset the box.\n"
    "  -p, --port DEVICE   the serial device (default: the last one used, else the first found)\n"
    "  -q, --quiet         no status lines or progress bar; the exit code tells the outcome\n"
    "  -w, --wait SECONDS  give up (exit 1) when the box has not spoken within SECONDS\n"
    "                      (default: wait as long as it takes)\n"
    "  -l, --list-ports    list the serial ports found\n"
    "Exit codes: 0 the box has the whole image; 1 the transfer failed; 2 bad usage;\n"
    "            3 no serial port could be used; 130, 143, 129 interrupted by Ctrl-C,\n"
    "            SIGTERM, SIGHUP.\n";

namespace {

// A whole number of seconds, 1 to one day.
bool ParseSeconds(const std::string& text, unsigned* seconds) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 86400) return false;
  *seconds = value;
  return true;
}

}  // namespace

bool ParseCliOptions(const std::vector<std::string>& args, CliOptions* options, std::string* error) {
  *options = CliOptions{};
  bool list = false, help = false, version = false, endOfOptions = false;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (endOfOptions || a.empty() || a[0] != '-' || a == "-") {
      positional.push_back(a);
    } else if (a == "--") {
      endOfOptions = true;
    } else if (a == "-p" || a == "--port") {
      if (i + 1 >= args.size()) {
        *error = "option " + a + " needs a device";
        return false;
      }
      options->port = args[++i];
      if (options->port.empty()) {
        *error = "option " + a + " needs a device, not an empty name";
        return false;
      }
    } else if (a.rfind("--port=", 0) == 0) {
      options->port = a.substr(7);
      if (options->port.empty()) {
        *error = "option --port needs a device, not an empty name";
        return false;
      }
    } else if (a == "-w" || a == "--wait" || a.rfind("--wait=", 0) == 0) {
      std::string value;
      if (a.rfind("--wait=", 0) == 0) {
        value = a.substr(7);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        *error = "option " + a + " needs a number of seconds";
        return false;
      }
      if (!ParseSeconds(value, &options->waitSeconds)) {
        *error = "option --wait needs a whole number of seconds from 1 to 86400, not \"" + value + "\"";
        return false;
      }
    } else if (a == "-q" || a == "--quiet") {
      options->quiet = true;
    } else if (a == "-l" || a == "--list-ports") {
      list = true;
    } else if (a == "-h" || a == "--help") {
      help = true;
    } else if (a == "-V" || a == "--version") {
      version = true;
    } else {
      *error = "unknown option " + a;
      return false;
    }
  }
  if (help) {
    options->action = CliOptions::Action::Help;
    return true;
  }
  if (version) {
    options->action = CliOptions::Action::Version;
    return true;
  }
  if (list) {
    if (!positional.empty()) {
      *error = "--list-ports takes no image";
      return false;
    }
    options->action = CliOptions::Action::ListPorts;
    return true;
  }
  if (positional.empty()) {
    *error = "no image given";
    return false;
  }
  if (positional.size() > 1) {
    *error = "more than one image given: " + positional[0] + ", " + positional[1];
    return false;
  }
  options->image = positional[0];
  return true;
}
