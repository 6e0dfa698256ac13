// The box simulator's PORT lines, in box order, once it has printed `count` of them (or what it
// has printed when it does not within ten seconds).
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/text_lines.h"

inline std::vector<std::string> SimulatorPorts(ChildProcess& sim, size_t count) {
  using namespace std::chrono_literals;
  sim.WaitForStdout([&](const std::string& out) { return Lines(out, "PORT ").size() >= count; }, 10s);
  std::vector<std::string> ports;
  for (const std::string& line : Lines(sim.Stdout(), "PORT ")) ports.push_back(line.substr(5));
  return ports;
}
