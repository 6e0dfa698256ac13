#include "app/output_guard.h"

#include "platform/file_identity.h"

std::string OutputRefusal(const std::string& role, const std::string& path, const std::vector<GuardedFile>& guarded) {
  using Kind = platform::FileIdentity::Kind;
  if (role == "trace" && path == "-") return {};
  const std::string cannot = "cannot write the " + role + " " + path + ": ";
  const platform::FileIdentity id = platform::IdentifyFile(path);
  if (id.kind == Kind::Unknown) return cannot + id.error;
  for (const GuardedFile& other : guarded) {
    if (other.path.empty() || (other.path == "-" && other.role == "the trace")) continue;
    if (!platform::SameFile(id, platform::IdentifyFile(other.path))) continue;
    if (other.role == "the image")
      return cannot + "it would overwrite the image " + other.path + " (the same file). Name another file.";
    if (other.role == "the serial port")
      return cannot + "it is the serial port " + other.path + ", which is being served. Name a file.";
    return cannot + "it is " + other.role + " " + other.path + " as well (the same file), and each would spoil the "
           "other. Name two different files.";
  }
  switch (id.kind) {
    case Kind::Missing:
    case Kind::Regular:
      return {};
    case Kind::Directory:
      return cannot + "it is a folder. Name a file in it.";
    default:
      return cannot + "it is not a regular file (a pipe would hold norq until something reads it, a device "
             "would swallow or garble what is written). Name a file" + (role == "trace" ? ", or - for standard error." : ".");
  }
}

std::string HarmfulOutputs(const std::string& image, const std::string& log, const std::string& trace,
                           const std::vector<std::string>& ports) {
  std::vector<GuardedFile> guarded = {{"the image", image}};
  for (const std::string& port : ports) guarded.push_back({"the serial port", port});
  if (!log.empty()) {
    std::vector<GuardedFile> others = guarded;
    others.push_back({"the trace", trace});
    if (std::string refusal = OutputRefusal("log", log, others); !refusal.empty()) return refusal;
  }
  if (!trace.empty()) {
    guarded.push_back({"the log", log});
    if (std::string refusal = OutputRefusal("trace", trace, guarded); !refusal.empty()) return refusal;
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
    for (size_t j = 0; j < i; ++j) {
      if (!platform::SameFile(ids[i], ids[j])) continue;
      const std::string& a = ports[j].strDevicePath;
      const std::string& b = ports[i].strDevicePath;
      return (a == b ? "the port " + a + " is given twice, under two names"
                     : "the ports " + a + " and " + b + " are one port under two names") +
             ": one box per port, so give each port once.";
    }
  }
  return {};
}
