// The norq command: the dialog's automatic start in a terminal. Probes the image, opens the
// port, waits for the box as long as it takes, serves it, and tells the outcome by exit code.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/cli/cli_console.h"
#include "app/cli/cli_options.h"
#include "app/cli/cli_ports.h"
#include "app/cli/diagnosis.h"
#include "app/cli/production_line.h"
#include "norq_version.h"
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

int ListPorts(bool json) {
#ifdef _WIN32
  // The adapters' identity comes from Linux's sysfs; Windows lists the ports as discovery names
  // them, and their JSON has the same keys, the adapter's details empty.
  PortList list;
  DiscoverQuietly(list);
  if (json) {
    std::vector<SPortIdentity> ports;
    for (const SSerInfo& info : list) ports.push_back(IdentityOf(info));
    for (const std::string& line : FormatIdentitiesJson(ports)) std::printf("%s\n", line.c_str());
  } else {
    for (const std::string& line : FormatPortList(list)) std::printf("%s\n", line.c_str());
  }
  return list.empty() ? kNoPort : kCompleted;
}
#else
  PortList list;
  DiscoverQuietly(list);
  const LinuxPortTree tree = LinuxPortTreeFromEnvironment();
  std::vector<SPortIdentity> ports;
  for (const SSerInfo& info : list) ports.push_back(IdentifyPort(info, tree));
  for (const std::string& line : json ? FormatIdentitiesJson(ports) : FormatIdentities(ports))
    std::printf("%s\n", line.c_str());
  return list.empty() ? kNoPort : kCompleted;
}
#endif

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

// Watches the wait for the box from a thread of its own, looking twice a second on the
// user-interface thread: ends the run after --wait seconds without the box's first frame, and
// says once when bytes arrive but none of them is a request. Built on the platform's thread and
// event: the Windows build's thread model has no std::thread.
class BoxWatch {
 public:
  BoxWatch(UiLoop& loop, CNorqDlg& dlg, ConsoleHost& host, unsigned waitSeconds, std::string port)
      : m_loop(loop), m_dlg(dlg), m_host(host), m_waitSeconds(waitSeconds), m_port(std::move(port)) {}
  ~BoxWatch() { Stop(); }

  void Start() {
    m_start = std::chrono::steady_clock::now();
    m_thread.Start(&BoxWatch::Run, this);
  }
  // On the user-interface thread, before the dialog goes: a look already posted does nothing.
  void Stop() {
    *m_alive = false;
    m_stop.Set();
    m_thread.Join();
  }

  bool GaveUp() const { return m_gaveUp; }
  // The hint for a line with bytes but no request, once; at the end of a run the box never
  // spoke in, it is given however short the wait was.
  void HintIfOnlyNoise() {
    if (m_hinted || BoxSpoke() || m_dlg.m_comm.BytesReceived() == 0) return;
    m_hinted = true;
    std::fprintf(stderr, "norq: bytes arrive on %s but none is a request: is this the box's port, at 115200?\n",
                 m_port.c_str());
  }

 private:
  static void Run(void* arg) {
    auto* self = static_cast<BoxWatch*>(arg);
    while (!self->m_stop.Wait(500))
      self->m_loop.Post([self, alive = self->m_alive] {
        if (*alive) self->Look();
      });
  }

  bool BoxSpoke() const { return m_host.TransferStarted() || m_dlg.m_bCompleted.load(); }

  // On the user-interface thread.
  void Look() {
    if (m_loop.Quitting() || BoxSpoke()) return;
    const auto now = std::chrono::steady_clock::now();
    if (m_dlg.m_comm.BytesReceived() > 0) {
      if (m_firstBytes == std::chrono::steady_clock::time_point{}) m_firstBytes = now;
      // A request takes moments at 115200: two seconds of bytes without one is no box talking.
      if (now - m_firstBytes >= std::chrono::seconds(2)) HintIfOnlyNoise();
    }
    if (m_waitSeconds != 0 && now - m_start >= std::chrono::seconds(m_waitSeconds)) {
      m_gaveUp = true;
      m_host.EndBar();
      std::fprintf(stderr,
                   "norq: no word from the box within %u s: check that it is on %s and reset it after "
                   "norq has started.\n",
                   m_waitSeconds, m_port.c_str());
      HintIfOnlyNoise();
      m_dlg.Shutdown();
      m_loop.Quit(kFailed);
    }
  }

