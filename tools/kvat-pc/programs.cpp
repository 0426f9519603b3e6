#include "programs.h"

#include "ctrl/kvat_ctrl.h"
#include "daemon/kvatd.h"

namespace kvatpc {

std::vector<Program> systemPrograms() {
  std::vector<Program> programs;
  programs.push_back({"kvat_ctrl", kvat_ctrl_main});
  programs.push_back({"kvat_status", kvat_ctrl_main});  // the status-only name of the same program
  programs.push_back({"kvatd", kvatd_main});
  return programs;
}

}  // namespace kvatpc
