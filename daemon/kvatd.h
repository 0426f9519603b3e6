// The update daemon kvatd: keeps a centrally administered installation up to date by
// importing its user file and incremental update files in an endless cycle.
#pragma once

struct kvat_config;

inline constexpr const char* KVATD_VERSION = "0.2";
inline constexpr const char* KVATD_PID_FILE = "/var/run/kvatd.pid";

// -1 without a record; else the record holds the daemon's defaults and 0.
int kvatd_initConfig(kvat_config* config, const char* configFile);
// 0 go on, 1 stop with status 0 (help or version printed), -1 stop with status 255.
int kvatd_parseOptions(int argc, char** argv, kvat_config* config, const char* program);
// 0, or -1 when no host name is set.
int kvatd_checkConfig(kvat_config* config);
// 0, or -1 when the pid file cannot be opened or locked.
int kvatd_lockPidFile();
// 0, or -1 when nothing was changed (said on standard error when the log cannot be opened
// or is refused: a symbolic link or a file of another user).
int kvatd_redirectOutput(const kvat_config* config);
void kvatd_printUsage(const char* program, const kvat_config* config);

// The signal handlers: they only note the signal; the daemon's loop acts on it.
void kvatd_onHangup(int sig);
void kvatd_onTerminate(int sig);

int kvatd_main(int argc, char** argv);
