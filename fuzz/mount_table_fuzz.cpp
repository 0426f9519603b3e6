// Lines of the mount table come from the system and from whatever mounted a file system
// with a strange name.  The target parses the input as one line and, split at line ends,
// as a whole table: candidates and the choice of a partition run over the list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/config.h"
#include "lib/disks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kvat_mount_entry single{};
  if (kvat_parseMountLine(text.c_str(), &single) == 0) {
    std::free(single.device);
    std::free(single.mount_point);
    std::free(single.fs_type);
  }
  kvat_mount_entry* list = kvat_parseMountTable(text);
  kvat_markCandidatePartitions(list, "/dev/hda");
  kvat_config config{};
  char partition[] = "/dev/hda2";
  config.install_partition = partition;
  (void)kvat_selectPartition(&config, list);
  kvat_freeMountList(list);
  return 0;
}
