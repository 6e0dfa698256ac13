// What the command makes of each way a transfer can end: the record's reason and words, the
// single command's exit code and the hint that says what to do. One table, from the core's typed
// ends; nothing here is decided by a status text.
#pragma once
#include <string>

#include "station/box_words.h"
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

// A box whose load completed and whose boot check then failed: its reason ("no-boot",
// "boot-mismatch", "port-gone", "interrupted") in place of "completed". nullptr when the check
// passed or was not made. Its exit code is that of the reason's end (1; 130 for interrupted).
struct BootFacts {
  const char* reason;
  const char* reasonText;
  const char* hint;
};
const BootFacts* BootFailure(BootCheck::Verdict verdict);
