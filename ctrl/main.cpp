// The host program: kvat_ctrl on the system it runs on.
#include "ctrl/kvat_ctrl.h"

int main(int argc, char** argv) { return kvat_ctrl_main(argc, argv); }
