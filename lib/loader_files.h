// The loader's files in the installation directory of the boot disk's chosen partition:
// installed as placed, protected copies of the administrator's input files, replaced
// during an update, written raw through the driver, and announced to the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "abi/product_table.h"
#include "lib/config.h"
#include "lib/disks.h"
#include "lib/memory_wipe.h"
#include "lib/placement.h"

inline constexpr const char* KVAT_INSTALL_DIRECTORY = ".kelvatra";
inline constexpr const char* KVAT_INSTALL_DIRECTORY_FAT = "kelvatra.xqr";
inline constexpr const char* KVAT_CODE_FILE_NAME = "kv_code.bin";
inline constexpr const char* KVAT_LOGO_FILE_NAME = "kv_logo.bin";
inline constexpr const char* KVAT_USER_FILE_NAME = "kv_user.bin";
inline constexpr const char* KVAT_AUDIT_FILE_NAME = "kv_audit.bin";

// The installation directory of a partition: its mount point, "/" unless it ends in
// one, and ".kelvatra" ("kelvatra.xqr" on FAT).
std::string kvat_installDirectory(const kvat_mount_entry* entry);

// Whether an existing installation directory may be used: a real directory (no link on
// the way), owned by root, writable by nobody else, on the entry's own file system,
// whose mount root is not writable by everyone.  0 usable; -1 with a message.
int kvat_checkInstallDirectory(const char* directory, const kvat_mount_entry* entry);

// The entry's installation directory when the entry is a candidate partition and the
// directory exists and may be used (kvat_checkInstallDirectory); empty otherwise.
std::string kvat_usableInstallDirectory(const kvat_mount_entry* entry);

// Reserve of free room (percent) behind the user file of `size` bytes: room to grow to
// about 500000 bytes, 20 for larger files.
int kvat_userFileReserve(long size);

// Installs `source` as `name` (one of the four installed names) in the entry's
// installation directory, placed, protected, and its location filled.  0 or -1.
int kvat_installKelvatraFile(kvat_config* config, const char* source, const char* name,
                             kvat_mount_entry* entry, kvat_file_location* location);

// What an update wrote over in place: the sectors of one installed file's run, the bytes
// they held and the file's table entry before.  Those bytes may be key material (the user
// table, the code file's wrapped keys): their storage is wiped when it is let go.
struct kvat_overwritten_run {
  int which_file = 0;
  std::uint32_t first = 0, count = 0;
  std::uint64_t entry_start = 0;
  std::uint16_t entry_length = 0;
  kvat_wiped_bytes before;
};

// The runs one update has written over in place, in the order written.
using kvat_overwritten_runs = std::vector<kvat_overwritten_run>;

// Replaces installed file `which_file` (1 code, 2 logo, 4 user, 8 audit) from its
// configured source: in place when its run has room, else as a new placement; writes
// it raw, updates the table entry in memory and tells the driver.  The code file's
// wrapped key block stays as it is (moved along to a new placement).  A file written in
// place goes into `overwritten` when given, as soon as its run holds the new bytes (a
// failure after that leaves it there too).  0 or -1.
int kvat_updateKelvatraFile(kvat_config* config, int which_file, kvat_mount_entry* entry,
                            const char* directory, const char* disk, KELVATRA_MBR_TABLE* table,
                            kvat_overwritten_runs* overwritten = nullptr);

// Gives the runs an update wrote over in place the bytes they held, last first, each read
// back and compared, and tells the driver their entries as they were: for an update that
// fails before product table sector 1 holds its new table, which still names the old
// files.  The list is emptied (its bytes wiped).  When anything was put back and `loud`,
// says so on standard error, or that not all of it could be.  The number of runs put back
// (0 for none); -1 when a sector could not be written or does not read back.
int kvat_putBackOverwritten(const char* disk, kvat_overwritten_runs& overwritten, bool loud);

// A file replaced by a new placement keeps its run, under its name with this suffix, until
// the product table on the disk names the new run: the loader reads the old run until
// then, and its blocks must not go back to the file system before.
inline constexpr const char* KVAT_REPLACED_FILE_SUFFIX = ".previous";

// Settles what a replacement left in `directory` against the product table that sector 1
// of `disk` holds now: a replaced file the table still names takes its name back (and the
// driver its location), one the table no longer names goes.  Run after the table is
// written or its write failed, and before a new update or import, so that one cut short
// (a power cut, a killed program) is finished or undone.  0; -1 when the table cannot be
// read or a replaced file can be matched to neither run (it then stays as it is).
int kvat_settleReplacedFiles(const char* disk, const char* directory);

enum class kvat_partition_mount { none, read_only, writable };

// How `list` mounts the primary partition of `disk` that holds the loader's code file
// (its number in `partition`), told by device numbers, whatever the names in the mount
// table; writable when the tables do not tell (a logical partition, say) or `disk` is no
// block device to tell by.
kvat_partition_mount kvat_loaderFilesMount(const char* disk, const kvat_mount_entry* list, int* partition);
// Says why the loader's files on partition `partition` of `disk` cannot be changed with
// the partition mounted as `mount` (not at all, or read-only).
void kvat_sayLoaderFilesMount(kvat_partition_mount mount, int partition, const char* disk);

// Before an installation over an installed disk places file `name` in `directory` anew,
// the one there keeps its run under its name with KVAT_REPLACED_FILE_SUFFIX: the product
// table on the disk names that run until the installation writes its own table.  0 kept
// (or none there); -1 with the reason on standard error, when a replaced file is left
// from before or the file cannot be renamed.
int kvat_keepReplacedFile(const char* directory, const char* name);

// Settles `directory` after an installation over an installed disk against the product
// table that sector 1 of `disk` holds now: kvat_settleReplacedFiles, then each installed
// file whose run that table does not name is removed, and the directory too when nothing
// is left in it.  After a failure before the new table was written, the old files are
// back and nothing the installation placed stays; after it, only the new files stay.  0
// when the directory holds only what the table names; -1 when the table cannot be read or
// a file could be neither put back nor removed (it then stays).
int kvat_settleInstalledFiles(const char* disk, const char* directory);

// Writes up to `count` sectors of a file, from its sector `from` on, to the disk from
// sector `first` on, through the driver; a short last sector is padded with zeros.  0 or
// -1 (also when the file ends before sector `from`).
int kvat_writeFileSectorwise(const char* path, const char* disk, std::uint32_t first, std::uint32_t count,
                             std::uint32_t from = 0);

// kvat_writeFileSectorwise, then the sectors read back and compared with the source.  0,
// with what the sectors held before in `kept` when given; -1 when a sector cannot be
// read, written or does not match, after the sectors have been given back what they held
// before (as far as the disk takes it).
int kvat_rewriteFileRaw(const char* source, const char* disk, std::uint32_t first, std::uint32_t count,
                        std::uint32_t from = 0, kvat_wiped_bytes* kept = nullptr);

// Whether sector `start` lies behind the disk's first track: behind the sectors the
// loader reserves and at or after the start of the first partition of the disk's
// partition table.  Nothing installed is ever written in front of that.  False when the
// partition table cannot be read or names no partition.
bool kvat_behindFirstTrack(const char* disk, std::uint64_t start);

// Tells the driver where installed file `which_file` (1, 2 or 4) now lies.  0 or -1.
int kvat_setFileLocation(const char* disk, int which_file, std::uint32_t start, std::uint32_t high,
                         std::uint16_t length);

// Absolute first sector of an installed file's longest data run, its length in sectors
// into `length`; 0 on failure (the length untouched).
std::uint64_t kvat_getFileExtent(const char* path, std::uint16_t* length);
