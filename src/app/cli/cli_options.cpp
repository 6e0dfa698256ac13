#include "app/cli/cli_options.h"

const char kCliUsage[] =
    "usage: norq [-p|--port DEVICE] [-q|--quiet] [--trace FILE|-] [--require-all] IMAGE\n"
    "       norq -l|--list-ports [--json]\n"
    "       norq -h|--help\n"
    "       norq -V|--version\n"
    "\n"
    "Loads IMAGE into a set-top box over a serial line. Start norq, then reset the box.\n"
    "  -p, --port DEVICE   the serial device (default: the last one used, else the first found)\n"
    "  -q, --quiet         no status lines or progress bar; the exit code tells the outcome\n"
    "      --trace FILE    record every frame both ways and every refused byte in FILE (-: stderr)\n"
    "      --require-all   fail (exit 1) when the box finishes without asking for every byte\n"
    "  -l, --list-ports    list the serial ports found (USB ones with their identity)\n"
    "      --json          with -l: one JSON object per port, for scripts\n"
    "Exit codes: 0 the box has the whole image; 1 the transfer failed; 2 bad usage;\n"
    "            3 no serial port could be used; 130 interrupted.\n";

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
    } else if (a.rfind("--port=", 0) == 0) {
      options->port = a.substr(7);
    } else if (a == "--trace") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        *error = "option --trace needs a file (or - for standard error)";
        return false;
      }
      options->trace = args[++i];
    } else if (a.rfind("--trace=", 0) == 0 && a.size() > 8) {
      options->trace = a.substr(8);
    } else if (a == "--require-all") {
      options->requireAll = true;
    } else if (a == "--json") {
      options->json = true;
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
  if (options->json && !list) {
    *error = "--json goes with --list-ports";
    return false;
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
