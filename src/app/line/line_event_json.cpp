/*
 * Builds one event's single-line JSON object. The head is always event, time, station and version,
 * and each kind then appends its own fields before the closing brace. A Box event is not built
 * here: its stored record is returned as it stands. An Alert gives an empty string. The helpers
 * that turn ports, states, failures and text into JSON pieces come from the included headers.
 */
#include "app/line/line_event_json.h"

#include "app/line/line_figures.h"

#include <cstdio>

#include "app/line/box_record.h"

namespace {

// Every kind except Alert has a word. LineEventJson returns before calling this for Alert, so the
// empty fallback is not reached from there.
const char* Name(LineEvent::Kind kind) {
  switch (kind) {
    case LineEvent::Kind::Start:
      return "start";
    case LineEvent::Kind::Status:
      return "status";
    case LineEvent::Kind::Progress:
      return "progress";
    case LineEvent::Kind::Box:
      return "box";
    case LineEvent::Kind::PortFailed:
      return "port_failed";
    case LineEvent::Kind::PortJoined:
      return "port_joined";
    case LineEvent::Kind::PortLeft:
      return "port_left";
    case LineEvent::Kind::Reset:
      return "reset";
    case LineEvent::Kind::Retry:
      return "retry";
    case LineEvent::Kind::Stopping:
      return "stopping";
    case LineEvent::Kind::Notice:
      return "notice";
    case LineEvent::Kind::End:
      return "end";
    case LineEvent::Kind::Alert:
      break;
  }
  return "";
}

const char* Bool(bool value) { return value ? "true" : "false"; }

// Port-failed, joined and left events may carry a port list or only a device name. A list gives
// the first port's object, and no list gives the device as text.
std::string OnePort(const LineEvent& event) {
  return event.ports.empty() ? JsonText(event.device) : PortJson(event.ports.front());
}

}  // namespace

std::string LineEventJson(const LineEvent& event, const EventStamp& stamp) {
  // The record carries its own time, station and version: it is the same line the log has.
  if (event.kind == LineEvent::Kind::Box) return event.record;
  // Alert returns before any head is built, so no partial object is produced.
  if (event.kind == LineEvent::Kind::Alert) return std::string();
  std::string json = std::string("{\"event\":\"") + Name(event.kind) + "\",\"time\":" +
                     JsonText(event.time.empty() ? UtcTimestamp() : event.time) + ",\"station\":" +
                     JsonText(stamp.station) + ",\"version\":" + JsonText(stamp.version);
  switch (event.kind) {
    case LineEvent::Kind::Start: {
      json += ",\"image\":{\"path\":" + JsonText(event.image.path) + ",\"size\":" + std::to_string(event.image.size) +
              ",\"sha256\":" + JsonText(event.image.sha256) + "},\"ports\":[";
      // The comma goes before every element but the first, so three ports give [a,b,c] and none
      // gives [].
      for (size_t i = 0; i < event.ports.size(); ++i) json += (i ? "," : "") + PortJson(event.ports[i]);
      json += "]";
      break;
    }
    case LineEvent::Kind::Status:
      json += ",\"port\":" + JsonText(event.device) + ",\"state\":\"" + PortStateWord(event.state) +
              "\",\"text\":" + JsonText(event.text);
      // Box 0 means no box yet, so the key is left out rather than written as 0.
      if (event.box != 0) json += ",\"box\":" + std::to_string(event.box);
      break;
    case LineEvent::Kind::Progress: {
      // rate keeps the literal null unless BoxRate gives a value. For example, 5000000 bytes over
      // 20 s writes 250000, while the same bytes over 8 s (under kRateSeconds) writes null.
      char text[160], rate[32] = "null";
      const uint64_t bytes = event.bytes, total = event.total;
      // Progress is capped at 1 and the cast truncates. So 512 of 2048 bytes gives 25, 0.999 gives
      // 99 rather than 100, and a total of 0 gives 100.
      const unsigned percent = static_cast<unsigned>(line_figures::Progress(bytes, total) * 100);
      // Null until the box has been served long enough for its rate to be true.
      if (const double r = line_figures::BoxRate(bytes, event.seconds); r >= 0) std::snprintf(rate, sizeof rate, "%.0f", r);
      std::snprintf(text, sizeof text, ",\"percent\":%u,\"bytes_served\":%llu,\"seconds\":%.3f,\"rate\":%s", percent,
                    static_cast<unsigned long long>(bytes), event.seconds, rate);
      json += ",\"port\":" + JsonText(event.device) + text;
      break;
    }
    case LineEvent::Kind::PortFailed:
      json += ",\"port\":" + OnePort(event) + ",\"reason\":\"" + PortFailureWord(event.failure) +
              "\",\"text\":" + JsonText(event.text);
      break;
    case LineEvent::Kind::PortJoined:
    case LineEvent::Kind::PortLeft:
      json += ",\"port\":" + OnePort(event);
      break;
    case LineEvent::Kind::Reset:
      // exit_code is null unless the hook exited, for example when it was ended on timing out.
      json += ",\"port\":" + JsonText(event.device) + ",\"box\":" + std::to_string(event.box) + ",\"resets\":" +
              std::to_string(event.resets) + ",\"exit_code\":" +
              (event.hookExited ? std::to_string(event.exitCode) : std::string("null")) + ",\"timed_out\":" +
              Bool(event.timedOut) + ",\"text\":" + JsonText(event.text);
      break;
    case LineEvent::Kind::Retry:
      json += ",\"port\":" + JsonText(event.device) + ",\"box\":" + std::to_string(event.box) + ",\"attempt\":" +
              std::to_string(event.attempt) + ",\"reason\":" + JsonText(event.reason);
      break;
    case LineEvent::Kind::Stopping:
      json += ",\"boxes_in_progress\":" + std::to_string(event.boxesInProgress) + ",\"text\":" + JsonText(event.text);
      break;
    case LineEvent::Kind::Notice:
      json += ",\"text\":" + JsonText(event.text);
      break;
    case LineEvent::Kind::End:
      // Boxes ended that the log does not hold: their box events were not written either.
      if (event.hasLog) json += ",\"records_unwritten\":" + std::to_string(event.recordsUnwritten);
      json += ",\"completed\":" + std::to_string(event.completed) + ",\"failed\":" + std::to_string(event.failed) +
              ",\"interrupted\":" + Bool(event.interrupted) +
              ",\"interrupted_boxes\":" + std::to_string(event.interruptedBoxes);
      // drained appears only when true. The resets, retries and no_box counts appear only for a
      // line run with resets.
      if (event.drained) json += ",\"drained\":true";
      if (event.withResets)
        json += ",\"resets\":" + std::to_string(event.resetRuns) + ",\"retries\":" + std::to_string(event.retries) +
                ",\"no_box\":" + std::to_string(event.neverCame);
      break;
    // Both kinds returned earlier. They are listed so that every kind is handled in the switch.
    case LineEvent::Kind::Box:
    case LineEvent::Kind::Alert:
      break;
  }
  return json + "}";
}
