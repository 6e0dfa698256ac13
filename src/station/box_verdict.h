// The one verdict on a box: what its result (the transfer's end, a short finish, a box that never
// came, the boot check, an image that changed while it was served) comes to. The single command,
// the line's records, its board, its page and its metrics all take the outcome, the reason and
// the exit code from here; each front end only chooses how to say them.
#pragma once
#include <string>
#include <vector>

#include "station/port_station.h"

enum class BoxOutcome { Completed, Failed, Interrupted };

// Why a box ended as it did. The transfer's own ends first, in the order of TransferEnd.
enum class BoxReason {
  NotEnded,
  Completed,
  PastEnd,
  ReadFailed,
  Silent,
  PortGone,
  Stopped,
  ImageUnreadable,
  NothingServed,     // done before it was served a byte of a non-empty image
  ShortFinish,       // done without asking for the whole image, under --require-all
  NoBox,             // no word after every reset
  NoBoot,            // loaded; nothing came after
  BootMismatch,      // loaded; it printed lines, none the expected one
  PortGoneBooting,   // loaded; the port went away while it booted
  StoppedBooting,    // loaded; interrupted while it booted
};

// The record's words: "completed", "failed", "interrupted".
const char* OutcomeWord(BoxOutcome outcome);
// The record's reason, a stable word: "completed", "silent", "nothing-served", "no-boot", ...
const char* ReasonWord(BoxReason reason);
// Every reason word a failed box can have, each once: the metrics give each a series from the start.
std::vector<std::string> FailureReasonWords();

struct VerdictRules {
  bool requireAll = false;  // a box done without asking for every byte fails
  // Served from its file, the image changed under the boxes: why (a failed read says this instead).
  const char* imageChanged = nullptr;
};

struct BoxVerdict {
  BoxOutcome outcome = BoxOutcome::Failed;
  BoxReason reason = BoxReason::NotEnded;
  std::string reasonText;      // the reason in plain words
  const char* hint = nullptr;  // what to do about it; nullptr when there is nothing to do
  int exitCode = 1;            // of a single command that ends so (a signal's own code replaces 130)
  // Done without having asked for the whole image: warned of always, a failure under --require-all.
  bool shortFinish = false;
  bool Completed() const { return outcome == BoxOutcome::Completed; }
};

BoxVerdict JudgeBox(const BoxResult& result, const VerdictRules& rules);
