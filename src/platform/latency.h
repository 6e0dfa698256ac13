// Low latency for serial ports behind USB adapters. The common adapters hold small incoming
// packets for a latency timer (16 ms by default) before passing them on; every read request of
// the box is such a packet. Opening a port asks the driver for low latency, reads the timer
// where the device has one, and tells the user once, through the hint handler, how to lower it
// when that could not be done. Everything changed is put back when the port closes.
#pragma once
#include <functional>
#include <string>

namespace platform {

// Where the hint goes (the norq command: standard error). Without a handler it goes nowhere.
void SetLatencyHintHandler(std::function<void(const std::string&)> handler);
void ReportLatencyHint(const std::string& text);

}  // namespace platform
