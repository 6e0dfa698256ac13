// The norq command's exit codes: a box's verdict chooses one, and so does every front end that
// ends a run. A run ended by a signal exits with 128 + its number, as a shell reports a process
// the signal killed: 130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP.
// kRecordsLost: the boxes were served, but not every box's record reached the log or --json.
#pragma once

enum ExitCode { kCompleted = 0, kFailed = 1, kUsage = 2, kNoPort = 3, kRecordsLost = 4, kInterrupted = 130 };
