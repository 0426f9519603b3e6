// The host program: kvatd on the system it runs on.
#include "daemon/kvatd.h"

int main(int argc, char** argv) { return kvatd_main(argc, argv); }
