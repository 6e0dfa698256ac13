#include "app/cli/diagnosis.h"

#include "download/sha256.h"
#include "platform/file.h"

bool OpenTrace(const CliOptions& options, FrameTrace& trace, std::string* error) {
  if (options.trace.empty()) return true;
  // Opening the trace empties its file: named by mistake as the image, it would destroy it.
  if (options.trace != "-" && platform::FullPath(options.trace) == platform::FullPath(options.image)) {
    *error = "the trace would overwrite the image " + options.image + ": name another file";
    return false;
  }
  if (!trace.Open(options.trace)) {
    *error = "cannot write the trace to " + options.trace;
    return false;
  }
  return true;
}

bool TransferDiagnosis::Prepare(std::string* error) {
  if (!OpenTrace(m_options, m_trace, error)) return false;
  m_observers.Add(&m_record);
  if (m_trace.IsOpen()) m_observers.Add(&m_trace);
  return true;
}

void TransferDiagnosis::Watch(CCommThread& comm, std::shared_ptr<const ImageSnapshot> image) {
  m_image = std::move(image);
  m_record.Reset();
  comm.SetFrameObserver(&m_observers);
}

EndReport TransferDiagnosis::Report() const {
  // The bytes the box was served, not the file as it may be by now.
  const uint64_t size = m_image ? m_image->Size() : 0;
  EndReport report = m_record.Report(size);
  if (m_image) report.strSha256 = m_image->Sha256Hex();
  return report;
}

int TransferDiagnosis::Finish(int code, std::FILE* out) const {
  const EndReport report = Report();
  for (const std::string& line : DescribeEndReport(report)) {
    const bool warning = line.rfind("warning:", 0) == 0;
    // Doubt about what the box got is told even to a quiet run: its exit code alone says success.
    if (warning || !m_options.quiet) std::fprintf(out, "norq: %s\n", line.c_str());
  }
  if (code == 0 && m_options.requireAll && IsShortFinish(report)) {
    std::fprintf(out, "norq: failed: --require-all, and the box did not ask for the whole image\n");
    return 1;
  }
  return code;
}
