// The faults the box can play, each with the host reaction that counts as correct.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "plan.h"

namespace boxsim {

// What a fault may consult when it reshapes the plan.
struct PlanShape {
  uint64_t image_size;
  uint32_t piece_length;  // fixed piece length in use (also when pieces are random, for the probes)
  uint32_t reply_timeout_ms;
};

struct Fault {
  const char* name;
  const char* expects;    // what a correct host does, shown by --help
  uint32_t piece_length;  // 0: as the command line says
  void (*reshape)(std::vector<Step>& steps, const PlanShape& shape);  // null: the plain run
};

std::span<const Fault> AllFaults();
const Fault* FindFault(std::string_view name);

}  // namespace boxsim
