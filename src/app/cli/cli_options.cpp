#include "app/cli/cli_options.h"

#include <algorithm>

std::string CliUsage(CliPlatform platform) {
  const bool windows = platform == CliPlatform::Windows;
  // One text, with the few words that differ: a technician on Windows reads COM ports and
  // cmd.exe, and sees no option that norqcli would then refuse.
  const std::string name = windows ? "norqcli" : "norq";
  const std::string pad(name.size(), ' ');
  std::string text =
      "usage: " + name + " [-p|--port DEVICE] [-q|--quiet] [-w|--wait SECONDS] [--trace FILE|-]\n"
      "       " + pad + " [--require-all] [--expect-boot TEXT | --expect-boot-regex RE]\n"
      "       " + pad + " [--boot-timeout SECONDS] [--monitor [SECONDS]] IMAGE\n"
      "       " + name + " (-p DEVICE [-p DEVICE]... | --all-ports) [--repeat] [--count N]\n"
      "       " + pad + " [--log FILE] [--json] [-q|--quiet] [--trace FILE|-] [--require-all]\n"
      "       " + pad + " [--expect-boot TEXT | --expect-boot-regex RE] [--boot-timeout SECONDS]\n" +
      (windows ? "       " + pad + " [--reset-cmd COMMAND [--reset-timeout S]\n"
               : "       " + pad + " [--http [ADDRESS:]PORT] [--reset-cmd COMMAND [--reset-timeout S]\n") +
      "       " + pad + " [--reset-after S] [--reset-tries N] [--retries N]] IMAGE\n"
      "       " + name + " -l|--list-ports [--json]\n"
      "       " + name + " -h|--help\n"
      "       " + name + " -V|--version\n"
      "\n"
      "Loads IMAGE into a set-top box over a serial line. Start " + name + ", then reset the box.\n" +
      (windows ? "  -p, --port DEVICE   the serial port, COM5 (default: %NORQ_PORT%, else last used, else\n"
                 "                      first found)\n"
               : "  -p, --port DEVICE   the serial device (default: $NORQ_PORT, else last used, else first found)\n") +
      "  -q, --quiet         no status lines or progress bar; the exit code tells the outcome\n"
      "  -w, --wait SECONDS  give up (exit 1) when the box has not spoken within SECONDS\n"
      "                      (default: wait as long as it takes)\n"
      "      --trace FILE    record every frame both ways and every refused byte in FILE (-: stderr)\n"
      "      --require-all   fail (exit 1) when the box finishes without asking for every byte\n"
      "      --expect-boot TEXT  after the load, the box must print a line containing TEXT within\n"
      "                      --boot-timeout, else it failed (no-boot, or boot-mismatch when it\n"
      "                      printed other lines)\n"
      "      --expect-boot-regex RE  the same with an extended regular expression\n"
      "      --boot-timeout SECONDS  how long to wait for that line (default 60)\n"
      "      --monitor [SECONDS]  after the load, show what the box prints (control bytes\n"
      "                      escaped) until Ctrl-C or SECONDS; exit 0 when the load completed\n" +
      (windows ? "  -l, --list-ports    list the serial ports found\n"
               : "  -l, --list-ports    list the serial ports found (USB ones with their identity)\n") +
      "      --json          with -l: one JSON object per port, for scripts\n"
      "Production line (several boxes at once, one after another):\n"
      "  -p DEVICE ...       repeat --port to serve a box on each port at once; a pattern\n" +
      (windows ? "                      (\"COM1?\", \"COM*\") is matched again every second: ports\n"
               : "                      ('/dev/serial/by-id/usb-*') is matched again every second: devices\n") +
      "                      that appear join the line, and one that comes back is served again\n"
      "  --all-ports         serve a box on every serial port found, looking again as it runs\n"
      "  --repeat            after each box, wait on that port for the next one, until Ctrl-C\n"
      "  --count N           serve N boxes on each port, then end (implies --repeat)\n"
      "  --log FILE          append one JSON line per finished box to FILE\n"
      "  --station NAME      the station's name in every record and event (default: the host's)\n" +
      // norqcli.exe's expression machine tells whether a line matches, not where a group is.
      (windows ? ""
               : "  --box-id-regex RE   with a boot check, the first group of RE in the first boot line it\n"
                 "                      matches is the box's id (box_id in its record, on the board)\n") +
      "  --json              JSON lines on standard output (progress and one per box), no bar\n"
      "  --trace, --require-all, --expect-boot, --expect-boot-regex, --boot-timeout\n"
      "                      as above, for every port (trace lines start with the port; a port\n"
      "                      takes its next box once the boot check has ended)\n" +
      (windows ? ""
               : "  --http [ADDRESS:]PORT  serve a live page of the line and its /events, /api/state\n"
                 "                      and /metrics (Prometheus) on ADDRESS (default 127.0.0.1);\n"
                 "                      with one -p it is a line of one port (Linux only)\n") +
      (windows ? "  --reset-cmd COMMAND run COMMAND (through cmd.exe) each time a port waits for a box,\n"
               : "  --reset-cmd COMMAND run COMMAND (through the shell) each time a port waits for a box,\n") +
      "                      to switch the box on; its environment has NORQ_PORT, NORQ_BOX and\n"
      "                      NORQ_IMAGE\n"
      "  --reset-timeout S   end a reset command still running after S seconds (default 30)\n"
      "  --reset-after S     run the reset command again when no box spoke S seconds after it\n"
      "  --reset-tries N     at most N resets while no box comes (default 3); then the port\n"
      "                      records \"no box after N resets\" and the line goes on without it\n"
      "  --retries N         reset and serve a failed box again up to N times\n"
      "                      (needs --reset-cmd)\n"
      "Exit codes: 0 the box has the whole image (every box, on a production line);\n"
      "            1 the transfer failed (a box failed, or did not boot); 2 bad usage, or a\n"
      "            log or trace refused before any port opens; 3 no serial port could be used;\n" +
      (windows ? "            4 boxes served but not every record written; 130 interrupted by\n"
                 "            Ctrl-C, Ctrl-Break or the console closed.\n"
               : "            4 boxes served but not every record written; 130, 143, 129 interrupted by\n"
                 "            Ctrl-C, SIGTERM, SIGHUP.\n");
  return text;
}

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

