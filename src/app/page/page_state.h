// What the live page shows, kept from the line's events: a tile per port, the line's totals, the
// last finished boxes and the rate over the last minutes; and the same as a whole-state JSON
// object and as Prometheus metrics. Plain data: the page's sink applies the events on its thread,
// the server's thread reads it under the page's lock.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "app/line/line_event.h"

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
  void Apply(const LineEvent& event, double now);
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
    uint64_t bytes = 0, total = 0;  // of the box in hand
    uint64_t boxBytes = 0;          // of the box in hand, or the last one's until the next begins
    double seconds = 0;
    unsigned completed = 0, failed = 0, interrupted = 0;
    std::string lastOutcome, lastReason, lastReasonText;
    std::string lastBoxId;
    unsigned box = 0;  // the number of the box served or last served on the port, 0 before any
    std::map<std::string, unsigned> failedByReason;  // failed boxes by their reason word
    unsigned resets = 0, retries = 0, neverCame = 0, stalls = 0;
    double stalledSince = 0;  // while stalled: when it began, in the line's seconds
    bool done = false;        // could not be opened: serves no more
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
    double seconds, rate;  // rate: negative while not known
    unsigned attempts;
  };
  // Bytes served by the line (index 0) and by each port (1..n) at the end of each step.
  struct Sample {
    long step;
    std::vector<uint64_t> bytes;
  };
  void Sample(double now);
  // The line takes no new box: it ends in order once the boxes in hand have ended.
  bool Ending() const;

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
  bool m_ended = false, m_stopping = false;
  std::vector<std::string> m_failureReasons;  // every reason a box can fail for
  std::string m_notice;  // the line's word about itself ("stopping after ..."), or empty
};
