/*
 * Decides whether the log and the trace of a run may be written, and whether two port entries name
 * one device. OutputRefusal identifies the output, compares it with each guarded file by identity,
 * and judges its kind only when no guarded file matches. The first matching guarded file picks the
 * message by its role. HarmfulOutputs checks the log, then the trace, and returns the first
 * refusal.
 */
#include "app/output_guard.h"

#include "platform/file_identity.h"

namespace {

bool IsStandardError(const RunFile& file) { return file.role == RunFile::Role::Trace && file.path == "-"; }

const char* Name(RunFile::Role role) {
  switch (role) {
    case RunFile::Role::Image: return "the image";
    case RunFile::Role::Port: return "the serial port";
    case RunFile::Role::Log: return "the log";
    case RunFile::Role::Trace: break;
  }
  return "the trace";
}

}  // namespace

std::string OutputRefusal(const RunFile& output, const std::vector<RunFile>& guarded) {
  using Kind = platform::FileIdentity::Kind;
  // The trace "-" returns before identification, so it is never looked up as a file of that name.
  if (IsStandardError(output)) return {};
  const std::string cannot = std::string("cannot write ") + Name(output.role) + " " + output.path + ": ";
  const platform::FileIdentity id = platform::IdentifyFile(output.path);
  // With no identity there is nothing to compare, so the refusal carries the system's reason.
  if (id.kind == Kind::Unknown) return cannot + id.error;
  for (const RunFile& other : guarded) {
    // An empty path means the run has no such file, and standard error is no file to collide with.
    if (other.path.empty() || IsStandardError(other)) continue;
    if (!platform::SameFile(id, platform::IdentifyFile(other.path))) continue;
    switch (other.role) {
      case RunFile::Role::Image:
        return cannot + "it would overwrite the image " + other.path + " (the same file). Name another file.";
      case RunFile::Role::Port:
        return cannot + "it is the serial port " + other.path + ", which is being served. Name a file.";
      default:
        return cannot + "it is " + Name(other.role) + " " + other.path +
               " as well (the same file), and each would spoil the other. Name two different files.";
    }
  }
  switch (id.kind) {
    case Kind::Missing:
    // A missing file is fine: opening it creates it.
    case Kind::Regular:
      return {};
    case Kind::Directory:
      return cannot + "it is a folder. Name a file in it.";
    default:
      return cannot + "it is not a regular file (a pipe would hold norq until something reads it, a device "
             "would swallow or garble what is written). Name a file" +
             (output.role == RunFile::Role::Trace ? ", or - for standard error." : ".");
  }
}

std::string HarmfulOutputs(const std::string& image, const std::string& log, const std::string& trace,
                           const std::vector<std::string>& ports) {
  using Role = RunFile::Role;
  std::vector<RunFile> guarded = {{Role::Image, image}};
  for (const std::string& port : ports) guarded.push_back({Role::Port, port});
  // The log is checked against the trace too. With log and trace both "out.txt", this check
  // refuses first with "it is the trace out.txt as well".
  if (!log.empty()) {
    std::vector<RunFile> others = guarded;
    others.push_back({Role::Trace, trace});
    if (std::string refusal = OutputRefusal({Role::Log, log}, others); !refusal.empty()) return refusal;
  }
  if (!trace.empty()) {
    // An empty log is skipped inside OutputRefusal, because the loop there passes over empty
    // paths.
    guarded.push_back({Role::Log, log});
    if (std::string refusal = OutputRefusal({Role::Trace, trace}, guarded); !refusal.empty()) return refusal;
  }
  return {};
}

std::string SamePortTwice(const PortList& ports) {
  using Kind = platform::FileIdentity::Kind;
  std::vector<platform::FileIdentity> ids;
  for (const SSerInfo& port : ports) ids.push_back(platform::IdentifyFile(port.strDevicePath));
  for (size_t i = 0; i < ports.size(); ++i) {
    // A name that is not there yet is no port at all: the open tells of it.
    if (ids[i].kind == Kind::Missing) continue;
    // Only earlier entries are compared, so each pair is checked once and the earlier name is
    // reported first.
    for (size_t j = 0; j < i; ++j) {
      if (!platform::SameFile(ids[i], ids[j])) continue;
      const std::string& a = ports[j].strDevicePath;
      const std::string& b = ports[i].strDevicePath;
      // Equal strings mean the same name was written twice.
      return (a == b ? "the port " + a + " is given twice, under two names"
                     : "the ports " + a + " and " + b + " are one port under two names") +
             ": one box per port, so give each port once.";
    }
  }
  return {};
}
