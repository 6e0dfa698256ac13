// The record of one finished box, as a JSON object on one line: written to the --log file and,
// with --json, to standard output. The log file is only ever appended to.
#pragma once
#include <cstdint>
#include <string>

#include "station/port_station.h"
#include "ports/port_identity.h"
#include "ports/serinfo.h"

struct ImageFacts {
  std::string path;  // absolute
  uint64_t size = 0;
  std::string sha256;
};

// "2026-12-13T04:05:06.789Z" for now.
std::string UtcTimestamp();
// How a record names a box's end.
struct BoxRecordFacts {
  const char* outcome = "failed";  // "completed", "failed" or "interrupted"
  const char* reason = "";         // a stable word: "completed", "silent", "port-gone", ...
  const char* reasonText = "";     // the same in plain words
  bool completed = false;          // the outcome is "completed"
  bool bootExpected = false;       // --expect-boot: the record has boot_seen, boot_seconds, boot_log
  std::string portById;            // the port's /dev/serial/by-id name; empty: it has none
  std::string station, version;    // who wrote the record
  std::string boxId;               // from --box-id-regex; empty: null
};
// {"event":"box",...}: time, station, version, port (with its USB identity where known), box_id, image, outcome and reason,
// numbers, and with a boot check what the box printed after the load.
std::string BoxRecordJson(const SSerInfo& port, const ImageFacts& image, const BoxResult& result,
                          const BoxRecordFacts& facts);
// The box's tries and resets as record fields, each after a comma: attempts, tries (each try's
// reason word, "no-box" for a retry whose box never spoke), resets, and the hook's last run
// (exit_code, timed_out, output: its last line) or null when no hook ran.
std::string ResetJson(const BoxResult& result);
// The end report's facts as record fields, each after a comma: requests, refused frames, bytes
// covered, the ranges never asked for ([first, last] offsets, the first 16, with their count and
// bytes), whether the box said done before its hello or any request, and whether the finish
// leaves doubt about the image (short_finish).
std::string EndReportJson(const EndReport& report);
// The port as the records show it: {"device":..,"name":..,"usb":null|{friendly_name, description,
// vendor_id, product_id, serial, location}}, the adapter's texts empty where not known.
std::string PortJson(const SSerInfo& port);

// The --log file, opened for appending at the start; every line is flushed to the disk as its box
// ends, so that a crash or Ctrl-C loses nothing already finished. A record is in the log whole or
// not at all: a reader (a script, a database import) must never meet half a line.
class BoxLog {
 public:
  BoxLog() = default;
  ~BoxLog();
  BoxLog(const BoxLog&) = delete;
  BoxLog& operator=(const BoxLog&) = delete;
  // false with *error set when the file cannot be opened for appending, or is no regular file
  // (a FIFO would hold the run until something reads it; it is never waited for).
  bool Open(const std::string& path, std::string* error);
  bool IsOpen() const { return m_fd >= 0; }
  // false with *error (why) when the line is not in the log: it could not be written whole (what
  // was written of it is cut off again), it could not be synced to the disk, or the file was
  // deleted meanwhile (what is written there is lost for good).
  bool Append(const std::string& line, std::string* error);

 private:
  int m_fd = -1;
  bool m_syncable = false;  // the file system takes a sync
};
