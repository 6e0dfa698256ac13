// The norq command: the dialog's automatic start in a terminal. Probes the image, opens the
// port, waits for the box as long as it takes, serves it, and tells the outcome by exit code.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/cli/cli_console.h"
#include "app/cli/cli_options.h"
#include "app/cli/cli_ports.h"
#include "app/cli/production_line.h"
#include "norq_version.h"
#include "platform/file.h"
#include "ports/discovery.h"
#include "ports/port_listing.h"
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

int ListPorts() {
  PortList list;
  DiscoverQuietly(list);
  for (const std::string& line : FormatPortList(list)) std::printf("%s\n", line.c_str());
  return list.empty() ? kNoPort : kCompleted;
}

int ExplainOpenFailure(const CNorqDlg& dlg, const std::string& device) {
  bool listPorts = false;
  const std::string text = OpenFailureText(dlg.m_comm.LastOpenError(), device, &listPorts);
  std::fprintf(stderr, "norq: %s\n", text.c_str());
  if (listPorts) PrintPortsFound();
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

int Transfer(const CliOptions& options) {
  errno = 0;
  if (!platform::CanOpenForReading(options.image)) {
    std::fprintf(stderr, "norq: cannot open image %s: %s\n", options.image.c_str(),
                 errno ? std::strerror(errno) : "not a readable file");
    return kFailed;
  }
  // The port: the one named; else the last one used, when it is still there; else the first found.
  bool havePort = false;
  SSerInfo chosen;
  if (!options.port.empty()) {
    if (!PortMayExist(options.port)) {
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

  ConsoleHost host(stderr, options.quiet, StderrIsTerminal());
  CliSettings settings(chosen.strFriendlyName);
  DialogServices services;
  services.settings = &settings;
  services.discoverPorts = [havePort, chosen](PortList& list) {
    if (havePort) list.push_back(chosen);
  };

  InterruptWatch watch;
  watch.Block();

  int code = kFailed;
  {
    CNorqDlg dlg(options.image, host, services);
    host.Attach(dlg);
    UiLoop* loop = &host.Loop();
    watch.Start([&dlg, loop] {
      CNorqDlg* pDlg = &dlg;
      loop->Post([pDlg, loop] {
        pDlg->Shutdown();
        loop->Quit(kInterrupted);
      });
    });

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
      if (watch.Interrupted()) code = kInterrupted;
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
    }
    dlg.Shutdown();
  }
  watch.Stop();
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
      return ListPorts();
    case CliOptions::Action::Transfer:
      break;
  }
  if (options.ProductionLine()) {
    InterruptWatch watch;
    watch.Block();
    ProductionLine line(options);
    const int code = line.Prepare();
    if (code != kCompleted) return code;
    watch.Start([&line] { line.Interrupt(); });
    const int result = line.Run();
    watch.Stop();
    return result;
  }
  return Transfer(options);
}
