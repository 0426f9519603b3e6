// The programs the console can run on the machine by name, as simulated processes.
#pragma once

#include <string>
#include <vector>

#include "platform/pc/process.h"

namespace kvatpc {

struct Program {
  std::string name;
  sim::pc::ProgramEntry entry;
};

// The system's programs this build holds (kvat_ctrl, kvatd), as far as they are built.
std::vector<Program> systemPrograms();

}  // namespace kvatpc