#ifndef _WIN32
// --http's [ADDR:]PORT: an IPv4 address in dots (or localhost), then a port from 1 to 65535.
bool ParseHttp(const std::string& text, std::string* host, unsigned* port) {
  const size_t colon = text.rfind(':');
  std::string address = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
  const std::string number = colon == std::string::npos ? text : text.substr(colon + 1);
  if (address == "localhost") address = "127.0.0.1";
  unsigned parts = 0, value = 0, digits = 0;
  for (size_t i = 0; i <= address.size(); ++i) {
    if (i == address.size() || address[i] == '.') {
      if (digits == 0 || value > 255) return false;
      ++parts;
      value = digits = 0;
    } else if (address[i] >= '0' && address[i] <= '9' && digits < 3 && !(digits == 1 && value == 0)) {
      // No leading zeros: "01" is octal to some readers and refused by inet_pton, and a part
      // the server could not read would have left it listening on every address.
      value = value * 10 + static_cast<unsigned>(address[i] - '0');
      ++digits;
    } else {
      return false;
    }
  }
  if (parts != 4 || number.empty() || number.size() > 5) return false;
  value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *host = address;
  *port = value;
  return true;
}
#endif

// A word the user meant as an option, not as a value: "-w", "--json" (not "-", standard error
// for --trace, nor "-3", a number refused for what it is).
bool LooksLikeOption(const std::string& word) {
  return word.size() > 1 && word[0] == '-' &&
         (word[1] == '-' || (word[1] >= 'a' && word[1] <= 'z') || (word[1] >= 'A' && word[1] <= 'Z'));
}

// The value after option args[*i] (-p DEVICE): false with *error set when there is none, or
// when the next word is itself an option (-p -w 3 img: -w is no device, and 3 would then be
// taken for the image).
bool TakeValue(const std::vector<std::string>& args, size_t* i, const std::string& what, std::string* value,
               std::string* error) {
  const std::string& option = args[*i];
  if (*i + 1 >= args.size()) {
    *error = "option " + option + " needs " + what;
    return false;
  }
  if (LooksLikeOption(args[*i + 1])) {
    *error = "option " + option + " needs " + what + ", not the option " + args[*i + 1];
    return false;
  }
  *value = args[++*i];
  return true;
}

// A whole number from low to high, digits only.
bool ParseWhole(const std::string& text, unsigned low, unsigned high, unsigned* value) {
  if (text.empty() || text.size() > 9) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

// The reset hook's numbers: each alone or as --name=value.
struct NumberOption {
  const char* name;
  const char* what;
  unsigned low, high;
  unsigned CliOptions::*field;
};
const NumberOption kNumberOptions[] = {
    {"--reset-timeout", "a whole number of seconds", 1, 86400, &CliOptions::resetTimeout},
    {"--reset-after", "a whole number of seconds", 1, 86400, &CliOptions::resetAfter},
    {"--reset-tries", "a number of resets", 1, 1000, &CliOptions::resetTries},
    {"--retries", "a number of retries", 0, 1000, &CliOptions::retries},
};

const NumberOption* FindNumberOption(const std::string& arg) {
  for (const NumberOption& option : kNumberOptions) {
    const std::string name = option.name;
    if (arg == name || arg.rfind(name + "=", 0) == 0) return &option;
  }
  return nullptr;
}

// The value of a text option given as NAME VALUE or NAME=VALUE: the text is the user's, whatever it
// looks like ("--" included); only its absence or an empty one is wrong. `what` names what is missing.
bool TakeText(const std::vector<std::string>& args, size_t* i, const std::string& name, const char* what,
              std::string* value, std::string* error) {
  const std::string& a = args[*i];
  if (a == name) {
    if (*i + 1 >= args.size()) {
      *error = "option " + name + " needs " + what;
      return false;
    }
    *value = args[++*i];
  } else {
    *value = a.substr(name.size() + 1);
  }
  if (value->empty()) {
    *error = "option " + name + " needs a text that is not empty";
    return false;
  }
  return true;
}

}  // namespace

