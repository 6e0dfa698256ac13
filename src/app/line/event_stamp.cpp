#include "app/line/event_stamp.h"

#include "app/line/box_record.h"

std::string StampEvent(const std::string& json, const EventStamp& stamp) {
  static const std::string kHead = "{\"event\":\"";
  if (json.compare(0, kHead.size(), kHead) != 0) return json;
  // An event's name is one of our own words: no quote inside it.
  const size_t nameEnd = json.find('"', kHead.size());
  if (nameEnd == std::string::npos) return json;
  size_t at = nameEnd + 1;
  std::string added;
  auto has = [&](const char* key) { return json.compare(at, std::char_traits<char>::length(key), key) == 0; };
  if (has(",\"time\":")) {
    // Past the time's value, a timestamp with no quote inside.
    const size_t valueStart = json.find('"', at + 8);
    const size_t valueEnd = valueStart == std::string::npos ? std::string::npos : json.find('"', valueStart + 1);
    if (valueEnd == std::string::npos) return json;
    at = valueEnd + 1;
  } else {
    added += ",\"time\":" + JsonText(UtcTimestamp());
  }
  if (!has(",\"station\":"))
    added += ",\"station\":" + JsonText(stamp.station) + ",\"version\":" + JsonText(stamp.version);
  return json.substr(0, at) + added + json.substr(at);
}
