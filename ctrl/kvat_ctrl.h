// The management program kvat_ctrl, as the host binary and the simulated machine's
// console start it.
#pragma once

// The program's exit status.  Under the name kvat_ctrl (argv[0]'s last part) root gets
// the full option set; under any other name every user gets the restricted one.
int kvat_ctrl_main(int argc, char** argv);
