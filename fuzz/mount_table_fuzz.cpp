// Lines of the mount table come from the system and from whatever mounted a file system
// with a strange name.  The target parses the input as one line and, split at line ends,
// as a whole table: candidates and the choice of a partition run over what parsed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/config.h"
#include "lib/disks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kvat_mount_entry* list = nullptr;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find('\n', pos);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(pos, next - pos);
    pos = next;
    auto* entry = static_cast<kvat_mount_entry*>(std::calloc(1, sizeof(kvat_mount_entry)));
    if (kvat_parseMountLine(line.c_str(), entry) != 0) {
      std::free(entry);
      continue;
    }
    entry->next = list;
    list = entry;
  }
  kvat_markCandidatePartitions(list, "/dev/hda");
  kvat_config config{};
  char partition[] = "/dev/hda2";
  config.install_partition = partition;
  (void)kvat_selectPartition(&config, list);
  kvat_freeMountList(list);
  return 0;
}
