#include "programs.h"

// A program joins the console when the build defines its library target (see
// tools/CMakeLists.txt), which provides `int <name>_main(int argc, char** argv)`.
#ifdef KVAT_PC_HAVE_KVAT_CTRL
#include "ctrl/kvat_ctrl.h"
#endif
#ifdef KVAT_PC_HAVE_KVATD
#include "daemon/kvatd.h"
#endif

namespace kvatpc {

std::vector<Program> systemPrograms() {
  std::vector<Program> programs;
#ifdef KVAT_PC_HAVE_KVAT_CTRL
  programs.push_back({"kvat_ctrl", kvat_ctrl_main});
  programs.push_back({"kvat_status", kvat_ctrl_main});  // the status-only name of the same program
#endif
#ifdef KVAT_PC_HAVE_KVATD
  programs.push_back({"kvatd", kvatd_main});
#endif
  return programs;
}

}  // namespace kvatpc
