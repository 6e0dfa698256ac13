// The norq command: one box on one port, or a production line. Probes the image, opens the
// port, waits for the box as long as it takes, serves it through the transfer core, and tells the
// outcome by exit code.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "station/box_outcome.h"
#include "station/box_verdict.h"
#include "app/console/cli_console.h"
#include "app/line/box_record.h"
#include "app/line/stable_port_name.h"
#include "app/cli/cli_options.h"
#include "app/console/cli_ports.h"
#include "app/cli/cli_settings.h"
#include "app/console/console_bar.h"
#include "app/console/human_text.h"
#include "app/line/diagnosis.h"
#include "station/port_station.h"
#include "app/line/production_line.h"
#include "app/output_guard.h"
#include "norq_version.h"
#include "platform/file.h"
#include "platform/latency.h"
#include "platform/sync.h"
#include "ports/discovery.h"
#include "ports/port_listing.h"
#include "ports/usb_identity.h"

namespace {

// Tells the end report on out: the summary unless quiet, warnings always.
void TellEndReport(bool quiet, const EndReport& report, std::FILE* out) {
  const EndReportWords words = DescribeEndReport(report);
  if (!quiet) std::fprintf(out, "norq: %s\n", words.summary.c_str());
  // Doubt about what the box got is told even to a quiet run: its exit code alone says success.
  for (const std::string& line : words.warnings) std::fprintf(out, "norq: %s\n", line.c_str());
}

int ListPorts(bool json) {
#ifdef _WIN32
  // Each port's line as discovery names it, and under it what the device database tells of its
  // adapter (Windows 2000 and later); the JSON has the same keys as on Linux.
  PortList list;
  DiscoverQuietly(list);
  std::vector<SPortIdentity> ports;
  for (const SSerInfo& info : list) ports.push_back(IdentityOf(info));
  if (json) {
    for (const std::string& line : FormatIdentitiesJson(ports)) std::printf("%s\n", line.c_str());
  } else {
    const std::vector<std::string> plain = FormatPortList(list);
    for (std::size_t i = 0; i < plain.size(); ++i) {
      std::printf("%s\n", plain[i].c_str());
      if (i < ports.size())
        for (const std::string& line : IdentityDetails(ports[i])) std::printf("%s\n", line.c_str());
    }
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

// Watches the wait for the box from a thread of its own, twice a second: ends the run after
// --wait seconds without the box's first word, and says once when bytes arrive but none of them
// is a request. Built on the platform's thread and event: the Windows build's thread model has
// no std::thread.
class BoxWatch {
 public:
  BoxWatch(PortStation& station, ConsoleBar& console, unsigned waitSeconds, std::string port)
      : m_station(station), m_console(console), m_waitSeconds(waitSeconds), m_port(std::move(port)) {}
  ~BoxWatch() { Stop(); }

  void Start() {
    m_start = std::chrono::steady_clock::now();
    m_thread.Start(&BoxWatch::Run, this);
  }
  void Stop() {
    m_stop.Set();
    m_thread.Join();
  }
  bool GaveUp() const { return m_gaveUp.load(); }
  // The hint for a line with bytes but no request, once; at the end of a run the box never
  // spoke in, it is given however short the wait was.
  void HintIfOnlyNoise() {
    if (m_station.BoxStarted() || m_station.BytesReceived() == 0 || m_hinted.exchange(true)) return;
    m_console.Say("bytes arrive on " + m_port + " but none is a request: is this the box's port, at 115200?");
  }

 private:
  static void Run(void* arg) {
    auto* self = static_cast<BoxWatch*>(arg);
    while (!self->m_stop.Wait(500))
      if (!self->Look()) return;
  }

  // false when the watch is over.
  bool Look() {
    if (m_station.BoxStarted()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (m_station.BytesReceived() > 0) {
      if (m_firstBytes == std::chrono::steady_clock::time_point{}) m_firstBytes = now;
      // A request takes moments at 115200: two seconds of bytes without one is no box talking.
      if (now - m_firstBytes >= std::chrono::seconds(2)) HintIfOnlyNoise();
    }
    if (m_waitSeconds != 0 && now - m_start >= std::chrono::seconds(m_waitSeconds)) {
      m_gaveUp = true;
      m_console.Say("no word from the box within " + std::to_string(m_waitSeconds) + " s: check that it is on " +
                    m_port + " and reset it after norq has started.");
      HintIfOnlyNoise();
      m_station.Interrupt();
      return false;
    }
    return true;
  }

  PortStation& m_station;
  ConsoleBar& m_console;
  const unsigned m_waitSeconds;
  const std::string m_port;
  std::chrono::steady_clock::time_point m_start;
  std::chrono::steady_clock::time_point m_firstBytes;
  std::atomic<bool> m_gaveUp{false};
  std::atomic<bool> m_hinted{false};
  platform::Event m_stop;
  platform::Thread m_thread;
};

// An adapter whose latency timer slows the load (Windows tells it, but lets only an
// administrator change it): said once before its port is used, never changed.
void TellLatency(const SSerInfo& port) {
  const std::string advice = LatencyAdvice(port);
  if (advice.empty()) return;
  const std::string& name = port.strPortName.empty() ? port.strDevicePath : port.strPortName;
  std::fprintf(stderr, "norq: warning: %s: %s\n", name.c_str(), advice.c_str());
}

// The adapter's own name where the system tells it ("FT232R USB UART"); empty otherwise.
std::string AdapterName(const SSerInfo& port) {
#ifdef _WIN32
  return port.bUsbDevice ? port.strFriendlyName : std::string();
#else
  const SPortIdentity identity = IdentifyPort(port, LinuxPortTreeFromEnvironment());
  if (!identity.bUsb) return {};
  if (identity.strProduct.empty()) return identity.strManufacturer;
  if (identity.strManufacturer.empty() || identity.strProduct.find(identity.strManufacturer) != std::string::npos)
    return identity.strProduct;
  return identity.strManufacturer + " " + identity.strProduct;
#endif
}

// The first line, before the wait: what is in use, so that a wrong port or image shows at once.
std::string InUseLine(const SSerInfo& port, const std::string& image, uint64_t size, DWORD baud) {
  const std::string adapter = AdapterName(port);
  return "port " + port.strDevicePath + (adapter.empty() ? "" : " (" + adapter + ")") + ", image " + image + " (" +
         HumanBytes(static_cast<double>(size)) + (size >= 1024 ? ", " + std::to_string(size) + " bytes" : "") + "), " +
         std::to_string(baud) + " 8N1";
}

// The boot check's end, said after "done": the line that proved the start, or what the box
// printed instead (a failure is told also to a quiet run, whose exit code says it).
void TellBoot(const CliOptions& options, const BootMatcher& matcher, const BoxResult& result) {
  const BootCheck& boot = result.boot;
  if (boot.verdict == BootCheck::Verdict::NotChecked) return;
  const BootFacts* failure = BootFailure(boot.verdict);
  if (!failure) {
    if (!options.quiet) std::fprintf(stderr, "norq: booted after %.1f s: %s\n", boot.seconds, boot.matched.c_str());
    return;
  }
  std::fprintf(stderr, "norq: failed (%s): %s\n", failure->reason, failure->reasonText);
  if (boot.verdict == BootCheck::Verdict::NoBoot || boot.verdict == BootCheck::Verdict::Mismatch)
    std::fprintf(stderr, "norq: waited %.1f s for %s\n", boot.seconds, matcher.Describe().c_str());
  if (boot.log.empty()) {
    std::fprintf(stderr, boot.bytes == 0 ? "norq: nothing came from the box after it said DONE\n"
                                         : "norq: the box sent %llu bytes after DONE, but no line\n",
                 static_cast<unsigned long long>(boot.bytes));
  } else {
    std::fprintf(stderr, "norq: the box printed%s:\n", boot.log.size() < BootCheck::kLogLines ? "" : " (its first lines)");
    for (const std::string& line : boot.log) std::fprintf(stderr, "norq:   %s\n", line.c_str());
  }
  if (failure->hint) std::fprintf(stderr, "norq: %s\n", failure->hint);
}

int Transfer(const CliOptions& options, InterruptWatch& watch) {
  if (bool usage = false; !ImageCanBeServed(options.image, options.port, &usage)) return usage ? kUsage : kFailed;
  // Before anything is opened: no output may harm the image or a port, or hold norq in an open.
  if (const std::string refusal = HarmfulOutputs(options.image, options.logPath, options.trace, options.ports);
      !refusal.empty()) {
    std::fprintf(stderr, "norq: %s\n", refusal.c_str());
    return kUsage;
  }
  BootMatcher bootMatcher;
  if (const std::string refusal = PrepareBootMatcher(options.expectBoot, options.expectBootRegex, bootMatcher); !refusal.empty()) {
    std::fprintf(stderr, "norq: %s\n", refusal.c_str());
    return kUsage;
  }
  TraceOutput traceOut;
  std::string traceError;
  if (!OpenTrace(options.trace, traceOut, &traceError)) {
    std::fprintf(stderr, "norq: %s\n", traceError.c_str());
    return kUsage;
  }
  // The port: the one named; else NORQ_PORT; else the last one used, when it is still there;
  // else the first found.
  PickedPort picked;
  if (const int pickCode = PickPort(options.port, &picked); pickCode != kCompleted) return pickCode;
  if (!picked.found) {
    std::fprintf(stderr, "norq: no serial ports found. Plug in the adapter, or name it with --port.\n");
    return kNoPort;
  }
  const SSerInfo chosen = picked.entry;
  if (!options.quiet) TellLatency(chosen);
  // The image is read once, here, before the port opens: the box is served these bytes and the
  // end report names them.
  ImageSnapshot::Error loadError = ImageSnapshot::Error::None;
  std::shared_ptr<const ImageSnapshot> image = ImageSnapshot::Load(options.image, &loadError);
  if (!image) {
    std::fprintf(stderr, "norq: cannot read image %s: %s\n", options.image.c_str(), ImageSnapshot::Describe(loadError));
    return kFailed;
  }
  if (!ImageHasBytes(*image, options.image)) return kUsage;
  if (const std::string words = image->HoldingWords(); !words.empty()) std::fprintf(stderr, "norq: %s\n", words.c_str());
  // The log is an output like the trace: opened before the port, so that a box is never served
  // without the record it is owed.
  BoxLog log;
  if (!options.logPath.empty()) {
    std::string logError;
    if (!log.Open(options.logPath, &logError)) {
      std::fprintf(stderr, "norq: %s\n", logError.c_str());
      return kUsage;
    }
  }

#ifndef _WIN32
  // Said once, when the port opens and before the box is waited for.
  if (!options.quiet) platform::SetLatencyHintHandler([](const std::string& hint) {
    std::fprintf(stderr, "norq: %s\n", hint.c_str());
  });
#endif
  ConsoleBar console(stderr, options.quiet, StderrIsTerminal());
  console.SetColumns([] { return StderrColumns(); });
  // Through the console's own thread: a stalled reader of stderr must not keep the port from
  // opening, nor Ctrl-C from closing it.
  if (!options.quiet) {
    if (!picked.lastGone.empty())
      console.Say("the port used last, " + picked.lastGone + ", is not there now: taking " + chosen.strDevicePath);
    console.Say(InUseLine(chosen, options.image, image->Size(), LineSettings{}.baud));
  }
  std::unique_ptr<FrameTrace> trace = traceOut.TraceFor(std::string());
  PortStation::Settings settings;
  settings.boxes = 1;
  settings.frames = trace->IsOpen() ? trace.get() : nullptr;
  if (options.ExpectsBoot()) {
    settings.bootMatcher = &bootMatcher;
    settings.bootTimeoutSeconds = options.bootTimeout;
    console.SetAfterDoneLine("booting: waiting up to " + std::to_string(options.bootTimeout) + " s for " +
                             bootMatcher.Describe());
  } else if (options.monitor) {
    settings.monitor = true;
    settings.monitorSeconds = options.monitorSeconds;
    console.SetAfterDoneLine(std::string("monitor: what the box prints follows (on standard output); ") +
                             (options.monitorSeconds ? "it ends after " + std::to_string(options.monitorSeconds) +
                                                           " s or with Ctrl-C"
                                                     : std::string("Ctrl-C ends it")));
  }
  PortStation station(0, chosen, image, settings, console);
  watch.Start([&station] { station.Interrupt(); });
  BoxWatch boxWatch(station, console, options.waitSeconds, chosen.strDevicePath);
  boxWatch.Start();
  // Asked now: a simulated box's pseudo-terminal is gone with it by the end.
  const bool rememberPort = PortWorthRemembering(chosen.strDevicePath);
  station.Run();
  boxWatch.Stop();
  // Nothing left to stop in order: a signal while the last words wait for a stalled reader ends
  // the process at once.
  watch.Start(nullptr);
  // Remember the port that worked, and the image, as choosing them in the window would.
  if (!console.HadPortProblem() || console.Problem().kind != PortProblem::Kind::OpenFailed)
    RememberStart(picked, options.image, rememberPort);
  console.Flush();
  if (trace) trace->Flush();
  const std::string traceWords = traceOut.Finish();
  if (!traceWords.empty()) std::fprintf(stderr, "norq: %s\n", traceWords.c_str());

  int code = kFailed;
  const BoxResult& result = console.Result();
  VerdictRules rules;
  rules.requireAll = options.requireAll;
  // Served from its file (too large to hold), the image changed under the box.
  if (image->ServeError() != ImageSnapshot::Error::None) rules.imageChanged = ImageSnapshot::Describe(image->ServeError());
  const BoxVerdict verdict = JudgeBox(result, rules);
  // The monitor ends with Ctrl-C: after a completed load that is its normal end.
  const bool monitored = options.monitor && console.Ended() && result.transfer.end == TransferEnd::Completed;
  if (console.HadPortProblem() && console.Problem().kind == PortProblem::Kind::OpenFailed) {
    bool listPorts = false;
    std::fprintf(stderr, "norq: %s\n", OpenFailureText(console.Problem().openError, chosen.strDevicePath, &listPorts).c_str());
    if (listPorts) PrintPortsFound();
    return kNoPort;
  }
  if (watch.Interrupted() && !monitored) {
    code = 128 + watch.Signal();
    if (watch.Signal() == SIGINT)
      std::fprintf(stderr, "norq: interrupted; the port is closed.\n");
    else
      std::fprintf(stderr, "norq: interrupted by %s; the port is closed.\n", InterruptWatch::SignalName(watch.Signal()));
    // Stopped mid-load, the box keeps what it got: part of an image, which it must not start.
    if (result.transfer.boxSpoke && result.transfer.end != TransferEnd::Completed)
      std::fprintf(stderr, "norq: the box now holds part of an image: reset it and load it again.\n");
  } else if (boxWatch.GaveUp()) {
    code = kFailed;  // said when it gave up
  } else if (console.HadPortProblem() || (console.Ended() && result.transfer.end == TransferEnd::PortGone)) {
    code = kFailed;
    std::fprintf(stderr, "norq: the port %s went away: is the adapter still plugged in?\n", chosen.strDevicePath.c_str());
  } else if (console.Ended()) {
    code = verdict.exitCode;
    if (verdict.reason == BoxReason::NothingServed) {
      // Not "done": the box has not been given anything, whatever it said.
      std::fprintf(stderr, "norq: failed (%s): %s\n", ReasonWord(verdict.reason), verdict.reasonText.c_str());
      std::fprintf(stderr, "norq: %s\n", verdict.hint);
    } else if (result.transfer.end == TransferEnd::Completed) {
      if (!options.quiet)
        std::fprintf(stderr, "norq: done: %llu bytes in %.1f s (%.0f B/s)\n",
                     static_cast<unsigned long long>(result.transfer.bytesServed), result.seconds,
                     result.seconds > 0 ? static_cast<double>(result.transfer.bytesServed) / result.seconds : 0.0);
      TellBoot(options, bootMatcher, result);
      if (result.goneWhileMonitored && !options.quiet)
        std::fprintf(stderr, "norq: the port %s went away while the monitor listened\n", chosen.strDevicePath.c_str());
    } else if (result.transfer.end == TransferEnd::ReadFailed && rules.imageChanged) {
      // Served from its file (too large to hold), the image changed under the box: say so.
      std::fprintf(stderr, "norq: %s: run norq again when the image is whole\n", rules.imageChanged);
    } else if (verdict.hint) {
      std::fprintf(stderr, "norq: %s: %s\n", verdict.reasonText.c_str(), verdict.hint);
    } else {
      std::fprintf(stderr, "norq: %s\n", verdict.reasonText.c_str());
    }
  }
  if (log.IsOpen() && console.Ended()) {
    ImageFacts facts{platform::FullPath(options.image), image->Size(), image->Sha256Hex()};
    BoxRecordFacts words;
    words.outcome = OutcomeWord(verdict.outcome);
    words.reason = ReasonWord(verdict.reason);
    words.reasonText = verdict.reasonText.c_str();
    words.completed = verdict.Completed();
    words.bootExpected = options.ExpectsBoot();
    words.portById = StablePortName(chosen);
    std::string error;
    if (!log.Append(BoxRecordJson(chosen, facts, result, words), &error)) {
      console.Flush();
      std::fprintf(stderr, "norq: 1 box records could not be written to the log %s%s%s\n", options.logPath.c_str(),
                   error.empty() ? "" : ": ", error.c_str());
      if (!watch.Interrupted()) code = kRecordsLost;
    }
  }
  if (code != kCompleted && !boxWatch.GaveUp()) boxWatch.HintIfOnlyNoise();
  console.Flush();
  if ((!watch.Interrupted() || monitored) && console.Ended()) {
    EndReport report = result.report;
    // The digest is told with the summary, which a quiet run does not show.
    if (!options.quiet) report.strSha256 = image->Sha256Hex();
    TellEndReport(options.quiet, report, stderr);
    if (verdict.reason == BoxReason::ShortFinish)
      std::fprintf(stderr, "norq: failed: --require-all, and the box did not ask for the whole image\n");
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed output (norq ... 2>&1 | head) must never stop a transfer: a failed status line is
  // only a line not seen.
#ifdef SIGPIPE
  signal(SIGPIPE, SIG_IGN);
#endif
  // A log or trace over the file size limit fails its write, which is told; it never kills the
  // transfer.
#ifdef SIGXFSZ
  signal(SIGXFSZ, SIG_IGN);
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
      std::fputs(CliUsage(kCliPlatform).c_str(), stdout);
      return kCompleted;
    case CliOptions::Action::Version:
      std::printf("norq %s\n", NORQ_VERSION);
      return kCompleted;
    case CliOptions::Action::ListPorts:
      return ListPorts(options.json);
    case CliOptions::Action::Transfer:
      break;
  }
  // The watch is live before anything that can block (an output that waits for a reader), so
  // that a signal always ends the run.
  InterruptWatch watch;
  watch.Block();
  if (options.ProductionLine()) {
    if (options.waitSeconds != 0) {
      // A line waits on each port as long as it takes for the next box; an option that would
      // be quietly ignored is refused instead.
      std::fprintf(stderr, "norq: --wait gives up on one box on one port; a production line waits for each "
                           "box as long as it takes (end it with --count or Ctrl-C)\n");
      return kUsage;
    }
    ProductionLine line(options);
    watch.Start([&line] { line.Interrupt(); }, [&line] { line.Drain(); });
    const int code = line.Prepare();
    if (code != kCompleted) return watch.Interrupted() ? 128 + watch.Signal() : code;
    if (!options.quiet)
      for (const SSerInfo& port : line.Ports()) TellLatency(port);
    const int result = line.Run();
    watch.Stop();
    // Ended by a signal: 128 + its number, as for a single box.
    return result == kInterrupted && watch.Interrupted() ? 128 + watch.Signal() : result;
  }
  const int code = Transfer(options, watch);
  watch.Stop();
  return code;
}
