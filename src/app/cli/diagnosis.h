// What the norq command adds around one transfer for diagnosis: the frame trace (--trace) and
// the honest end report (bytes served, the image's SHA-256, ranges never asked for,
// --require-all).
#pragma once
#include <cstdio>
#include <string>

#include "app/cli/cli_options.h"
#include <memory>

#include "download/end_report.h"
#include "download/image_snapshot.h"
#include "link/comm_thread.h"
#include "link/frame_trace.h"

// Opens the --trace the options name, if any; false with *error when it cannot be written.
// HarmfulOutputs has looked at it first.
bool OpenTrace(const CliOptions& options, FrameTrace& trace, std::string* error);

class TransferDiagnosis {
 public:
  explicit TransferDiagnosis(const CliOptions& options) : m_options(options) {}
  // Opens the trace when one was asked for. false with *error when it cannot be written.
  bool Prepare(std::string* error);
  // Watches the connection's frames; before the transfer starts. image: the bytes served, of
  // which the report gives the size and SHA-256 (nullptr: they could not be read).
  void Watch(CCommThread& comm, std::shared_ptr<const ImageSnapshot> image);
  // The end report of the transfer just ended.
  EndReport Report() const;
  // Tells the end report on out (the summary unless quiet, warnings always) and returns the exit
  // code: code, or 1 when --require-all is given and the box finished without the whole image.
  int Finish(int code, std::FILE* out) const;

 private:
  const CliOptions& m_options;
  FrameTrace m_trace;
  TransferRecord m_record;
  std::shared_ptr<const ImageSnapshot> m_image;
  FrameObserverList m_observers;
};
