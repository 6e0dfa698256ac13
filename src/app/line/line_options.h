// What a production line is asked to do, whoever asks: the norq command fills it from its words,
// another front end from its own settings. The line sees nothing else of the command.
#pragma once
#include <string>
#include <vector>

struct LineOptions {
  std::vector<std::string> ports;  // every port named, in order (patterns included)
  std::string image;
  bool quiet = false;
  // Several ports, box after box, a record per box.
  bool allPorts = false;
  bool repeat = false;
  unsigned count = 0;  // boxes per port; 0: no limit (with repeat) or one box
  std::string logPath;
  bool json = false;  // JSON lines for scripts on standard output
  // Identity: the station's name in every record and event (empty: the host's name); an
  // expression whose first group in the first boot line it matches is the record's box_id.
  std::string station;
  std::string boxIdRegex;
  // A line with nobody at it: the reset hook runs each time a port waits for a box (it switches
  // the box's supply), runs again after resetAfter seconds while no box speaks, and a failed box
  // is served again after a reset, retries times.
  std::string resetCmd;
  unsigned resetTimeout = 30;  // seconds a hook may run before it is ended
  unsigned resetAfter = 0;     // seconds without a word before the hook runs again; 0: never
  unsigned resetTries = 3;     // resets in all before a port counts its box as never come
  unsigned retries = 0;        // tries after a failed one
  std::string trace;        // a file, or "-" for standard error; empty: none
  bool requireAll = false;  // a box done without asking for every byte fails
  // The live page and the metrics (Linux). Port 0: none.
  std::string httpHost = "127.0.0.1";
  unsigned httpPort = 0;
  // After the box's DONE (see box_words.h): this text or this expression (one of them, empty
  // when not given) within bootTimeout seconds.
  std::string expectBoot;
  std::string expectBootRegex;
  unsigned bootTimeout = 60;
  bool ExpectsBoot() const { return !expectBoot.empty() || !expectBootRegex.empty(); }
};
