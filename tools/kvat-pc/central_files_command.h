// `kvat-pc user-file` and `kvat-pc update-file`: the central administration's files for
// a machine, written into its host folder, where the machine sees them under /host.
#pragma once

#include <string>
#include <vector>

namespace kvatpc {

extern const char* const kCentralFilesUsage;

// The subcommand's arguments after its name; the exit status (2 for a wrong command line).
int commandUserFile(const std::vector<std::string>& args);
int commandUpdateFile(const std::vector<std::string>& args);

}  // namespace kvatpc
