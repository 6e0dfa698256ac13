/*
 * Parses the command line against a single table, kOptions, whose rows give each option's names,
 * how it takes a value, the function that stores it, and its help lines; CliUsage builds the help
 * text from the same rows. ParseCliOptions resets the options and walks the words. Words that are
 * not options collect as positionals, and "--" ends option reading. FindOption matches a row,
 * TakeValue fetches its value, and the row's apply function writes into CliOptions while
 * recording, in a Reading, what later checks need. Once every word is read, help, version and port
 * listing take effect in that order. Otherwise exactly one image must be given, and CheckTogether
 * refuses combinations that conflict.
 */
#include "app/cli/cli_options.h"

#include <algorithm>

namespace {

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
  // Limiting the port to five digits keeps the sum far from overflow before the range check.
  // "99999", for instance, passes the length test and fails at 65535. host and port are written
  // only on success.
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
  // "-w" and "--json" look like options. "-", "-3" and "" do not.
  return word.size() > 1 && word[0] == '-' &&
         (word[1] == '-' || (word[1] >= 'a' && word[1] <= 'z') || (word[1] >= 'A' && word[1] <= 'Z'));
}

// A whole number from low to high, digits only.
bool ParseWhole(const std::string& text, unsigned low, unsigned high, unsigned* value) {
  // Nine digits at most keep v within 999999999, which fits an unsigned without overflow; that is
  // also --count's upper bound. Signs, blanks and empty text are refused.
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

// What a run of the reader has seen beyond the options themselves, for the checks that look at
// several of them together once every word is read.
struct Reading {
  // Points at the caller's options. The flags note actions and options that were given, because a
  // default value in CliOptions cannot tell "given" from "not given".
  CliOptions* options;
  bool list = false, help = false, version = false, bootTimeoutGiven = false, resetGiven = false, httpGiven = false;
  std::string needsReset;  // the first option that only goes with --reset-cmd
};

// Declared ahead, because Apply's signature names Option before its definition.
struct Option;
using Apply = bool (*)(Reading& r, const Option& o, const std::string& value, std::string* error);

// How an option takes its value: none (a switch); the next word or after "=", refused when the
// next word looks like an option (-p -w 3 img); any next word, the user's text whatever it looks
// like ("--" included); or a word of digits when one follows (--monitor [SECONDS]).
enum class Takes { Nothing, Value, AnyText, OptionalNumber };

// One row per option: how it is read, what it sets, and the help's words for it on each platform.
// Rows without names are help only (a heading, or a second word on an option in another role).
struct Option {
  const char* shortName;  // "-p", or nullptr
  const char* longName;   // "--port", or nullptr
  Takes takes;
  const char* what;  // what its value is, for the messages: "a device"
  Apply apply;
  unsigned low = 0, high = 0;               // a number's range
  unsigned CliOptions::*number = nullptr;   // where a number goes
  bool needsReset = false;                  // only with --reset-cmd
  const char* help = "";                    // its lines in the help
  const char* windowsHelp = nullptr;        // norqcli's lines, when they differ ("" : none)
};

// Uses o.longName, so it is only ever called for rows that FindOption can return, and each of
// those has a long name.
bool NotEmpty(const Option& o, const std::string& value, const char* what, std::string* error) {
  if (!value.empty()) return true;
  *error = std::string("option ") + o.longName + " needs " + what;
  return false;
}

// port holds the last one given, and ports collects every one given, so repeating -p builds the
// production line. Duplicates are refused later, in CheckTogether.
bool SetPort(Reading& r, const Option& o, const std::string& value, std::string* error) {
  if (!NotEmpty(o, value, "a device, not an empty name", error)) return false;
  r.options->port = value;
  r.options->ports.push_back(value);
  return true;
}

// Stores the value through the row's member pointer, and every row using SetNumber sets one. For
// example, "--wait 0" fails with: option --wait needs a whole number of seconds from 1 to 86400,
// not "0". A value that is optional reads "takes" instead of "needs".
bool SetNumber(Reading& r, const Option& o, const std::string& value, std::string* error) {
  unsigned n = 0;
  if (!ParseWhole(value, o.low, o.high, &n)) {
    *error = std::string("option ") + o.longName + (o.takes == Takes::OptionalNumber ? " takes " : " needs ") +
             o.what + " from " + std::to_string(o.low) + " to " + std::to_string(o.high) + ", not \"" + value + "\"";
    return false;
  }
  r.options->*(o.number) = n;
  // Only the first such option is kept, so the error later names the earliest one on the command
  // line.
  if (o.needsReset && r.needsReset.empty()) r.needsReset = o.longName;
  return true;
}

// The field is a template argument, so each row gets its own setter without storing a pointer in
// the row.
template <auto field>
bool SetText(Reading& r, const Option& o, const std::string& value, std::string* error) {
  if (!NotEmpty(o, value, o.takes == Takes::AnyText ? "a text that is not empty" : o.what, error)) return false;
  r.options->*field = value;
  return true;
}

template <auto field>
bool SetSwitch(Reading& r, const Option&, const std::string&, std::string*) {
  r.options->*field = true;
  return true;
}

// Actions are noted in the Reading rather than the options, because which one wins is decided only
// after every word is read.
template <bool Reading::*field>
bool SetAction(Reading& r, const Option&, const std::string&, std::string*) {
  r.*field = true;
  return true;
}

bool SetCount(Reading& r, const Option& o, const std::string& value, std::string* error) {
  // A count makes no sense without repeating, so --count also sets repeat.
  if (!SetNumber(r, o, value, error)) return false;
  r.options->repeat = true;
  return true;
}

// -b/--baud, typed from other loaders' habit: the boxes speak at 115200 only, so that rate is
// taken (it changes nothing) and any other is refused rather than served at the wrong speed.
bool SetBaud(Reading&, const Option& o, const std::string& value, std::string* error) {
  // An exact text match, so "0115200" and "115200.0" are refused as well.
  if (value == "115200") return true;
  *error = std::string("option ") + o.longName + ": the boxes speak at 115200 baud only, not \"" + value + "\"";
  return false;
}

bool SetBootTimeout(Reading& r, const Option& o, const std::string& value, std::string* error) {
  // Marked even if the number then fails, which makes no difference, since the failure ends the
  // parse.
  r.bootTimeoutGiven = true;
  return SetNumber(r, o, value, error);
}

bool SetMonitor(Reading& r, const Option& o, const std::string& value, std::string* error) {
  r.options->monitor = true;
  // On its own, --monitor turns monitoring on with no time limit. A value, when given, must be
  // from 1 to 86400.
  return value.empty() || SetNumber(r, o, value, error);
}

bool SetResetCmd(Reading& r, const Option& o, const std::string& value, std::string* error) {
  if (!SetText<&CliOptions::resetCmd>(r, o, value, error)) return false;
  // Lets CheckTogether accept the options whose rows are marked needsReset.
  r.resetGiven = true;
  return true;
}

bool SetHttp(Reading& r, const Option&, const std::string& value, std::string* error) {
#ifdef _WIN32
  (void)r;
  (void)value;
  *error = "--http (the live page) is not in norqcli.exe yet; it is in norq on Linux";
  return false;
#else
  // Two addresses are two intentions; serving one of them without a word leaves the other's
  // watchers looking at nothing.
  if (r.httpGiven) {
    *error = "--http given twice: a line has one live page; give one address";
    return false;
  }
  r.httpGiven = true;
  if (ParseHttp(value, &r.options->httpHost, &r.options->httpPort)) return true;
  *error = "--http wants [ADDRESS:]PORT, an IPv4 address and a port from 1 to 65535 (8080, 0.0.0.0:8080), "
           "not \"" + value + "\"";
  return false;
#endif
}

// One day in seconds, the upper limit of every time option. Wanted relies on high == kDay to call
// such a value "a number of seconds".
constexpr unsigned kDay = 86400;

// Row order is both the order of the help text and the order in which FindOption searches. Rows
// without a long name are help text only and are never matched. The -h and -V rows add no help
// lines, because the usage already names them.
const Option kOptions[] = {
    {"-p", "--port", Takes::Value, "a device", &SetPort, 0, 0, nullptr, false,
         "  -p, --port DEVICE   the serial device (default: $NORQ_PORT, else last used, else first found)\n",
     
         "  -p, --port DEVICE   the serial port, COM5 (default: %NORQ_PORT%, else last used, else\n"
         "                      first found)\n"},
    {"-q", "--quiet", Takes::Nothing, "", &SetSwitch<&CliOptions::quiet>, 0, 0, nullptr, false,
         "  -q, --quiet         no status lines or progress bar; the exit code tells the outcome\n"},
    {"-w", "--wait", Takes::Value, "a whole number of seconds", &SetNumber, 1, kDay, &CliOptions::waitSeconds,
     false,
         "  -w, --wait SECONDS  give up (exit 1) when the box has not spoken within SECONDS\n"
         "                      (default: wait as long as it takes)\n"},
    {"-b", "--baud", Takes::Value, "a rate (115200)", &SetBaud, 0, 0, nullptr, false,
         "  -b, --baud 115200   the line's one rate; taken, and any other refused (exit 2)\n"},
    {nullptr, "--trace", Takes::Value, "a file (or - for standard error)", &SetText<&CliOptions::trace>, 0, 0, nullptr, false,
         "      --trace FILE    record every frame both ways and every refused byte in FILE (-: stderr)\n"},
    {nullptr, "--require-all", Takes::Nothing, "", &SetSwitch<&CliOptions::requireAll>, 0, 0, nullptr, false,
         "      --require-all   fail (exit 1) when the box finishes without asking for every byte\n"},
    {nullptr, "--expect-boot", Takes::AnyText, "a text", &SetText<&CliOptions::expectBoot>, 0, 0, nullptr, false,
         "      --expect-boot TEXT  after the load, the box must print a line containing TEXT within\n"
         "                      --boot-timeout, else it failed (no-boot, or boot-mismatch when it\n"
         "                      printed other lines)\n"},
    {nullptr, "--expect-boot-regex", Takes::AnyText, "a regular expression", &SetText<&CliOptions::expectBootRegex>,
     0, 0, nullptr, false, "      --expect-boot-regex RE  the same with an extended regular expression\n"},
    {nullptr, "--boot-timeout", Takes::Value, "a whole number of seconds", &SetBootTimeout, 1, kDay,
     &CliOptions::bootTimeout, false, "      --boot-timeout SECONDS  how long to wait for that line (default 60)\n"},
    {nullptr, "--monitor", Takes::OptionalNumber, "a whole number of seconds", &SetMonitor, 1, kDay,
     &CliOptions::monitorSeconds, false,
         "      --monitor [SECONDS]  after the load, show what the box prints (control bytes\n"
         "                      escaped) until Ctrl-C or SECONDS; exit 0 when the load completed\n"},
    {"-l", "--list-ports", Takes::Nothing, "", &SetAction<&Reading::list>, 0, 0, nullptr, false,
         "  -l, --list-ports    list the serial ports found (USB ones with their identity)\n",
      "  -l, --list-ports    list the serial ports found\n"},
    {nullptr, "--json", Takes::Nothing, "", &SetSwitch<&CliOptions::json>, 0, 0, nullptr, false,
         "      --json          with -l: one JSON object per port, for scripts\n"},
    {nullptr, nullptr, Takes::Nothing, "", nullptr, 0, 0, nullptr, false,
         "Production line (several boxes at once, one after another):\n"
         "  -p DEVICE ...       repeat --port to serve a box on each port at once; a pattern\n"
         "                      ('/dev/serial/by-id/usb-*') is matched again every second: devices\n"
         "                      that appear join the line, and one that comes back is served again\n",
     
         "Production line (several boxes at once, one after another):\n"
         "  -p DEVICE ...       repeat --port to serve a box on each port at once; a pattern\n"
         "                      (\"COM1?\", \"COM*\") is matched again every second: ports\n"
         "                      that appear join the line, and one that comes back is served again\n"},
    {nullptr, "--all-ports", Takes::Nothing, "", &SetSwitch<&CliOptions::allPorts>, 0, 0, nullptr, false,
         "  --all-ports         serve a box on every serial port found, looking again as it runs\n"},
    {nullptr, "--repeat", Takes::Nothing, "", &SetSwitch<&CliOptions::repeat>, 0, 0, nullptr, false,
         "  --repeat            after each box, wait on that port for the next one, until Ctrl-C\n"},
    {nullptr, "--count", Takes::Value, "a whole number of boxes", &SetCount, 1, 999999999, &CliOptions::count,
     false, "  --count N           serve N boxes on each port, then end (implies --repeat)\n"},
    {nullptr, "--log", Takes::Value, "a file", &SetText<&CliOptions::logPath>, 0, 0, nullptr, false,
         "  --log FILE          append one JSON line per finished box to FILE\n"},
    {nullptr, "--station", Takes::AnyText, "a name", &SetText<&CliOptions::station>, 0, 0, nullptr, false,
         "  --station NAME      the station's name in every record and event (default: the host's)\n"},
    {nullptr, "--box-id-regex", Takes::AnyText, "a regular expression", &SetText<&CliOptions::boxIdRegex>, 0, 0, nullptr, false,
         "  --box-id-regex RE   with a boot check, the first group of RE in the first boot line it\n"
         "                      matches is the box's id (box_id in its record, on the board)\n"},
    {nullptr, nullptr, Takes::Nothing, "", nullptr, 0, 0, nullptr, false,
         "  --json              JSON lines on standard output (progress and one per box), no bar\n"
         "  --trace, --require-all, --expect-boot, --expect-boot-regex, --boot-timeout\n"
         "                      as above, for every port (trace lines start with the port; a port\n"
         "                      takes its next box once the boot check has ended)\n"},
    {nullptr, "--http", Takes::Value, "[ADDRESS:]PORT", &SetHttp, 0, 0, nullptr, false,
         "  --http [ADDRESS:]PORT  serve a live page of the line and its /events, /api/state\n"
         "                      and /metrics (Prometheus) on ADDRESS (default 127.0.0.1);\n"
         "                      with one -p it is a line of one port (Linux only)\n",
      ""},
    {nullptr, "--reset-cmd", Takes::Value, "a command", &SetResetCmd, 0, 0, nullptr, false,
         "  --reset-cmd COMMAND run COMMAND (through the shell) each time a port waits for a box,\n"
         "                      to switch the box on; its environment has NORQ_PORT, NORQ_BOX and\n"
         "                      NORQ_IMAGE\n",
     
         "  --reset-cmd COMMAND run COMMAND (through cmd.exe) each time a port waits for a box,\n"
         "                      to switch the box on; its environment has NORQ_PORT, NORQ_BOX and\n"
         "                      NORQ_IMAGE\n"},
    {nullptr, "--reset-timeout", Takes::Value, "a whole number of seconds", &SetNumber, 1, kDay,
     &CliOptions::resetTimeout, true,
     "  --reset-timeout S   end a reset command still running after S seconds (default 30)\n"},
    {nullptr, "--reset-after", Takes::Value, "a whole number of seconds", &SetNumber, 1, kDay,
     &CliOptions::resetAfter, true,
     "  --reset-after S     run the reset command again when no box spoke S seconds after it\n"},
    {nullptr, "--reset-tries", Takes::Value, "a number of resets", &SetNumber, 1, 1000, &CliOptions::resetTries, true,
     "  --reset-tries N     at most N resets while no box comes (default 3); then the port\n"
     "                      records \"no box after N resets\" and the line goes on without it\n"},
    {nullptr, "--retries", Takes::Value, "a number of retries", &SetNumber, 0, 1000, &CliOptions::retries, true,
     "  --retries N         reset and serve a failed box again up to N times\n"
     "                      (needs --reset-cmd)\n"},
    {"-h", "--help", Takes::Nothing, "", &SetAction<&Reading::help>},
    {"-V", "--version", Takes::Nothing, "", &SetAction<&Reading::version>},
};

// Each row is tried for an exact name first, then for "--long=" when it takes a value. "--quiet=1"
// is therefore unknown, as are "-p=DEV" and "-pDEV", since short names have no joined form. The
// "=" in the test keeps "--expect-boot-regex=x" from matching the "--expect-boot" row.
const Option* FindOption(const std::string& word, bool* inlineValue) {
  for (const Option& o : kOptions) {
    if (!o.longName) continue;
    if ((o.shortName && word == o.shortName) || word == o.longName) {
      *inlineValue = false;
      return &o;
    }
    if (o.takes != Takes::Nothing && word.rfind(std::string(o.longName) + "=", 0) == 0) {
      *inlineValue = true;
      return &o;
    }
  }
  return nullptr;
}

// The words a missing value is called by: "a number of seconds" reads better than the range.
std::string Wanted(const Option& o) {
  // For example, "-w" as the last word gives "option -w needs a number of seconds", and "--count"
  // gives "needs a number".
  if (o.number == &CliOptions::count) return "a number";
  if (o.number && o.high == kDay) return "a number of seconds";
  return o.what;
}

// The value of option args[*i]: after its "=", or the next word as the option takes it.
bool TakeValue(const std::vector<std::string>& args, size_t* i, const Option& o, bool inlineValue,
               std::string* value, std::string* error) {
  // An inline value is everything after the first '='. "--expect-boot=a=b" gives "a=b", and
  // "--trace=" gives an empty value, which the setter then refuses.
  const std::string& word = args[*i];
  if (inlineValue) {
    *value = word.substr(word.find('=') + 1);
    return true;
  }
  const bool hasNext = *i + 1 < args.size();
  // Only a word made entirely of digits is taken. Otherwise the value stays empty and i does not
  // move. "--monitor 30 img" takes 30, while "--monitor img" leaves img as the image.
  if (o.takes == Takes::OptionalNumber) {
    // SECONDS is optional: a word of digits after it is taken as them (an image named so can be
    // given after --).
    if (hasNext && !args[*i + 1].empty() && args[*i + 1].find_first_not_of("0123456789") == std::string::npos)
      *value = args[++*i];
    return true;
  }
  if (!hasNext) {
    *error = "option " + word + " needs " + Wanted(o);
    return false;
  }
  // Only Takes::Value refuses a following word that looks like an option. AnyText takes it as it
  // is, so "--expect-boot --ready" waits for the text "--ready".
  if (o.takes == Takes::Value && LooksLikeOption(args[*i + 1])) {
    *error = "option " + word + " needs " + Wanted(o) + ", not the option " + args[*i + 1];
    return false;
  }
  *value = args[++*i];
  return true;
}

// What the options say together, once all are read.
bool CheckTogether(const CliOptions& o, const Reading& r, std::string* error) {
  // Rules are checked in order, and only the first conflict found is reported.
  if (o.allPorts && !o.ports.empty()) {
    *error = "--all-ports and --port exclude each other";
  } else if (!o.expectBoot.empty() && !o.expectBootRegex.empty()) {
    *error = "--expect-boot and --expect-boot-regex exclude each other: give one";
  } else if (!o.boxIdRegex.empty() && !o.ExpectsBoot()) {
    *error = "--box-id-regex needs --expect-boot or --expect-boot-regex: the id is read from the boot lines";
  } else if (r.bootTimeoutGiven && !o.ExpectsBoot()) {
    *error = "--boot-timeout goes with --expect-boot or --expect-boot-regex";
  } else if (o.monitor && o.ExpectsBoot()) {
    *error = "--monitor and --expect-boot exclude each other: the monitor shows, the check decides";
  } else if (o.monitor && o.ProductionLine()) {
    *error = "--monitor shows one box on one port; it does not go with a production line";
  } else if (!r.needsReset.empty() && !r.resetGiven) {
    *error = "option " + r.needsReset + " needs --reset-cmd: without one, no box can be reset";
  } else {
    // Each port is compared as text with the ones before it. The same device reached by two
    // different paths, such as a symlink and its target, is not caught here.
    for (size_t i = 0; i < o.ports.size(); ++i)
      if (std::find(o.ports.begin(), o.ports.begin() + static_cast<long>(i), o.ports[i]) !=
          o.ports.begin() + static_cast<long>(i)) {
        *error = "port " + o.ports[i] + " given twice: one box per port";
        return false;
      }
    return true;
  }
  // Reached from each branch that has set an error.
  return false;
}

}  // namespace

