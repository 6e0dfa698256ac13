// What the production line tells its outputs: one typed event, emitted once by the line and taken
// by every output (the board, --json, the log, the page) on that output's own thread. The words
// for people and the JSON are chosen by each output, never decided here by a text.
// Header only: the page takes these events as they are, without linking the line.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "link/comm_alert.h"
#include "ports/serinfo.h"

// What a port is doing, as its tile and norq_port_state show it; after a box, how it ended.
// Stalled: serving, but the box has asked for nothing for a while (the watchdog has not ended it yet).
enum class PortState { Waiting, Serving, Stalled, Booting, Completed, Failed, Interrupted, Gone };
constexpr PortState kPortStates[] = {PortState::Waiting,   PortState::Serving,     PortState::Stalled,
                                     PortState::Booting,   PortState::Completed,   PortState::Failed,
                                     PortState::Interrupted, PortState::Gone};
// The word for the page's script, the state JSON and the metrics' label: "waiting", "serving", ...
inline const char* PortStateWord(PortState state) {
  switch (state) {
    case PortState::Waiting:
      return "waiting";
    case PortState::Serving:
      return "serving";
    case PortState::Stalled:
      return "stalled";
    case PortState::Booting:
      return "booting";
    case PortState::Completed:
      return "completed";
    case PortState::Failed:
      break;
    case PortState::Interrupted:
      return "interrupted";
    case PortState::Gone:
      return "gone";
  }
  return "failed";
}

// Why a port could serve no more: another program holds it, it would not open, or it went away.
enum class PortFailure { Busy, OpenFailed, Gone };
inline const char* PortFailureWord(PortFailure failure) {
  switch (failure) {
    case PortFailure::Busy:
      return "busy";
    case PortFailure::OpenFailed:
      break;
    case PortFailure::Gone:
      return "port-gone";
  }
  return "open-failed";
}

struct LineEvent {
  // Start: what the line loads and with what, before its first box. Status: a port waits, serves,
  // boots or has stalled. Progress: a box's bytes so far. Alert: a word of the link's about a port
  // (the board's only). Box: a box has ended, with its record. PortFailed: a port could not be
  // opened or went away. PortJoined: a port joined the line as it runs (a new one at the end, or
  // one that came back); PortLeft: a port whose device went away. Reset: the reset hook ran for a
  // box; Retry: a box failed a try and is served again. Stopping: the line takes no new box and
  // ends after the boxes in progress. End: every station has ended.
  enum class Kind { Start, Status, Progress, Alert, Box, PortFailed, PortJoined, PortLeft, Reset, Retry, Stopping, Notice, End };
  Kind kind = Kind::Status;
  size_t port = 0;      // every event about one port: its index on the line
  std::string device;   // and its device name
  std::string text;     // Status, Alert, PortFailed, Reset, Retry, Stopping, Notice: in plain words;
                        // Box: why the log could not keep its record
  CommAlert alert = CommAlert::ReceiveQueueFull;  // Alert: what the link had to say

  // Start
  struct Image {
    std::string path, sha256;
    uint64_t size = 0;
  } image;
  std::vector<SSerInfo> ports;   // Start: every port; PortFailed, PortJoined, PortLeft: the one
  std::string station, version;  // Start: who serves
  double startTime = 0;          // Start: seconds since 1970 (UTC)
  unsigned boxesPerPort = 0;     // Start: --count's N, or 0 while the line repeats without end
  std::vector<std::string> failureReasons;  // Start: every reason word a failed box can have

  // Status
  PortState state = PortState::Waiting;  // Waiting, Serving, Booting or Stalled; PortFailed: Failed or Gone
  unsigned box = 0;                      // Serving: the box's number on its port, from 1; Box, Reset, Retry: the box's

  // Progress; bytes and seconds also for Box; seconds also for a Stalled status: how long the box
  // has asked for nothing
  uint64_t bytes = 0, total = 0;
  double seconds = 0;
  bool resumed = false;  // a stalled box asks again

  // Box
  PortState outcome = PortState::Failed;  // Completed, Failed or Interrupted
  std::string reason, reasonText;         // the reason's stable word, and in plain words
  std::string time;                       // when it ended (UTC)
  std::string boxId;                      // the box's own id (--box-id-regex), or empty
  bool noBox = false;                     // failed because no box came after every reset
  unsigned attempts = 1;                  // the tries it took
  bool bootSeen = false;                  // --expect-boot: the box booted, in bootSeconds
  double bootSeconds = 0;
  std::string warning;                    // a doubt about what it got (a short finish), or empty
  std::string record;                     // the box's record, one JSON object as the log keeps it
  bool logged = true;                     // with a log: the record is in it
  // The line's tally once this box is counted: its port's and the whole line's. Interrupted boxes
  // are counted apart: the line stopped them, they are neither completed nor failed.
  unsigned portCompleted = 0, portFailed = 0, portInterrupted = 0, lineCompleted = 0, lineFailed = 0,
           lineInterrupted = 0;

  // PortFailed
  PortFailure failure = PortFailure::OpenFailed;

  // Reset: the hook's exit code (hookExited false: it was not started, timed out, was cancelled
  // or was killed by a signal), whether it timed out, whether the board shows it over a failed
  // box's reason (it went wrong)
  bool hookExited = false, timedOut = false, resetWentWrong = false;
  int exitCode = 0;
  unsigned resets = 0;
  // Retry: the failed try's number and its end's stable word
  unsigned attempt = 0;

  // Stopping
  unsigned boxesInProgress = 0;

  // End
  unsigned completed = 0, failed = 0, interruptedBoxes = 0;
  bool interrupted = false, drained = false;
  bool withResets = false;  // --reset-cmd: the counts below are told
  unsigned resetRuns = 0, retries = 0, neverCame = 0;
  unsigned recordsUnwritten = 0;  // records the log could not keep (told only with a log)
  bool hasLog = false;

  // An event about one port: its index on the line and its device.
  static LineEvent AboutPort(Kind kind, size_t port, const SSerInfo& info) {
    LineEvent event;
    event.kind = kind;
    event.port = port;
    event.device = info.strDevicePath;
    return event;
  }
};
