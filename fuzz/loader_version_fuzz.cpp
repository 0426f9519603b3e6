// kvat_ctrl reports the loader version of the code file the configuration names, a
// shipped file whose last bytes are read as the code-file trailer; the file can hold any
// bytes.  The input is the code file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "abi/code_file.h"
#include "lib/config.h"
#include "lib/status_report.h"
#include "user_file_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kvat::fuzz::Quiet quiet;
  kvat::sys::ScopedSystem scope(quiet);
  const int fd = kvat::fuzz::inputFd(data, size);
  if (fd < 0) return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  kvat_config config{};
  if (kvat_setString(&config.code_file, path.c_str()) != 0) return 0;
  const std::uint16_t version = kvat_getLoaderVersion(&config);
  kvat_freeConfig(&config);
  // A file too short for the trailer has no version; a trailer with the signature gives
  // its own.
  const kvat_code_file_trailer* trailer = nullptr;
  if (size >= sizeof *trailer) trailer = reinterpret_cast<const kvat_code_file_trailer*>(data + size - sizeof *trailer);
  if (trailer == nullptr && version != 0) __builtin_trap();
  if (trailer != nullptr && std::memcmp(trailer->signature, KVAT_CODE_FILE_SIGNATURE, 8) == 0 &&
      version != trailer->version) {
    __builtin_trap();
  }
  return 0;
}