const char kCliName[] =
#ifdef _WIN32
    "norqcli";
#else
    "norq";
#endif

// The platform is a parameter, so either platform's help can be built and checked on any machine.
std::string CliUsage(CliPlatform platform) {
  const bool windows = platform == CliPlatform::Windows;
  // One text, with the few words that differ: a technician on Windows reads COM ports and
  // cmd.exe, and sees no option that norqcli would then refuse.
  const std::string name = windows ? "norqcli" : "norq";
  // Continuation lines are indented by the name's length: 4 spaces for norq, 7 for norqcli.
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
      "Loads IMAGE into a set-top box over a serial line. Start " + name + ", then reset the box.\n";
  // On Windows a row's windowsHelp replaces its help. When windowsHelp is "", the option is left
  // out of that help entirely.
  for (const Option& o : kOptions) text += windows && o.windowsHelp ? o.windowsHelp : o.help;
  text += "Exit codes: 0 the box has the whole image (every box, on a production line);\n"
          "            1 the transfer failed (a box failed, or did not boot); 2 bad usage, or a\n"
          "            log or trace refused before any port opens; 3 no serial port could be used;\n";
  text += windows ? "            4 boxes served but not every record written; 130 interrupted by\n"
                    "            Ctrl-C, Ctrl-Break or the console closed.\n"
                  : "            4 boxes served but not every record written; 130, 143, 129 interrupted by\n"
                    "            Ctrl-C, SIGTERM, SIGHUP.\n";
  return text;
}

