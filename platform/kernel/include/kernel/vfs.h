// The VFS objects kernel code sees: open files, directory entries, inodes, super blocks
// and mounts, and the calling process's descriptor table.
//
// fget(fd) looks fd up in current->files and takes a reference on the open file; it
// gives null for a negative fd, one beyond the table or an empty slot.  fput drops the
// reference; the last one runs the file's release operation, drops the module
// reference its operations hold, and frees the file.  Another thread of the process
// may close the descriptor meanwhile: the reference keeps the file alive.  fcheck is
// the same lookup without a reference, for callers that do not let the file go past a
// point where the process could close it.
//
// get_super(bdev) gives the super block of the file system mounted on exactly that
// block device, with a reference that drop_super gives back (unmounting waits for it),
// or null.  It may sleep.
//
// The in-memory inode flag S_IMMUTABLE is enforced by the VFS for everybody, root
// included: opening for writing, truncating, unlinking, renaming, linking and changing
// the mode all fail with -EPERM.  mark_inode_dirty records that the inode changed in
// memory; the file system writes it back at the next sync of it (fsync, sync, unmount).
#pragma once

#include <atomic>

#include "kernel/fs.h"
#include "kernel/pagemap.h"
#include "kernel/types.h"

struct module;
struct file;
struct inode;
struct dentry;
struct super_block;
struct vfsmount;
struct files_struct;
struct sim_file;

typedef s64 loff_t;
typedef long off_t;
typedef long ssize_t;
typedef unsigned short umode_t;
typedef unsigned int mode_t;

// Type bits of i_mode, as the kernel and the C library number them.
#ifndef S_IFMT
#define S_IFMT 00170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#endif

// In-memory inode flags (i_flags).
#define S_SYNC 1
#define S_NOATIME 2
#define S_APPEND 4
#define S_IMMUTABLE 8
#define IS_IMMUTABLE(inode) (((inode)->i_flags & S_IMMUTABLE) != 0)

// Dirty state (i_state).
#define I_DIRTY_SYNC 1
#define I_DIRTY_DATASYNC 2
#define I_DIRTY_PAGES 4
#define I_DIRTY (I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES)

// Mount flags (s_flags).
#define MS_RDONLY 1

// File-system magic numbers (s_magic).
#define EXT2_SUPER_MAGIC 0xEF53
#define PROC_SUPER_MAGIC 0x9fa0
#define TMPFS_MAGIC 0x01021994

struct inode {
  unsigned long i_ino;
  umode_t i_mode;
  unsigned int i_nlink;
  unsigned int i_uid;
  unsigned int i_gid;
  dev_t i_rdev;                    // device number of a device node
  loff_t i_size;
  std::atomic<unsigned int> i_flags;  // S_* flags
  std::atomic<unsigned long> i_state;  // I_DIRTY* bits
  struct block_device* i_bdev;     // set while a block node is open
  struct super_block* i_sb;
  const struct file_operations* i_fop;
  void* i_private;                 // the file system's own record
  struct address_space* i_mapping; // a block device's page cache (its bd_inode's)
};

struct dentry {
  struct inode* d_inode;
  struct super_block* d_sb;
};

struct super_block {
  dev_t s_dev;
  struct block_device* s_bdev;  // null for a file system without a device
  unsigned long s_blocksize;
  unsigned char s_blocksize_bits;
  unsigned long s_magic;
  unsigned long s_flags;        // MS_RDONLY
  struct dentry* s_root;
  std::atomic<int> s_count;     // references from get_super
  void* s_fs_info;              // the file system's own record
};

struct vfsmount {
  struct super_block* mnt_sb;
  struct dentry* mnt_root;
  struct vfsmount* mnt_parent;  // itself for the root mount
  struct dentry* mnt_mountpoint;
};

struct file_operations {
  struct module* owner;
  loff_t (*llseek)(struct file* file, loff_t offset, int origin);
  ssize_t (*read)(struct file* file, char __user* buffer, size_t count, loff_t* pos);
  ssize_t (*write)(struct file* file, const char __user* buffer, size_t count, loff_t* pos);
  int (*ioctl)(struct inode* inode, struct file* file, unsigned int cmd, unsigned long arg);
  int (*open)(struct inode* inode, struct file* file);
  int (*release)(struct inode* inode, struct file* file);
};

struct file {
  struct dentry* f_dentry;
  struct vfsmount* f_vfsmnt;
  const struct file_operations* f_op;
  std::atomic<long> f_count;
  unsigned int f_flags;  // O_* flags of the open
  mode_t f_mode;         // FMODE_READ | FMODE_WRITE
  loff_t f_pos;
  void* private_data;    // for the file's operations
  struct sim_file* f_sim;  // the platform's own record
};

struct file* fget(unsigned int fd);
struct file* fcheck(unsigned int fd);
void fput(struct file* file);

struct super_block* get_super(struct block_device* bdev);
void drop_super(struct super_block* sb);

void __mark_inode_dirty(struct inode* inode, int flags);
static inline void mark_inode_dirty(struct inode* inode) { __mark_inode_dirty(inode, I_DIRTY); }

// The descriptors a process may hold.
#define NR_OPEN 256
