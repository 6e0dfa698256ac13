// What the live page shows, kept from the line's events: a tile per port, the line's totals, the
// last finished boxes and the rate over the last minutes; and the same as a whole-state JSON
// object and as Prometheus metrics. Plain data: the page's own thread applies the events, the
// server's thread reads it under the page's lock.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

// What a port is doing, as its tile and norq_port_state show it; after a box, how it ended.
// Stalled: serving, but the box has asked for nothing for a while (the watchdog has not ended it yet).
enum class PortState { Waiting, Serving, Stalled, Booting, Completed, Failed, Interrupted, Gone };
constexpr PortState kPortStates[] = {PortState::Waiting,   PortState::Serving,     PortState::Stalled,
                                     PortState::Booting,   PortState::Completed,   PortState::Failed,
                                     PortState::Interrupted, PortState::Gone};
// The word for the page's script, the state JSON and the metrics' label: "waiting", "serving", ...
// (Here, not in the page's sources: the Windows line names its states as well, without a page.)
inline const char* PortStateWord(PortState state) {
  switch (state) {
    case PortState::Waiting:
      return "waiting";
    case PortState::Serving:
      return "serving";
    case PortState::Stalled:
      return "stalled";
    case PortState::Booting:
      return "booting";
    case PortState::Completed:
      return "completed";
    case PortState::Failed:
      break;
    case PortState::Interrupted:
      return "interrupted";
    case PortState::Gone:
      return "gone";
  }
  return "failed";
}

// One event of the line, typed for the state and carrying the very object --json writes.
struct PageEvent {
  // PortJoined: a port that joined the line as it runs (a new one at the end, or one that came
  // back); PortLeft: a port whose device went away.
  // Start: what the line loads and with what, before its first box (for the page's clients): the
  // line's station, version and start time besides. Stopping: the line takes no new box and ends
  // after the boxes in progress (text says so). Reset: the reset hook ran for a box on the port;
  // Retry: a box on the port failed a try and is served again.
  enum class Kind { Start, Status, Progress, Box, PortFailed, PortJoined, PortLeft, End, Stopping, Reset, Retry }
      kind = Kind::Status;
  std::string station, version;  // Start
  double startTime = 0;          // Start: seconds since 1970 (UTC)
  unsigned boxesPerPort = 0;     // Start: --count's N, or 0 while the line repeats without end
  unsigned box = 0;              // Status (Serving): the box's number on its port, from 1
  size_t port = 0;
  PortState state = PortState::Waiting;  // Status: Waiting, Serving or Booting; PortFailed: Failed (open) or Gone
  std::string text;   // Status and PortFailed: in plain words
  uint64_t bytes = 0, total = 0;  // Progress: served so far of the image; Box: bytes served
  double seconds = 0;             // Progress and Box: since the box's first word
  PortState outcome = PortState::Failed;    // Box: Completed, Failed or Interrupted
  std::string reason, reasonText;           // Box: the reason's stable word, and in plain words
  std::string time;                         // Box: when it ended (UTC)
  std::string boxId;                        // Box: the box's own id (--box-id-regex), or empty
  bool noBox = false;                       // Box: failed because no box came after every reset
  std::string json;                         // the object as --json writes it
  std::string device, usbName;              // PortJoined
};

struct PagePort {
  std::string device;
  std::string usbName;  // the adapter's name when it sits on USB, else empty
};

class PageState {
 public:
  // The rate history: a sample every kStepSeconds over the last kSteps (ten minutes).
  static constexpr int kStepSeconds = 5;
  static constexpr int kSteps = 120;
  static constexpr size_t kRecent = 50;

  PageState(std::vector<PagePort> ports, std::string imagePath, uint64_t imageSize, std::string sha256);
  // now: seconds since the line started.
  void Apply(const PageEvent& event, double now);
  std::string StateJson(double now) const;
  std::string Metrics(double now) const;
  // How many events have been applied: the id of the last one on /events.
  uint64_t Sequence() const { return m_seq; }
  // Events the page's clients missed because one of them could not keep up.
  void CountDropped(uint64_t n) { m_dropped += n; }

  struct Port {
    PagePort info;
    PortState state = PortState::Waiting;
    std::string text;
    unsigned percent = 0;
    uint64_t bytes = 0, total = 0;
    double seconds = 0;
    unsigned completed = 0, failed = 0, interrupted = 0;
    std::string lastOutcome, lastReason, lastReasonText;
    std::string lastBoxId;
    unsigned box = 0;  // the number of the box served or last served on the port, 0 before any
    std::map<std::string, unsigned> failedByReason;  // failed boxes by their reason word
    unsigned resets = 0, retries = 0, neverCame = 0;
    uint64_t finishedBytes = 0;  // of boxes that have ended
    uint64_t ServedBytes() const { return finishedBytes + bytes; }
  };
  const std::vector<Port>& Ports() const { return m_ports; }
  // Bytes per second in each finished step of the last ten minutes, oldest first: the line's
  // (column 0) or port i's (column i + 1).
  std::vector<double> Rates(size_t column, double now) const;

 private:
  struct Finished {
    std::string time, port, outcome, reason, boxId;
    double seconds, rate;
  };
  // Bytes served by the line (index 0) and by each port (1..n) at the end of each step.
  struct Sample {
    long step;
    std::vector<uint64_t> bytes;
  };
  void Sample(double now);

  std::vector<Port> m_ports;
  std::string m_imagePath, m_sha256;
  uint64_t m_imageSize;
  std::deque<Finished> m_recent;
  std::deque<struct Sample> m_samples;
  // Box seconds by outcome, by the buckets kBuckets.
  struct Durations {
    std::vector<uint64_t> buckets;
    double sum = 0;
    uint64_t count = 0;
  };
  std::map<PortState, Durations> m_durations;
  std::string m_station, m_version;
  double m_startTime = 0;
  unsigned m_boxesPerPort = 0;
  uint64_t m_dropped = 0;
  uint64_t m_seq = 0;
  bool m_ended = false;
  std::string m_notice;  // the line's word about itself ("stopping after ..."), or empty
};