bool ParseCliOptions(const std::vector<std::string>& args, CliOptions* options, std::string* error) {
  *options = CliOptions{};
  Reading reading;
  reading.options = options;
  bool endOfOptions = false;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Words that do not start with '-', empty words, "-" alone, and every word after "--" are
    // positionals. An image whose name starts with '-' must therefore follow "--".
    if (endOfOptions || a.empty() || a[0] != '-' || a == "-") {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      endOfOptions = true;
      continue;
    }
    bool inlineValue = false;
    const Option* option = FindOption(a, &inlineValue);
    if (!option) {
      *error = "unknown option " + a;
      return false;
    }
    std::string value;
    // TakeValue may move i onto the value's word, so the loop's next step skips it.
    if (option->takes != Takes::Nothing && !TakeValue(args, &i, *option, inlineValue, &value, error)) return false;
    if (!option->apply(reading, *option, value, error)) return false;
  }
  // These checks come after the whole loop, so an unknown option still fails even alongside
  // --help. Help, version and listing need no image and skip CheckTogether.
  if (reading.help) {
    options->action = CliOptions::Action::Help;
    return true;
  }
  if (reading.version) {
    options->action = CliOptions::Action::Version;
    return true;
  }
  if (reading.list) {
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
  // The message names only the first two of the images given.
  if (positional.size() > 1) {
    *error = "more than one image given: " + positional[0] + ", " + positional[1];
    return false;
  }
  options->image = positional[0];
  return CheckTogether(*options, reading, error);
}
