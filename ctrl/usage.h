// The usage and version texts of kvat_ctrl.
#pragma once

struct kvat_config;

inline constexpr const char* KVAT_CTRL_VERSION = "0.6";

// The program, driver and loader versions: 0, or -1 without driver information.
int kvat_printVersion(const kvat_config* config);

// The usage of the restricted set, for any program name but kvat_ctrl.
void kvat_printShortUsage(const char* program);

// The usage of the program's mode: the short one under a restricted name, else the full
// one; `verbose` non-zero adds the lines for experts.
void kvat_printUsage(const char* program, const kvat_config* config, int verbose);
