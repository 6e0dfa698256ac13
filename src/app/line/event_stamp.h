// Who and when, on every JSON line the line writes: a station's records and events go into one
// store with other stations', and each must still say where it came from, which norq wrote it
// and when.
#pragma once
#include <string>

struct EventStamp {
  std::string station;  // --station, or the host's name
  std::string version;  // norq's
};

// {"event":"x",...} with "time" (now, UTC), "station" and "version" after the event's name, each
// unless the object has it there already (a box record carries its own time). Anything else is
// returned as it is.
std::string StampEvent(const std::string& json, const EventStamp& stamp);
