// Host programs the console runs for the machine (mkfs.fat, e2fsck, fsck.fat), and
// what the console reads of the machine's mount table before it lets one loose on a
// device.
#pragma once

#include <string>
#include <vector>

namespace kvatpc {

// A host program as the shell finds it; the system folders too, which an ordinary
// user's PATH may leave out.  Empty when there is none.
std::string hostProgram(const std::string& name);

// Runs a host program (args[0] its path) without a shell, its standard input empty and
// the console's signals back at their defaults; its exit status, with what it printed
// in `output`, 128 + the signal that ended it, or -1 when it could not be started.
int runHost(const std::vector<std::string>& args, std::string& output);

// Where a device or one of its partitions is mounted: "/dev/sda1 on /mnt", or empty.
std::string mountedPart(const std::string& table, const std::string& device);

}  // namespace kvatpc
