// The platform side of the kernel's VFS objects: what the simulated machine's file
// systems and processes use to make descriptor tables, register super blocks, open misc
// devices and read /proc.  Driver code never includes this.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/vfs.h"

// The platform's record behind a struct file.  The file's last fput runs its release
// operation, drops the module reference of its operations and then calls destroy,
// which must free the record (and the struct file within it).
struct sim_file {
  virtual void destroy(struct file* file) = 0;

 protected:
  ~sim_file() = default;
};

namespace sim {

// ---------------------------------------------------------------------------------
// Descriptor tables.  A table holds one reference on each file in it.

files_struct* files_alloc();
// A copy for a forked process: the same open files under the same numbers.
files_struct* files_clone(files_struct* files);
// Closes every descriptor and frees the table.
void files_release(files_struct* files);
// Installs `file` under the lowest free descriptor >= lowest, taking over the caller's
// reference; -EMFILE when the table is full (the caller keeps its reference then).
int files_install(files_struct* files, struct file* file, int lowest = 0);
// Takes `file` out of the table (the caller gets the table's reference); null if empty.
struct file* files_remove(files_struct* files, int fd);
// Looks a descriptor up with a new reference; null for a bad or empty one.
struct file* files_get(files_struct* files, int fd);
// The descriptors in use, in increasing order.
std::vector<int> files_open(files_struct* files);

// ---------------------------------------------------------------------------------
// Super blocks of mounted file systems on block devices, for get_super.

void register_super(struct super_block* sb);
// Takes the super block off the list, then waits until every get_super reference
// has been dropped.
void unregister_super(struct super_block* sb);

// ---------------------------------------------------------------------------------
// Misc devices.

struct MiscDeviceInfo {
  std::string name;
  int minor;
};
std::vector<MiscDeviceInfo> misc_devices();
// The open of a node of major 10: 0, -ENODEV for an unregistered minor, or the
// device's open error.  On success file->f_op is the device's.
int misc_open(int minor, struct inode* inode, struct file* file);

// ---------------------------------------------------------------------------------
// /proc entries made by kernel code, addressed by their path below /proc ("driver",
// "driver/kvat").

struct ProcEntryInfo {
  std::string name;
  unsigned int mode = 0;  // type and permission bits
  bool directory = false;
  const void* id = nullptr;  // stable while the entry exists
};
std::optional<ProcEntryInfo> proc_lookup(std::string_view path);
std::optional<std::vector<ProcEntryInfo>> proc_list(std::string_view path);
// Reads by the read_proc contract from *offset on, advancing it; the bytes read, or a
// negative errno (-ENOENT when the entry is gone, -EINVAL for a directory or an entry
// without read function).
long proc_read(std::string_view path, loff_t* offset, std::span<char> buffer);

}  // namespace sim
