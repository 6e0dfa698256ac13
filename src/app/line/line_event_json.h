// The one JSON writer of the line's events: each event as one object on one line, the way --json
// writes it and the page streams it. A box's event is its record, as the log keeps it.
#pragma once
#include <string>

#include "app/line/line_event.h"

// Who wrote an event: a station's records and events go into one store with other stations',
// and each must still say where it came from and which norq wrote it.
struct EventStamp {
  std::string station;  // --station, or the host's name
  std::string version;  // norq's
};

// {"event":"x","time":..,"station":..,"version":..,...}; empty for an event only the board shows.
// The time is the event's own (event.time), or now when it has none.
std::string LineEventJson(const LineEvent& event, const EventStamp& stamp);