  UiLoop& m_loop;
  CNorqDlg& m_dlg;
  ConsoleHost& m_host;
  const unsigned m_waitSeconds;
  const std::string m_port;
  std::chrono::steady_clock::time_point m_start;
  std::chrono::steady_clock::time_point m_firstBytes;
  bool m_gaveUp = false;
  bool m_hinted = false;
  // Only read and written on the user-interface thread; shared so that a posted look outlives
  // nothing it needs.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  platform::Event m_stop;
  platform::Thread m_thread;
};

// The watcher's alerts, in words that say what happened and what to do.
void ExplainAlert(const std::string& text) { std::fprintf(stderr, "norq: %s\n", AlertText(text).c_str()); }

int Transfer(const CliOptions& options) {
  if (!ImageCanBeServed(options.image)) return kFailed;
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

#ifndef _WIN32
  // Said once, when the port opens and before the box is waited for.
  if (!options.quiet) platform::SetLatencyHintHandler([](const std::string& hint) {
    std::fprintf(stderr, "norq: %s\n", hint.c_str());
  });
#endif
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
    dlg.m_comm.SetAlertHandler(ExplainAlert);
    host.Attach(dlg);
    // The image is read once, here, when the transfer starts: the worker serves these bytes and
    // the end report names them. Left to the worker when it cannot be read, which then says so.
    std::shared_ptr<const ImageSnapshot> image = ImageSnapshot::Load(options.image);
    dlg.m_pSharedImage = image;
    diagnosis.Watch(dlg.m_comm, image);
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
      BoxWatch boxWatch(host.Loop(), dlg, host, options.waitSeconds, chosen.strDevicePath);
      boxWatch.Start();
      code = host.Loop().Run();
      boxWatch.Stop();
      if (watch.Interrupted()) code = 128 + watch.Signal();
      host.EndBar();
      if (code != kCompleted && !boxWatch.GaveUp()) boxWatch.HintIfOnlyNoise();
      const std::vector<std::string>& statuses = host.Statuses();
      const std::string last = statuses.empty() ? std::string() : statuses.back();
      if (code == kCompleted) {
        double seconds = host.TransferSeconds();
        double bytes = static_cast<double>(host.BytesServed());
        if (!options.quiet)
          std::fprintf(stderr, "norq: done: %.0f bytes in %.1f s (%.0f B/s)\n", bytes, seconds,
                       seconds > 0 ? bytes / seconds : 0.0);
      } else if (watch.Interrupted()) {
        if (watch.Signal() == SIGINT)
          std::fprintf(stderr, "norq: interrupted; the port is closed.\n");
        else
          std::fprintf(stderr, "norq: interrupted by %s; the port is closed.\n", InterruptWatch::SignalName(watch.Signal()));
      } else if (boxWatch.GaveUp()) {
        // said when it gave up
      } else if (dlg.m_comm.LineGone()) {
        std::fprintf(stderr, "norq: the port %s went away: is the adapter still plugged in?\n",
                     chosen.strDevicePath.c_str());
      } else {
        ExplainFailure(last);
      }
      if (!watch.Interrupted()) code = diagnosis.Finish(code, stderr);
    }
    dlg.Shutdown();
  }
  watch.Stop();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed output (norq ... 2>&1 | head) must never stop a transfer: a failed status line is
  // only a line not seen.
#ifdef SIGPIPE
  signal(SIGPIPE, SIG_IGN);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  CliOptions options;
  std::string error;
  if (!ParseCliOptions(args, &options, &error)) {
    // The reason alone: a whole help after it would scroll it out of sight.
    std::fprintf(stderr, "norq: %s\ntry '%s --help'\n", error.c_str(), kCliName);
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
  if (options.ProductionLine()) {
    if (options.waitSeconds != 0) {
      // A line waits on each port as long as it takes for the next box; an option that would
      // be quietly ignored is refused instead.
      std::fprintf(stderr, "norq: --wait gives up on one box on one port; a production line waits for each "
                           "box as long as it takes (end it with --count or Ctrl-C)\n");
      return kUsage;
    }
    InterruptWatch watch;
    watch.Block();
    ProductionLine line(options);
    const int code = line.Prepare();
    if (code != kCompleted) return code;
    watch.Start([&line] { line.Interrupt(); });
    const int result = line.Run();
    watch.Stop();
    // Ended by a signal: 128 + its number, as for a single box.
    return result == kInterrupted && watch.Interrupted() ? 128 + watch.Signal() : result;
  }
  return Transfer(options);
}
