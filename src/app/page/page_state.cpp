#include "app/page/page_state.h"

#include <cmath>
#include <cstdio>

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
      port.state = event.state;
      port.text = event.text;
      if (event.box != 0) port.box = event.box;
      if (event.state == PortState::Serving || event.state == PortState::Waiting) {
        port.percent = 0;
        port.bytes = port.total = 0;
        port.seconds = 0;
      }
      break;
    case LineEvent::Kind::Progress:
      port.state = PortState::Serving;
      port.bytes = event.bytes;
      port.total = event.total;
      port.seconds = event.seconds;
      port.percent = event.total == 0 ? 100u
                                      : static_cast<unsigned>(event.bytes >= event.total ? 100 : event.bytes * 100 / event.total);
      break;
    case LineEvent::Kind::Box: {
      port.finishedBytes += event.bytes;
      port.bytes = 0;
      port.seconds = event.seconds;
      if (event.outcome == PortState::Completed) {
        ++port.completed;
        port.percent = 100;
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
                           event.seconds > 0 ? static_cast<double>(event.bytes) / event.seconds : 0.0});
      if (m_recent.size() > kRecent) m_recent.pop_back();
      break;
    }
    case LineEvent::Kind::PortFailed:
      port.state = event.state;
      port.text = event.text;
      port.bytes = 0;
      break;
    case LineEvent::Kind::PortJoined:  // one that came back
      port.state = PortState::Waiting;
      port.text.clear();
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
  // One sample from before the window stays: it is what the window's first step started from.
  while (m_samples.size() > 1 && m_samples[1].step <= step - kSteps) m_samples.pop_front();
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
          ",\"notice\":" + JsonText(m_notice);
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
          Number(now > 1 ? completed * 3600.0 / now : 0.0, "%.1f") + ",\"bytes_served\":" + std::to_string(served) +
          ",\"failed_by_reason\":{" + reasons + "}}";
  json += ",\"step_seconds\":" + std::to_string(kStepSeconds) + ",\"ports\":[";
  for (size_t i = 0; i < m_ports.size(); ++i) {
    const Port& port = m_ports[i];
    const double rate = port.seconds > 0.05 && port.state == PortState::Serving ? static_cast<double>(port.bytes) / port.seconds : 0;
    const double left = rate > 0 && port.total > port.bytes ? static_cast<double>(port.total - port.bytes) / rate : 0;
    if (i) json += ",";
    json += "{\"device\":" + JsonText(port.info.device) + ",\"usb_name\":" + JsonText(port.info.usbName) +
            ",\"state\":" + JsonText(PortStateWord(port.state)) + ",\"text\":" + JsonText(port.text) +
            ",\"percent\":" + std::to_string(port.percent) + ",\"bytes_served\":" + std::to_string(port.bytes) +
            ",\"rate\":" + Number(rate, "%.0f") + ",\"seconds_left\":" + Number(left, "%.1f") +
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
            ",\"rate\":" + Number(box.rate, "%.0f") + ",\"sha256\":" + JsonText(shortSha) + "}";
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
  for (const Port& port : m_ports)
    for (const auto& [reason, n] : port.failedByReason)
      out += "norq_box_failures_total{port=\"" + Label(port.info.device) + "\",reason=\"" + Label(reason) + "\"} " +
             std::to_string(n) + "\n";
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
  Head(out, "norq_port_progress_ratio", "gauge", "How much of the image the box on each port has been sent.");
  for (const Port& port : m_ports)
    out += "norq_port_progress_ratio{port=\"" + Label(port.info.device) + "\"} " +
           Number(port.state == PortState::Serving && port.total ? static_cast<double>(port.bytes) / port.total : 0.0, "%.4f") +
           "\n";
  Head(out, "norq_page_events_dropped_total", "counter",
       "Events a page client missed because it did not read them in time.");
  out += "norq_page_events_dropped_total " + std::to_string(m_dropped) + "\n";
  return out;
}
