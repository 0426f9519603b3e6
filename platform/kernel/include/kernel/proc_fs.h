// Entries of /proc made by kernel code.
//
// Names may hold '/' and are resolved from the parent, or from /proc itself when the
// parent is null; the directories on the way must exist.  Creation returns null on
// failure (a missing directory, a name taken, no memory).  remove_proc_entry of a
// missing entry, or of a directory that still holds entries, is reported; it waits
// for reads of the entry in progress.
//
// Reading an entry with a read_proc function follows the 2.6 contract: each call gets
// a fresh page (not cleared), the reader's offset and count = min(wanted,
// PAGE_SIZE - 1024); the function writes its text from the page's start, leaves
// *start null and returns the length of the whole text (more than PAGE_SIZE is
// reported and cut), setting *eof when the text is complete.  The part behind the
// offset is handed out; reading goes on while the reader wants more and eof is unset.
#pragma once

#include <atomic>

#include "kernel/vfs.h"

typedef int(read_proc_t)(char* page, char** start, off_t off, int count, int* eof, void* data);

struct proc_dir_entry {
  const char* name;
  unsigned int namelen;
  mode_t mode;
  read_proc_t* read_proc;
  void* data;
  // Set by the creator once the entry is in the tree, where readers already find it.
  std::atomic<struct module*> owner;
  struct proc_dir_entry* parent;
  struct proc_dir_entry* subdir;  // first child of a directory
  struct proc_dir_entry* next;    // next sibling
};

// The /proc directory and its "driver" directory.
extern struct proc_dir_entry proc_root;
extern struct proc_dir_entry* proc_root_driver;

struct proc_dir_entry* create_proc_entry(const char* name, mode_t mode, struct proc_dir_entry* parent);
struct proc_dir_entry* create_proc_read_entry(const char* name, mode_t mode,
                                              struct proc_dir_entry* parent,
                                              read_proc_t* read_proc, void* data);
struct proc_dir_entry* proc_mkdir(const char* name, struct proc_dir_entry* parent);
void remove_proc_entry(const char* name, struct proc_dir_entry* parent);
