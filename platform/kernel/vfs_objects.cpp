// Descriptor tables, open-file references, the super-block list and inode dirtying.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "kernel/module.h"
#include "kernel/sched.h"
#include "platform/kernel/core.h"
#include "sim/kernel.h"
#include "sim/vfs.h"

// A process's descriptor table.  The lock guards the slots; the files themselves are
// reference-counted, so a lookup that found a file keeps it after a concurrent close.
struct files_struct {
  std::mutex lock;
  std::array<struct file*, NR_OPEN> fd{};
};

namespace {

// Returns the file in slot fd, or null for a null table, an fd at or past NR_OPEN, or an empty
// slot. With take, the count is raised under the table lock while the slot still holds its own
// reference, so a concurrent files_remove and fput cannot bring the count to zero between the read
// and the increment.
struct file* lookup(files_struct* files, unsigned int fd, bool take) {
  if (files == nullptr || fd >= NR_OPEN) return nullptr;
  std::lock_guard guard(files->lock);
  struct file* f = files->fd[fd];
  if (f != nullptr && take) f->f_count.fetch_add(1);
  return f;
}

struct SuperList {
  std::mutex lock;
  std::condition_variable released;
  std::vector<super_block*> mounted;
};

// Allocated once and never freed, so the list stays usable from shutdown hooks and late static
// destructors.
SuperList& supers() {
  static SuperList* list = new SuperList();
  return *list;
}

// Registers at static initialisation a shutdown hook that empties the mounted list; the super
// blocks themselves are not freed by it.
const bool hooked = [] {
  kcore::on_shutdown([] {
    SuperList& list = supers();
    std::lock_guard guard(list.lock);
    list.mounted.clear();
  });
  return true;
}();

}  // namespace

// The caller owns the extra reference and must drop it with fput; fcheck below takes none.
struct file* fget(unsigned int fd) { return lookup(current->files, fd, true); }

struct file* fcheck(unsigned int fd) { return lookup(current->files, fd, false); }

// Only the call that takes the count from 1 to 0 tears the file down: release, if set and accepted
// by check_call, gets the dentry's inode or null, then the owner module's reference is dropped and
// f_sim destroys the file.
void fput(struct file* file) {
  if (file == nullptr || file->f_count.fetch_sub(1) != 1) return;
  const struct file_operations* fops = file->f_op;
  if (fops != nullptr) {
    if (fops->release != nullptr && sim::check_call(reinterpret_cast<const void*>(fops->release), "release")) {
      fops->release(file->f_dentry != nullptr ? file->f_dentry->d_inode : nullptr, file);
    }
    if (fops->owner != nullptr) module_put(fops->owner);
  }
  file->f_sim->destroy(file);
}

// Matches by device number, not by pointer, and returns the first match in mount order with
// s_count raised; each result must be paired with drop_super.
struct super_block* get_super(struct block_device* bdev) {
  might_sleep();
  if (bdev == nullptr) return nullptr;
  SuperList& list = supers();
  std::lock_guard guard(list.lock);
  for (super_block* sb : list.mounted) {
    if (sb->s_bdev != nullptr && sb->s_bdev->bd_dev == bdev->bd_dev) {
      sb->s_count.fetch_add(1);
      return sb;
    }
  }
  return nullptr;
}

// The decrement is done under the list lock so unregister_super's predicate cannot miss it between
// its check and its wait.
void drop_super(struct super_block* sb) {
  if (sb == nullptr) return;
  SuperList& list = supers();
  std::lock_guard guard(list.lock);
  sb->s_count.fetch_sub(1);
  list.released.notify_all();
}

// Flags are only ORed in; nothing here clears them.
void __mark_inode_dirty(struct inode* inode, int flags) {
  inode->i_state.fetch_or(static_cast<unsigned long>(flags));
}

namespace sim {

files_struct* files_alloc() { return new files_struct(); }

// The copy shares every open file, raising its count once per copied slot.
files_struct* files_clone(files_struct* files) {
  auto* copy = new files_struct();
  std::lock_guard guard(files->lock);
  for (std::size_t i = 0; i < files->fd.size(); ++i) {
    if (struct file* f = files->fd[i]) {
      f->f_count.fetch_add(1);
      copy->fd[i] = f;
    }
  }
  return copy;
}

// Takes a snapshot of the open slots, then removes and drops each, so the table is empty before it
// is deleted.
void files_release(files_struct* files) {
  if (files == nullptr) return;
  for (int fd : files_open(files)) fput(files_remove(files, fd));
  delete files;
}

// Fills the lowest free slot at or above lowest, with a negative lowest treated as 0: with slots 0
// to 2 taken and lowest 0, the result is 3. The caller's reference moves into the slot, and the
// call returns -EMFILE when no slot is free.
int files_install(files_struct* files, struct file* file, int lowest) {
  std::lock_guard guard(files->lock);
  for (int fd = std::max(lowest, 0); fd < NR_OPEN; ++fd) {
    if (files->fd[static_cast<std::size_t>(fd)] == nullptr) {
      files->fd[static_cast<std::size_t>(fd)] = file;
      return fd;
    }
  }
  return -EMFILE;
}

// Hands the slot's reference to the caller; null for an out-of-range fd or an empty slot.
struct file* files_remove(files_struct* files, int fd) {
  if (fd < 0 || fd >= NR_OPEN) return nullptr;
  std::lock_guard guard(files->lock);
  return std::exchange(files->fd[static_cast<std::size_t>(fd)], nullptr);
}

struct file* files_get(files_struct* files, int fd) {
  if (fd < 0) return nullptr;
  return lookup(files, static_cast<unsigned int>(fd), true);
}

std::vector<int> files_open(files_struct* files) {
  std::vector<int> fds;
  std::lock_guard guard(files->lock);
  for (std::size_t i = 0; i < files->fd.size(); ++i) {
    if (files->fd[i] != nullptr) fds.push_back(static_cast<int>(i));
  }
  return fds;
}

void register_super(struct super_block* sb) {
  SuperList& list = supers();
  std::lock_guard guard(list.lock);
  list.mounted.push_back(sb);
}

// Erasing first stops new get_super calls from finding sb; the wait then releases the list lock
// until every reference taken by get_super has been dropped.
void unregister_super(struct super_block* sb) {
  SuperList& list = supers();
  std::unique_lock guard(list.lock);
  std::erase(list.mounted, sb);
  list.released.wait(guard, [sb] { return sb->s_count.load() == 0; });
}

}  // namespace sim
