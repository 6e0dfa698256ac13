// What a run writes besides the box's line (the --log of box records, the frame trace) must harm
// nothing: not the image being served (a trace empties its file, a log appends to it), not the
// other output, not a serial port being served. And it must be a file: opening a FIFO for writing
// waits for a reader for ever, a device swallows or garbles the records. Files are compared by
// what the system says they are, so that a link, a hard link or "a/../b" is seen through. Both
// front ends ask before anything is opened.
#pragma once
#include <string>
#include <vector>

#include "ports/serinfo.h"

// A file of the run, by what it is to the run.
struct RunFile {
  enum class Role { Image, Port, Log, Trace } role;
  std::string path;  // empty: the run has none; "-" for the trace: standard error
};

// Why output (the log or the trace) must not be written, in words for the user that start
// "cannot write the <log|trace> <path>: "; empty when it may be written. The trace "-" (standard
// error) is always fine.
std::string OutputRefusal(const RunFile& output, const std::vector<RunFile>& guarded);

// The refusal for the first harmful output of a run (log and trace may be empty: not asked for),
// against the image, the ports named and each other; empty when both may be written.
std::string HarmfulOutputs(const std::string& image, const std::string& log, const std::string& trace,
                           const std::vector<std::string>& ports);

// Two entries naming one port (a link and its device, /dev/pts/../pts/3): the second open would
// find the port busy with the first. Empty when every port is given once.
std::string SamePortTwice(const PortList& ports);
