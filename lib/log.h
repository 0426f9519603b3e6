// The log file of a program: one line per call, opened and closed each time.
#pragma once

// The log file's path, or null (nothing is logged).  Per process; it names the
// configuration's current logfile value and is not owned by the log.  Program entry sets
// it to null; a program points it at its logfile once its command line has been read.
// (constinit spares every access the thread_local initialisation check.)
extern thread_local constinit const char* kvat_log_path;

// Opens the log file `path` for appending as kvat_logMessage writes it, created with mode
// 0644 when missing.  Never through a symbolic link, and never a file that belongs to
// another user than the caller: root would append its lines to whatever file a link
// planted in /tmp names, or to a file another user reads.  The descriptor, which the
// caller closes; -1 for a file refused, which is said on standard error when `say` is
// set (kvat_logMessage then says it no more); -2 when it does not open, with the error
// number in *openError.
int kvat_openLogFile(const char* path, bool say, int* openError);

// Appends the local time in ctime form (without its line end), one blank and the message
// to the log file, which is created with mode 0644 when missing.  The message brings its
// own line end.  Callers never learn whether the line was written; a log file refused by
// kvat_openLogFile is said once, and nothing is written into it.
void kvat_logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
