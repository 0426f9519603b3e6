// The log file of a program: one line per call, opened and closed each time.
#pragma once

// The log file's path, or null (nothing is logged).  Per process; it names the
// configuration's current logfile value and is not owned by the log.  Program entry sets
// it to null; a program points it at its logfile once its command line has been read.
// (constinit spares every access the thread_local initialisation check.)
extern thread_local constinit const char* kvat_log_path;

// Appends the local time in ctime form (without its line end), one blank and the message
// to the log file, which is created with mode 0644 when missing.  The message brings its
// own line end.  Callers never learn whether the line was written.
void kvat_logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
