#include "app/page/page_state.h"

#include <cmath>
#include <cstdio>

#include "app/line/line_figures.h"
#include "ports/port_identity.h"

namespace {

// Box seconds: a small image at 115200 takes seconds, a large one many minutes.
const double kBuckets[] = {1, 2, 5, 10, 20, 30, 60, 120, 300, 600, 1200};
constexpr size_t kBucketCount = sizeof kBuckets / sizeof kBuckets[0];

std::string Number(double value, const char* format = "%.3f") {
  char text[64];
  std::snprintf(text, sizeof text, format, std::isfinite(value) ? value : 0.0);
  return text;
}

// A figure that may not be known yet (negative): null in the JSON, for the page to show a dash.
std::string Known(double value, const char* format) { return value < 0 ? "null" : Number(value, format); }

// A label value in the text format: backslash, double quote and line feed escaped.
std::string Label(const std::string& raw) {
  // Only valid UTF-8: one byte of anything else (a device name may hold any) and a scraper
  // refuses the whole page. No control character either: a terminal running curl /metrics
  // would obey an escape in a name.
  const std::string value = TerminalText(raw);
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

void Head(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

PageState::PageState(std::vector<PagePort> ports, std::string imagePath, uint64_t imageSize, std::string sha256)
    : m_imagePath(std::move(imagePath)), m_sha256(std::move(sha256)), m_imageSize(imageSize) {
  for (PagePort& info : ports) {
    Port port;
    port.info = std::move(info);
    m_ports.push_back(std::move(port));
  }
}

void PageState::Apply(const LineEvent& event, double now) {
  ++m_seq;
  if (event.kind == LineEvent::Kind::End) {
    m_ended = true;
    Sample(now);
    return;
  }
  if (event.kind == LineEvent::Kind::Stopping) {
    m_notice = event.text;
    m_stopping = true;
    return;
  }
  // A word for the whole line; the end of the shift, once it comes, says more.
  if (event.kind == LineEvent::Kind::Notice) {
    if (m_notice.empty()) m_notice = event.text;
    return;
  }
  // The image it has from its start; the station, version and start time come with the event.
  if (event.kind == LineEvent::Kind::Start) {
    m_station = event.station;
    m_version = event.version;
    m_startTime = event.startTime;
    m_boxesPerPort = event.boxesPerPort;
    m_failureReasons = event.failureReasons;
    return;
  }
  if (event.kind == LineEvent::Kind::PortJoined && event.port == m_ports.size()) {
    Port joined;
    const bool usb = !event.ports.empty() && event.ports.front().bUsbDevice;
    joined.info = {event.device, usb ? event.ports.front().strFriendlyName : std::string()};
    m_ports.push_back(std::move(joined));
    Sample(now);
    return;
  }
  if (event.port >= m_ports.size()) return;
  Port& port = m_ports[event.port];
  switch (event.kind) {
    case LineEvent::Kind::Status:
      // A stall counts once however long it lasts, from when it began.
      if (event.state == PortState::Stalled && port.state != PortState::Stalled) {
        ++port.stalls;
        port.stalledSince = now - event.seconds;
      }
      port.state = event.state;
      port.text = event.text;
      if (event.box != 0) port.box = event.box;
      if (event.state == PortState::Serving || event.state == PortState::Waiting) {
        port.bytes = port.total = port.boxBytes = 0;
        port.seconds = 0;
      }
      break;
    case LineEvent::Kind::Progress:
      port.state = PortState::Serving;
      port.bytes = port.boxBytes = event.bytes;
      port.total = event.total;
      port.seconds = event.seconds;
      break;
    case LineEvent::Kind::Box: {
      port.finishedBytes += event.bytes;
      // What it got stays its progress until the next box begins.
      port.boxBytes = event.bytes;
      port.bytes = 0;
      port.seconds = event.seconds;
      if (event.outcome == PortState::Completed) {
        ++port.completed;
      } else if (event.outcome == PortState::Interrupted) {
        ++port.interrupted;
      } else {
        ++port.failed;
        ++port.failedByReason[event.reason];
        if (event.noBox) ++port.neverCame;
      }
      port.state = event.outcome;
      port.text = event.reasonText;
      port.lastOutcome = PortStateWord(event.outcome);
      port.lastReason = event.reason;
      port.lastReasonText = event.reasonText;
      port.lastBoxId = event.boxId;
      Durations& durations = m_durations[event.outcome];
      durations.buckets.resize(kBucketCount, 0);
      ++durations.count;
      durations.sum += event.seconds;
      for (size_t b = 0; b < kBucketCount; ++b)
        if (event.seconds <= kBuckets[b]) ++durations.buckets[b];
      m_recent.push_front({event.time, port.info.device, PortStateWord(event.outcome), event.reason, event.boxId, event.seconds,
                           // A finished box's rate is over its whole time: what its buffers held is in it.
                           event.seconds > 0 ? static_cast<double>(event.bytes) / event.seconds : -1.0, event.attempts});
      if (m_recent.size() > kRecent) m_recent.pop_back();
      break;
    }
    case LineEvent::Kind::PortFailed:
      port.state = event.state;
      port.text = event.text;
      port.bytes = 0;
      port.done = true;
      break;
    case LineEvent::Kind::PortJoined:  // one that came back
      port.state = PortState::Waiting;
      port.text.clear();
      port.done = false;
      break;
    case LineEvent::Kind::PortLeft:
      port.state = PortState::Gone;
      port.bytes = 0;
      break;
    case LineEvent::Kind::Reset:
      ++port.resets;
      break;
    case LineEvent::Kind::Retry:
      ++port.retries;
      break;
    case LineEvent::Kind::End:
    case LineEvent::Kind::Stopping:
    case LineEvent::Kind::Notice:
    case LineEvent::Kind::Start:
    case LineEvent::Kind::Alert:
      break;
  }
  Sample(now);
}

bool PageState::Ending() const {
  if (m_ended || m_stopping) return true;
  if (m_boxesPerPort == 0 || m_ports.empty()) return false;
  for (const Port& port : m_ports)
    if (!port.done && port.box < m_boxesPerPort) return false;
  return true;
}

void PageState::Sample(double now) {
  const long step = static_cast<long>(now / kStepSeconds);
  std::vector<uint64_t> bytes(m_ports.size() + 1, 0);
  for (size_t i = 0; i < m_ports.size(); ++i) {
    bytes[i + 1] = m_ports[i].ServedBytes();
    bytes[0] += bytes[i + 1];
  }
  if (!m_samples.empty() && m_samples.back().step == step)
    m_samples.back().bytes = std::move(bytes);
  else
    m_samples.push_back({step, std::move(bytes)});
  // One sample from before the window stays: it is what the window's first step started from. The
  // window read later begins a step before the one under way now (that step is left out), so the
  // sample kept is the last one at or before step - kSteps - 1: keeping a later one made the first
  // rate all the bytes served so far over one step.
  while (m_samples.size() > 1 && m_samples[1].step <= step - kSteps - 1) m_samples.pop_front();
}

// The rate of each finished step of the last ten minutes, oldest first: the bytes a step added over its
// length. A step without an event served what the last one before it left.
std::vector<double> PageState::Rates(size_t column, double now) const {
  // The step under way is left out: half a step's bytes would read as a fall in the rate.
  const long last = static_cast<long>(now / kStepSeconds) - 1;
  // Cumulative bytes at the end of each step, then the differences.
  std::vector<uint64_t> at;
  size_t next = 0;
  uint64_t value = 0;
  for (long step = last - kSteps; step <= last; ++step) {
    // A port that joined later has no column in the samples from before it.
    for (; next < m_samples.size() && m_samples[next].step <= step; ++next)
      value = column < m_samples[next].bytes.size() ? m_samples[next].bytes[column] : 0;
    at.push_back(value);
  }
  std::vector<double> rates(at.size() - 1);
  for (size_t i = 1; i < at.size(); ++i)
    rates[i - 1] = static_cast<double>(at[i] >= at[i - 1] ? at[i] - at[i - 1] : 0) / kStepSeconds;
  return rates;
}

std::string PageState::StateJson(double now) const {
  unsigned completed = 0, failed = 0, interrupted = 0;
  uint64_t served = 0;
  for (const Port& port : m_ports) {
    completed += port.completed;
    failed += port.failed;
    interrupted += port.interrupted;
    served += port.ServedBytes();
  }
  std::string json = "{\"image\":{\"path\":" + JsonText(m_imagePath) + ",\"size\":" + std::to_string(m_imageSize) +
                     ",\"sha256\":" + JsonText(m_sha256) + "}";
  json += ",\"seq\":" + std::to_string(m_seq) + ",\"running_seconds\":" + Number(now, "%.1f") + ",\"ended\":" + (m_ended ? "true" : "false") +
          ",\"ending\":" + (Ending() ? "true" : "false") + ",\"notice\":" + JsonText(m_notice);
  json += ",\"station\":" + JsonText(m_station) + ",\"version\":" + JsonText(m_version) +
          ",\"start_time\":" + Number(m_startTime, "%.3f") +
          ",\"boxes_per_port\":" + std::to_string(m_boxesPerPort);
  std::map<std::string, unsigned> byReason;
  for (const Port& port : m_ports)
    for (const auto& [reason, n] : port.failedByReason) byReason[reason] += n;
  std::string reasons;
  for (const auto& [reason, n] : byReason) reasons += (reasons.empty() ? "" : ",") + JsonText(reason) + ":" + std::to_string(n);
  json += ",\"totals\":{\"completed\":" + std::to_string(completed) + ",\"failed\":" + std::to_string(failed) +
          ",\"interrupted\":" + std::to_string(interrupted) + ",\"boxes_per_hour\":" +
          Known(line_figures::BoxesPerHour(completed, now), "%.1f") +
          ",\"yield\":" + Known(line_figures::YieldRatio(completed, failed), "%.4f") + ",\"bytes_served\":" + std::to_string(served) +
          ",\"failed_by_reason\":{" + reasons + "}}";
  json += ",\"step_seconds\":" + std::to_string(kStepSeconds) + ",\"ports\":[";
  for (size_t i = 0; i < m_ports.size(); ++i) {
    const Port& port = m_ports[i];
    // A stalled box has no rate: what it was is no longer what it does.
    const double rate = port.state == PortState::Serving ? line_figures::BoxRate(port.bytes, port.seconds) : -1;
    const double left = rate > 0 && port.total >= port.bytes ? static_cast<double>(port.total - port.bytes) / rate : -1;
    const unsigned percent = static_cast<unsigned>(line_figures::Progress(port.boxBytes, m_imageSize) * 100);
    if (i) json += ",";
    json += "{\"device\":" + JsonText(port.info.device) + ",\"usb_name\":" + JsonText(port.info.usbName) +
            ",\"state\":" + JsonText(PortStateWord(port.state)) + ",\"text\":" + JsonText(port.text) +
            ",\"percent\":" + std::to_string(percent) + ",\"bytes_served\":" + std::to_string(port.boxBytes) +
            ",\"rate\":" + Known(rate, "%.0f") + ",\"seconds_left\":" + Known(left, "%.1f") +
            ",\"stalled_seconds\":" + (port.state == PortState::Stalled ? Number(now - port.stalledSince, "%.1f") : "null") +
            ",\"retries\":" + std::to_string(port.retries) + ",\"resets\":" + std::to_string(port.resets) +
            ",\"stalls\":" + std::to_string(port.stalls) +
            ",\"completed\":" + std::to_string(port.completed) + ",\"failed\":" + std::to_string(port.failed) +
            ",\"interrupted\":" + std::to_string(port.interrupted) + ",\"last_outcome\":" + JsonText(port.lastOutcome) +
            ",\"last_reason\":" + JsonText(port.lastReason) + ",\"last_reason_text\":" + JsonText(port.lastReasonText) +
            ",\"last_box_id\":" + JsonText(port.lastBoxId) + ",\"box\":" + std::to_string(port.box) +
            ",\"history\":[";
    const std::vector<double> rates = Rates(i + 1, now);
    for (size_t r = 0; r < rates.size(); ++r) (r ? json += ',' : json) += Number(rates[r], "%.0f");
    json += "]}";
  }
  json += "],\"history\":[";
  const std::vector<double> rates = Rates(0, now);
  for (size_t r = 0; r < rates.size(); ++r) (r ? json += ',' : json) += Number(rates[r], "%.0f");  // -Wrestrict at -O3
  json += "],\"recent\":[";
  const std::string shortSha = m_sha256.substr(0, 12);
  for (size_t i = 0; i < m_recent.size(); ++i) {
    const Finished& box = m_recent[i];
    if (i) json += ",";
    json += "{\"time\":" + JsonText(box.time) + ",\"port\":" + JsonText(box.port) + ",\"outcome\":" +
            JsonText(box.outcome) + ",\"reason\":" + JsonText(box.reason) + ",\"box_id\":" + JsonText(box.boxId) +
            ",\"seconds\":" + Number(box.seconds) +
            ",\"rate\":" + Known(box.rate, "%.0f") + ",\"attempts\":" + std::to_string(box.attempts) +
            ",\"sha256\":" + JsonText(shortSha) + "}";
  }
  return json + "]}";
}

std::string PageState::Metrics(double now) const {
  (void)now;
  std::string out;
  Head(out, "norq_build_info", "gauge", "Always 1: the norq version and the station that serve these metrics.");
  out += "norq_build_info{version=\"" + Label(m_version) + "\",station=\"" + Label(m_station) + "\"} 1\n";
  Head(out, "norq_image_info", "gauge", "Always 1: the image the line serves.");
  out += "norq_image_info{path=\"" + Label(m_imagePath) + "\",size=\"" + std::to_string(m_imageSize) +
         "\",sha256=\"" + Label(m_sha256) + "\"} 1\n";
  Head(out, "norq_start_time_seconds", "gauge", "When the line started, in seconds since 1970 (UTC).");
  out += "norq_start_time_seconds " + Number(m_startTime) + "\n";
  Head(out, "norq_boxes_total", "counter", "Boxes finished, by port and outcome.");
  for (const Port& port : m_ports) {
    const std::string label = "port=\"" + Label(port.info.device) + "\"";
    out += "norq_boxes_total{" + label + ",outcome=\"completed\"} " + std::to_string(port.completed) + "\n";
    out += "norq_boxes_total{" + label + ",outcome=\"failed\"} " + std::to_string(port.failed) + "\n";
    out += "norq_boxes_total{" + label + ",outcome=\"interrupted\"} " + std::to_string(port.interrupted) + "\n";
  }
  Head(out, "norq_box_failures_total", "counter", "Failed boxes, by port and reason.");
  // Every reason a box can fail for, on every port, from the port's start: a series born at its
  // first failure has no earlier 0, and increase() over it misses that failure.
  for (const Port& port : m_ports) {
    std::map<std::string, unsigned> byReason = port.failedByReason;
    for (const std::string& reason : m_failureReasons) byReason.emplace(reason, 0);
    for (const auto& [reason, n] : byReason)
      out += "norq_box_failures_total{port=\"" + Label(port.info.device) + "\",reason=\"" + Label(reason) + "\"} " +
             std::to_string(n) + "\n";
  }
  Head(out, "norq_served_bytes_total", "counter", "Bytes of the image sent to boxes, by port.");
  for (const Port& port : m_ports)
    out += "norq_served_bytes_total{port=\"" + Label(port.info.device) + "\"} " + std::to_string(port.ServedBytes()) + "\n";
  Head(out, "norq_box_duration_seconds", "histogram",
       "Time from a box's first word to its end, by outcome (a fast failure apart from a completion).");
  // Each outcome from the start, so that a rate over it has no gap before its first box.
  for (const PortState outcome : {PortState::Completed, PortState::Failed, PortState::Interrupted}) {
    const auto found = m_durations.find(outcome);
    const Durations none{std::vector<uint64_t>(kBucketCount, 0), 0, 0};
    const Durations& d = found == m_durations.end() ? none : found->second;
    const std::string label = std::string("outcome=\"") + PortStateWord(outcome) + "\"";
    for (size_t b = 0; b < kBucketCount; ++b)
      out += "norq_box_duration_seconds_bucket{" + label + ",le=\"" + Number(kBuckets[b], "%g") + "\"} " +
             std::to_string(d.buckets[b]) + "\n";
    out += "norq_box_duration_seconds_bucket{" + label + ",le=\"+Inf\"} " + std::to_string(d.count) + "\n";
    out += "norq_box_duration_seconds_sum{" + label + "} " + Number(d.sum) + "\n";
    out += "norq_box_duration_seconds_count{" + label + "} " + std::to_string(d.count) + "\n";
  }
  Head(out, "norq_resets_total", "counter", "Runs of the reset hook, by port.");
  for (const Port& port : m_ports)
    out += "norq_resets_total{port=\"" + Label(port.info.device) + "\"} " + std::to_string(port.resets) + "\n";
  Head(out, "norq_retries_total", "counter", "Boxes served again after a failed try, by port.");
  for (const Port& port : m_ports)
    out += "norq_retries_total{port=\"" + Label(port.info.device) + "\"} " + std::to_string(port.retries) + "\n";
  Head(out, "norq_boxes_never_came_total", "counter", "Boxes that never spoke after every reset, by port.");
  for (const Port& port : m_ports)
    out += "norq_boxes_never_came_total{port=\"" + Label(port.info.device) + "\"} " + std::to_string(port.neverCame) +
           "\n";
  Head(out, "norq_port_state", "gauge", "1 for the state each port is in, 0 for the others.");
  for (const Port& port : m_ports)
    for (const PortState state : kPortStates)
      out += "norq_port_state{port=\"" + Label(port.info.device) + "\",state=\"" + PortStateWord(state) + "\"} " +
             (port.state == state ? "1" : "0") + "\n";
  Head(out, "norq_port_stalls_total", "counter",
       "Stalls of the boxes on each port: a box that asked for nothing for a while, however short.");
  for (const Port& port : m_ports)
    out += "norq_port_stalls_total{port=\"" + Label(port.info.device) + "\"} " + std::to_string(port.stalls) + "\n";
  Head(out, "norq_port_progress_ratio", "gauge",
       "Bytes of the image the box on each port has been sent, over the image's size (its last box's while it waits).");
  for (const Port& port : m_ports)
    out += "norq_port_progress_ratio{port=\"" + Label(port.info.device) + "\"} " +
           Number(line_figures::Progress(port.boxBytes, m_imageSize), "%.4f") + "\n";
  Head(out, "norq_line_ending", "gauge",
       "1 once the line takes no new box and ends in order when the boxes in hand have ended (every port has "
       "begun its last box of --count, or a stop was asked for); 0 while it runs.");
  out += std::string("norq_line_ending ") + (Ending() ? "1" : "0") + "\n";
  Head(out, "norq_page_events_dropped_total", "counter",
       "Events a page client missed because it did not read them in time.");
  out += "norq_page_events_dropped_total " + std::to_string(m_dropped) + "\n";
  return out;
}
