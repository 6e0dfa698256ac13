// What the command makes of each way a transfer can end: the record's reason and words, the
// single command's exit code and the hint that says what to do. One table, from the core's typed
// ends; nothing here is decided by a status text.
#pragma once
#include <string>

#include "download/transfer_core.h"

// The record's reason is the end's stable word, TransferEndName: "completed", "silent", ...
struct EndFacts {
  const char* reasonText;  // the reason in plain words
  int exitCode;            // of a single transfer that ends so (a signal's own code replaces 130)
  const char* hint;        // what to do about it; nullptr when there is nothing to do
};

const EndFacts& FactsFor(TransferEnd end);

// The record's outcome: "completed", "interrupted", or "failed".
const char* OutcomeWord(TransferEnd end);
