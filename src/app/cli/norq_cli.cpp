// The norq command: the dialog's automatic start in a terminal. Probes the image, opens the
// port, waits for the box as long as it takes, serves it, and tells the outcome by exit code.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/cli/cli_options.h"
#include "app/cli/diagnosis.h"
#include "platform/file.h"
#include "platform/latency.h"
#include "ports/discovery.h"
#include "ports/port_listing.h"
#include "ports/usb_identity.h"
#include "ui/combo_model.h"
#include "ui/console_host.h"
#include "ui/norq_dlg.h"
#include "ui/registry_settings.h"
#include "ui/settings.h"

namespace {

enum ExitCode { kCompleted = 0, kFailed = 1, kUsage = 2, kNoPort = 3, kInterrupted = 130 };

// The settings the dialog keeps, in the file-backed store. With --port, the port named on the
// command line is the one to select whatever was saved.
class CliSettings : public RegistrySettings {
 public:
  explicit CliSettings(std::string forcedPort) : m_forcedPort(std::move(forcedPort)) {}
  void LoadOrCreate(std::string* port, std::string* file) override {
    RegistrySettings::LoadOrCreate(port, file);
    if (!m_forcedPort.empty()) *port = m_forcedPort;
  }

 private:
  std::string m_forcedPort;
};

void DiscoverQuietly(PortList& list) {
  try {
    EnumeratePorts(list, FALSE);
  } catch (const std::string& text) {
    std::fprintf(stderr, "norq: port discovery stopped early: %s\n", text.c_str());
  }
}

int ListPorts(bool json) {
  PortList list;
  DiscoverQuietly(list);
  const LinuxPortTree tree = LinuxPortTreeFromEnvironment();
  std::vector<SPortIdentity> ports;
  for (const SSerInfo& info : list) ports.push_back(IdentifyPort(info, tree));
  for (const std::string& line : json ? FormatIdentitiesJson(ports) : FormatIdentities(ports))
    std::printf("%s\n", line.c_str());
  return list.empty() ? kNoPort : kCompleted;
}

void PrintPortsFound() {
  PortList list;
  DiscoverQuietly(list);
  std::fprintf(stderr, "norq: serial ports found:\n");
  for (const std::string& line : FormatPortList(list)) std::fprintf(stderr, "  %s\n", line.c_str());
}

// The port the user named: the discovered entry for that device when there is one (it has the
// friendly name), else an entry of its own (a pseudo-terminal, a device discovery skips).
SSerInfo EntryFor(const std::string& device) {
  PortList list;
  DiscoverQuietly(list);
  for (const SSerInfo& info : list)
    if (info.strDevicePath == device || info.strPortName == device || SameDevice(info.strDevicePath, device))
      return info;  // a stable name (/dev/serial/by-id/...) finds the port it links to
  SSerInfo info;
  info.strDevicePath = device;
  info.strFriendlyName = device;
  info.strDescription = device;
  return info;
}

int ExplainOpenFailure(const CNorqDlg& dlg, const std::string& device) {
  switch (dlg.m_comm.LastOpenError()) {
    case platform::OpenError::Busy:
      std::fprintf(stderr, "norq: %s is busy: another program is using it. Close that program and try again.\n",
                   device.c_str());
      break;
    case platform::OpenError::Denied:
      std::fprintf(stderr,
                   "norq: no permission to open %s. Add yourself to the dialout group "
                   "(sudo usermod -aG dialout $USER), log out and in again, and retry.\n",
                   device.c_str());
      break;
    case platform::OpenError::NotFound:
      std::fprintf(stderr, "norq: %s does not exist or is not a serial device.\n", device.c_str());
      PrintPortsFound();
      break;
    default:
      std::fprintf(stderr, "norq: %s could not be opened or set to 115200 8N1.\n", device.c_str());
      break;
  }
  return kNoPort;
}

void ExplainFailure(const std::string& status) {
  const char* hint = nullptr;
  if (status == "Error : File open error.")
    hint = "the image could not be opened: check the path and its permissions";
  else if (status == "Error : File size is over.")
    hint = "the box asked for bytes past the end of the image: is this the right image for this box?";
  else if (status == "Error : Reading is fail.")
    hint = "the image could not be read at the offset the box asked for";
  else if (status == "External Error Occurred!")
    hint = "the box stopped asking for data: check the cable, then reset the box and run norq again";
  if (hint) std::fprintf(stderr, "norq: %s\n", hint);
}

// Ctrl-C and termination go to a thread of their own, which asks the user-interface thread to
// close the port and stop; a handler would not be allowed to do that.
struct SignalWatch {
  sigset_t set;
  pthread_t thread{};
  UiLoop* loop = nullptr;
  CNorqDlg* dlg = nullptr;
  std::atomic<bool> interrupted{false};