const char kCliName[] =
#ifdef _WIN32
    "norqcli";
#else
    "norq";
#endif

bool ParseCliOptions(const std::vector<std::string>& args, CliOptions* options, std::string* error) {
  *options = CliOptions{};
  bool list = false, help = false, version = false, endOfOptions = false, bootTimeoutGiven = false,
       resetGiven = false;
  std::string needsReset;  // the first option that only goes with --reset-cmd
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (endOfOptions || a.empty() || a[0] != '-' || a == "-") {
      positional.push_back(a);
    } else if (a == "--") {
      endOfOptions = true;
    } else if (a == "-p" || a == "--port") {
      if (!TakeValue(args, &i, "a device", &options->port, error)) return false;
      if (options->port.empty()) {
        *error = "option " + a + " needs a device, not an empty name";
        return false;
      }
      options->ports.push_back(options->port);
    } else if (a.rfind("--port=", 0) == 0) {
      options->port = a.substr(7);
      if (options->port.empty()) {
        *error = "option --port needs a device, not an empty name";
        return false;
      }
      options->ports.push_back(options->port);
    } else if (a == "-w" || a == "--wait" || a.rfind("--wait=", 0) == 0) {
      std::string value;
      if (a.rfind("--wait=", 0) == 0) {
        value = a.substr(7);
      } else if (!TakeValue(args, &i, "a number of seconds", &value, error)) {
        return false;
      }
      if (!ParseSeconds(value, &options->waitSeconds)) {
        *error = "option --wait needs a whole number of seconds from 1 to 86400, not \"" + value + "\"";
        return false;
      }
    } else if (a == "--all-ports") {
      options->allPorts = true;
    } else if (a == "--repeat") {
      options->repeat = true;
    } else if (a == "--count" || a.rfind("--count=", 0) == 0) {
      std::string value;
      if (a == "--count") {
        if (!TakeValue(args, &i, "a number", &value, error)) return false;
      } else {
        value = a.substr(8);
      }
      unsigned long n = 0;
      bool digits = !value.empty() && value.size() <= 9;
      for (char c : value) digits = digits && c >= '0' && c <= '9';
      if (digits) n = std::stoul(value);
      if (!digits || n == 0) {
        *error = "--count wants a whole number of boxes from 1 to 999999999, not '" + value + "'";
        return false;
      }
      options->count = static_cast<unsigned>(n);
      options->repeat = true;
    } else if (a == "--log" || a.rfind("--log=", 0) == 0) {
      if (a == "--log") {
        if (!TakeValue(args, &i, "a file", &options->logPath, error)) return false;
      } else {
        options->logPath = a.substr(6);
      }
      if (options->logPath.empty()) {
        *error = "option --log needs a file";
        return false;
      }
    } else if (a == "--trace" || a == "--trace=") {
      // "--trace=" with nothing after the sign names no file either.
      if (a == "--trace") {
        if (!TakeValue(args, &i, "a file (or - for standard error)", &options->trace, error)) return false;
      } else {
        options->trace.clear();
      }
      if (options->trace.empty()) {
        *error = "option --trace needs a file (or - for standard error)";
        return false;
      }
    } else if (a.rfind("--trace=", 0) == 0 && a.size() > 8) {
      options->trace = a.substr(8);
    } else if (a == "--http" || a.rfind("--http=", 0) == 0) {
      std::string value;
      if (a == "--http") {
        if (!TakeValue(args, &i, "[ADDRESS:]PORT", &value, error)) return false;
      } else {
        value = a.substr(7);
      }
#ifdef _WIN32
      *error = "--http (the live page) is not in norqcli.exe yet; it is in norq on Linux";
      return false;
#else
      if (!ParseHttp(value, &options->httpHost, &options->httpPort)) {
        *error = "--http wants [ADDRESS:]PORT, an IPv4 address and a port from 1 to 65535 (8080, 0.0.0.0:8080), "
                 "not \"" + value + "\"";
        return false;
      }
#endif
    } else if (a == "--expect-boot" || a.rfind("--expect-boot=", 0) == 0 || a == "--expect-boot-regex" ||
               a.rfind("--expect-boot-regex=", 0) == 0) {
      const bool regex = a.rfind("--expect-boot-regex", 0) == 0;
      std::string value;
      if (!TakeText(args, &i, regex ? "--expect-boot-regex" : "--expect-boot",
                    regex ? "a regular expression" : "a text", &value, error))
        return false;
      (regex ? options->expectBootRegex : options->expectBoot) = value;
    } else if (a == "--station" || a.rfind("--station=", 0) == 0 || a == "--box-id-regex" ||
               a.rfind("--box-id-regex=", 0) == 0) {
      const bool station = a.rfind("--station", 0) == 0;
      std::string value;
      if (!TakeText(args, &i, station ? "--station" : "--box-id-regex", station ? "a name" : "a regular expression",
                    &value, error))
        return false;
      (station ? options->station : options->boxIdRegex) = value;
    } else if (a == "--boot-timeout" || a.rfind("--boot-timeout=", 0) == 0) {
      std::string value;
      if (a.rfind("--boot-timeout=", 0) == 0) {
        value = a.substr(15);
      } else if (!TakeValue(args, &i, "a number of seconds", &value, error)) {
        return false;
      }
      if (!ParseSeconds(value, &options->bootTimeout)) {
        *error = "option --boot-timeout needs a whole number of seconds from 1 to 86400, not \"" + value + "\"";
        return false;
      }
      bootTimeoutGiven = true;
    } else if (a == "--monitor" || a.rfind("--monitor=", 0) == 0) {
      options->monitor = true;
      std::string value;
      if (a.rfind("--monitor=", 0) == 0) {
        value = a.substr(10);
      } else if (i + 1 < args.size() && !args[i + 1].empty() &&
                 args[i + 1].find_first_not_of("0123456789") == std::string::npos) {
        // SECONDS is optional: a word of digits after it is taken as them (an image named so
        // can be given after --).
        value = args[++i];
      }
      if (!value.empty() && !ParseSeconds(value, &options->monitorSeconds)) {
        *error = "option --monitor takes a whole number of seconds from 1 to 86400, not \"" + value + "\"";
        return false;
      }
    } else if (a == "--reset-cmd" || a.rfind("--reset-cmd=", 0) == 0) {
      if (a == "--reset-cmd") {
        if (!TakeValue(args, &i, "a command", &options->resetCmd, error)) return false;
      } else {
        options->resetCmd = a.substr(12);
      }
      if (options->resetCmd.empty()) {
        *error = "option --reset-cmd needs a command";
        return false;
      }
      resetGiven = true;
    } else if (const NumberOption* number = FindNumberOption(a)) {
      const std::string name = a.substr(0, a.find('='));
      std::string value;
      if (a.find('=') != std::string::npos) {
        value = a.substr(a.find('=') + 1);
      } else if (!TakeValue(args, &i, number->what, &value, error)) {
        return false;
      }
      unsigned n = 0;
      if (!ParseWhole(value, number->low, number->high, &n)) {
        *error = "option " + name + " needs " + number->what + " from " + std::to_string(number->low) + " to " +
                 std::to_string(number->high) + ", not \"" + value + "\"";
        return false;
      }
      options->*(number->field) = n;
      needsReset = needsReset.empty() ? name : needsReset;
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
  if (options->allPorts && !options->ports.empty()) {
    *error = "--all-ports and --port exclude each other";
    return false;
  }
  if (!options->expectBoot.empty() && !options->expectBootRegex.empty()) {
    *error = "--expect-boot and --expect-boot-regex exclude each other: give one";
    return false;
  }
  if (!options->boxIdRegex.empty() && !options->ExpectsBoot()) {
    *error = "--box-id-regex needs --expect-boot or --expect-boot-regex: the id is read from the boot lines";
    return false;
  }
  if (bootTimeoutGiven && !options->ExpectsBoot()) {
    *error = "--boot-timeout goes with --expect-boot or --expect-boot-regex";
    return false;
  }
  if (options->monitor && options->ExpectsBoot()) {
    *error = "--monitor and --expect-boot exclude each other: the monitor shows, the check decides";
    return false;
  }
  if (options->monitor && options->ProductionLine()) {
    *error = "--monitor shows one box on one port; it does not go with a production line";
    return false;
  }
  if (!needsReset.empty() && !resetGiven) {
    *error = "option " + needsReset + " needs --reset-cmd: without one, no box can be reset";
    return false;
  }
  for (size_t i = 0; i < options->ports.size(); ++i)
    if (std::find(options->ports.begin(), options->ports.begin() + static_cast<long>(i), options->ports[i]) !=
        options->ports.begin() + static_cast<long>(i)) {
      *error = "port " + options->ports[i] + " given twice: one box per port";
      return false;
    }
  return true;
}