  static void* Run(void* arg) {
    auto* self = static_cast<SignalWatch*>(arg);
    int sig = 0;
    sigwait(&self->set, &sig);
    if (sig == SIGUSR2) return nullptr;  // our own shutdown
    self->interrupted = true;
    CNorqDlg* dlg = self->dlg;
    UiLoop* loop = self->loop;
    loop->Post([dlg, loop] {
      dlg->Shutdown();
      loop->Quit(kInterrupted);
    });
    return nullptr;
  }
};

int Transfer(const CliOptions& options) {
  errno = 0;
  if (!platform::CanOpenForReading(options.image)) {
    std::fprintf(stderr, "norq: cannot open image %s: %s\n", options.image.c_str(),
                 errno ? std::strerror(errno) : "not a readable file");
    return kFailed;
  }
  TransferDiagnosis diagnosis(options);
  std::string traceError;
  if (!diagnosis.Prepare(&traceError)) {
    std::fprintf(stderr, "norq: %s\n", traceError.c_str());
    return kUsage;
  }
  // The port: the one named; else the last one used, when it is still there; else the first found.
  bool havePort = false;
  SSerInfo chosen;
  if (!options.port.empty()) {
    struct stat st {};
    if (stat(options.port.c_str(), &st) != 0) {
      std::fprintf(stderr, "norq: %s does not exist.\n", options.port.c_str());
      PrintPortsFound();
      return kNoPort;
    }
    chosen = EntryFor(options.port);
    havePort = true;
  } else {
    PortList list;
    DiscoverQuietly(list);
    std::string savedPort, savedFile;
    LoadSettings(savedPort, savedFile);
    ComboModel lines;
    for (const SSerInfo& info : list) lines.Insert(lines.Count(), info.strFriendlyName, &info);
    int line = savedPort.empty() ? -1 : lines.SelectString(0, savedPort);
    if (line < 0 && !list.empty()) line = 0;
    if (line >= 0) {
      chosen = *lines.GetItemData(line);
      havePort = true;
    }
  }

  // Said once, when the port opens and before the box is waited for.
  if (!options.quiet) platform::SetLatencyHintHandler([](const std::string& hint) {
    std::fprintf(stderr, "norq: %s\n", hint.c_str());
  });
  ConsoleHost host(stderr, options.quiet, isatty(STDERR_FILENO) != 0);
  CliSettings settings(chosen.strFriendlyName);
  DialogServices services;
  services.settings = &settings;
  services.discoverPorts = [havePort, chosen](PortList& list) {
    if (havePort) list.push_back(chosen);
  };

  // Block the signals before any thread starts, so that only the watch thread takes them.
  SignalWatch watch;
  sigemptyset(&watch.set);
  sigaddset(&watch.set, SIGINT);
  sigaddset(&watch.set, SIGTERM);
  sigaddset(&watch.set, SIGHUP);
  sigaddset(&watch.set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &watch.set, nullptr);

  int code = kFailed;
  {
    CNorqDlg dlg(options.image, host, services);
    host.Attach(dlg);
    diagnosis.Watch(dlg.m_comm);
    watch.loop = &host.Loop();
    watch.dlg = &dlg;
    pthread_create(&watch.thread, nullptr, &SignalWatch::Run, &watch);

    dlg.OnInitDialog();
    if (dlg.m_portList.empty()) {
      std::fprintf(stderr, "norq: no serial ports found. Plug in the adapter, or name it with --port.\n");
      code = kNoPort;
    } else if (!dlg.IsWorkerAlive() && !host.Loop().Quitting()) {
      // The automatic start did not get as far as the worker: the file or the port failed.
      if (dlg.m_strStatus == "Initializing Failed!") {
        code = ExplainOpenFailure(dlg, chosen.strDevicePath);
      } else {
        std::fprintf(stderr, "norq: %s\n", dlg.m_strStatus.c_str());
        code = kFailed;
      }
    } else {
      // Remember the port that worked, as choosing it in the window would.
      int sel = host.ComboGetCurSel();
      if (sel >= 0) settings.SavePort(host.ComboGetText(sel));
      code = host.Loop().Run();
      if (watch.interrupted) code = kInterrupted;
      host.EndBar();
      const std::vector<std::string>& statuses = host.Statuses();
      const std::string last = statuses.empty() ? std::string() : statuses.back();
      if (code == kCompleted) {
        double seconds = host.TransferSeconds();
        double bytes = static_cast<double>(host.BytesServed());
        if (!options.quiet)
          std::fprintf(stderr, "norq: done: %.0f bytes in %.1f s (%.0f B/s)\n", bytes, seconds,
                       seconds > 0 ? bytes / seconds : 0.0);
      } else if (code == kInterrupted) {
        std::fprintf(stderr, "norq: interrupted; the port is closed.\n");
      } else {
        ExplainFailure(last);
      }
      if (code != kInterrupted) code = diagnosis.Finish(code, stderr);
    }
    dlg.Shutdown();
  }
  pthread_kill(watch.thread, SIGUSR2);
  pthread_join(watch.thread, nullptr);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  CliOptions options;
  std::string error;
  if (!ParseCliOptions(args, &options, &error)) {
    std::fprintf(stderr, "norq: %s\n%s", error.c_str(), kCliUsage);
    return kUsage;
  }
  switch (options.action) {
    case CliOptions::Action::Help:
      std::fputs(kCliUsage, stdout);
      return kCompleted;
    case CliOptions::Action::Version:
      std::printf("norq %s\n", NORQ_VERSION);
      return kCompleted;
    case CliOptions::Action::ListPorts:
      return ListPorts(options.json);
    case CliOptions::Action::Transfer:
      break;
  }
  return Transfer(options);
}
