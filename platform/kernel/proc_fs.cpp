// The /proc tree of entries made by kernel code, and reads by the read_proc contract.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "kernel/mm.h"
#include "kernel/module.h"
#include "kernel/printk.h"
#include "kernel/proc_fs.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "platform/kernel/core.h"
#include "sim/kernel.h"
#include "sim/vfs.h"

namespace {

// Keeps /proc as a tree of proc_dir_entry nodes guarded by one mutex, each directory linking its
// children newest first. Paths are walked from a given parent or from proc_root. createEntry
// places an entry and its name in one kmalloc block. remove_proc_entry unlinks an entry, then
// waits on a per-entry reader count until every proc_read in progress has finished before freeing
// it. proc_read copies the read function and its data under the lock, pins the owner module, and
// calls the function outside the lock into a scratch page.
constexpr mode_t kDirectoryMode = S_IFDIR | 0555;

// A static entry whose parent is proc_root; remove_proc_entry refuses to remove it.
struct proc_dir_entry driver_dir = {"driver", 6, kDirectoryMode, nullptr, nullptr,
                                    nullptr, &proc_root, nullptr, nullptr};

struct Tree {
  std::mutex lock;
  std::condition_variable idle;
  // Counts reads in progress per entry; remove_proc_entry waits for an entry's count to fall to
  // zero and then erases it.
  std::map<const proc_dir_entry*, int> readers;  // reads in progress per entry
};

Tree& tree() {
  // Allocated on the heap and never destroyed, like the other bookkeeping that threads may reach
  // late.
  static Tree* t = new Tree();
  return *t;
}

// Entries left at shutdown are freed with the rest of the kernel's memory; the tree
// starts again with /proc/driver alone.
const bool hooked = [] {
  // Resets the links so earlier entries can no longer be reached, and forgets any reader counts.
  kcore::on_shutdown([] {
    Tree& t = tree();
    std::lock_guard guard(t.lock);
    proc_root.subdir = &driver_dir;
    driver_dir.subdir = nullptr;
    driver_dir.next = nullptr;
    t.readers.clear();
  });
  return true;
}();

bool isDirectory(const proc_dir_entry* e) { return S_ISDIR(e->mode); }

proc_dir_entry* child(proc_dir_entry* dir, std::string_view name) {
  for (proc_dir_entry* e = dir->subdir; e != nullptr; e = e->next) {
    // Names are compared by their stored length, so the path piece needs no terminator.
    if (name == std::string_view(e->name, e->namelen)) return e;
  }
  return nullptr;
}

// Splits "a/b/c" into the directory holding "c" and "c"; null when a directory on the
// way is missing.  Called with the tree locked.
proc_dir_entry* walkToParent(proc_dir_entry* from, std::string_view path, std::string_view* last) {
  proc_dir_entry* dir = from != nullptr ? from : &proc_root;
  for (;;) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) break;
    proc_dir_entry* next = child(dir, path.substr(0, slash));
    // A regular file in the middle of the path fails the walk, just as a missing directory does.
    if (next == nullptr || !isDirectory(next)) return nullptr;
    dir = next;
    path.remove_prefix(slash + 1);
  }
  *last = path;
  return dir;
}

proc_dir_entry* resolve(std::string_view path) {
  std::string_view last;
  proc_dir_entry* dir = walkToParent(nullptr, path, &last);
  if (dir == nullptr) return nullptr;
  // An empty last part, as in "" or "a/", names the directory itself.
  if (last.empty()) return dir;
  return child(dir, last);
}

proc_dir_entry* createEntry(const char* name, mode_t mode, proc_dir_entry* parent) {
  if (name == nullptr) return nullptr;
  const std::size_t length = std::strlen(name);
  // Allocated before the tree is locked: the allocation may sleep.
  void* memory = kmalloc(sizeof(proc_dir_entry) + length + 1, GFP_KERNEL);
  if (memory == nullptr) return nullptr;

  Tree& t = tree();
  std::lock_guard guard(t.lock);
  std::string_view last;
  proc_dir_entry* dir = walkToParent(parent, name, &last);
  // This covers three failures: a missing directory, an empty name, or a name already taken. Only
  // the taken name is warned about and reported.
  if (dir == nullptr || last.empty() || child(dir, last) != nullptr) {
    if (dir != nullptr && !last.empty()) {
      printk(KERN_WARNING "proc: entry %s already exists\n", name);
      kcore::report("proc", std::string("create_proc_entry of an existing entry ") + name);
    }
    kfree(memory);
    return nullptr;
  }
  // The name is stored right after the struct in the same block, so a single kfree releases both.
  char* copy = static_cast<char*>(memory) + sizeof(proc_dir_entry);
  std::memcpy(copy, last.data(), last.size());
  copy[last.size()] = '\0';
  // The new entry goes to the head of its directory's child list.
  auto* e = new (memory) proc_dir_entry{copy, static_cast<unsigned int>(last.size()), mode,
                                        nullptr, nullptr, nullptr, dir, nullptr, dir->subdir};
  dir->subdir = e;
  return e;
}

sim::ProcEntryInfo info(const proc_dir_entry* e) {
  return sim::ProcEntryInfo{std::string(e->name, e->namelen), e->mode, isDirectory(e), e};
}

}  // namespace

struct proc_dir_entry proc_root = {"/proc", 5, kDirectoryMode, nullptr, nullptr,
                                   nullptr, &proc_root, &driver_dir, nullptr};
struct proc_dir_entry* proc_root_driver = &driver_dir;

struct proc_dir_entry* create_proc_entry(const char* name, mode_t mode, struct proc_dir_entry* parent) {
  // With no file type given, the entry becomes a regular file. With no permission bits,
  // directories get 0555 and files get 0444.
  if ((mode & S_IFMT) == 0) mode |= S_IFREG;
  if ((mode & 0777) == 0) mode |= S_ISDIR(mode) ? 0555 : 0444;
  return createEntry(name, mode, parent);
}

struct proc_dir_entry* create_proc_read_entry(const char* name, mode_t mode,
                                              struct proc_dir_entry* parent,
                                              read_proc_t* read_proc, void* data) {
  struct proc_dir_entry* e = create_proc_entry(name, mode, parent);
  if (e != nullptr) {
    // Readers find the entry as soon as it is in the tree, and take its function under
    // the tree's lock.
    std::lock_guard guard(tree().lock);
    e->read_proc = read_proc;
    e->data = data;
  }
  return e;
}

struct proc_dir_entry* proc_mkdir(const char* name, struct proc_dir_entry* parent) {
  return createEntry(name, kDirectoryMode, parent);
}

void remove_proc_entry(const char* name, struct proc_dir_entry* parent) {
  Tree& t = tree();
  std::unique_lock guard(t.lock);
  std::string_view last;
  proc_dir_entry* dir = name != nullptr ? walkToParent(parent, name, &last) : nullptr;
  proc_dir_entry* e = dir != nullptr && !last.empty() ? child(dir, last) : nullptr;
  // A null name, a missing path, or /proc/driver itself is reported and left alone.
  if (e == nullptr || e == &driver_dir) {
    const std::string what = name != nullptr ? name : "(null)";
    printk(KERN_WARNING "remove_proc_entry: %s: no such entry\n", what.c_str());
    kcore::report("proc", "remove_proc_entry of a missing entry " + what);
    return;
  }
  if (e->subdir != nullptr) {
    // The kernel lets the entries below go astray; so does this one, and they stay
    // allocated for the leak check to find.
    printk(KERN_WARNING "remove_proc_entry: %s/%s busy\n", dir->name, e->name);
    kcore::report("proc", std::string("remove_proc_entry of a directory with entries ") + e->name);
  }
  // Unlinks through the link pointer, so removing the first child needs no special case.
  for (proc_dir_entry** link = &dir->subdir; *link != nullptr; link = &(*link)->next) {
    if (*link == e) {
      *link = e->next;
      break;
    }
  }
  // The entry is already unlinked, so no new read can find it. The wait releases the lock, which
  // lets each finishing reader's Done decrement the count. readers[e] creates a zero count when
  // none exists, and it is erased next.
  t.idle.wait(guard, [&] { return t.readers[e] == 0; });
  t.readers.erase(e);
  guard.unlock();
  // The entry was built with placement new inside the kmalloc block, so it is destroyed explicitly
  // before kfree.
  e->~proc_dir_entry();
  kfree(e);
}

namespace sim {

std::optional<ProcEntryInfo> proc_lookup(std::string_view path) {
  Tree& t = tree();
  std::lock_guard guard(t.lock);
  const proc_dir_entry* e = resolve(path);
  if (e == nullptr) return std::nullopt;
  return info(e);
}

std::optional<std::vector<ProcEntryInfo>> proc_list(std::string_view path) {
  Tree& t = tree();
  std::lock_guard guard(t.lock);
  const proc_dir_entry* dir = resolve(path);
  if (dir == nullptr || !isDirectory(dir)) return std::nullopt;
  std::vector<ProcEntryInfo> entries;
  // Entries appear newest first, the order in which createEntry links them.
  for (const proc_dir_entry* e = dir->subdir; e != nullptr; e = e->next) entries.push_back(info(e));
  return entries;
}

long proc_read(std::string_view path, loff_t* offset, std::span<char> buffer) {
  Tree& t = tree();
  proc_dir_entry* e;
  read_proc_t* read_proc;
  void* data;
  struct module* owner;
  {
    std::lock_guard guard(t.lock);
    e = resolve(path);
    if (e == nullptr) return -ENOENT;
    if (isDirectory(e)) return -EISDIR;
    // Entries without a read function read as -EINVAL.
    if (e->read_proc == nullptr) return -EINVAL;
    read_proc = e->read_proc;
    data = e->data;
    owner = e->owner;
    // A module that cannot be pinned, such as one being unloaded, makes the entry read as absent.
    if (owner != nullptr && !try_module_get(owner)) return -ENOENT;
    ++t.readers[e];
  }
  // Done undoes the reader count and the module reference on every return, including -ENOMEM and a
  // failed check_call. Its notify wakes a remove_proc_entry waiting on this entry.
  struct Done {
    Tree& t;
    proc_dir_entry* e;
    struct module* owner;
    ~Done() {
      if (owner != nullptr) module_put(owner);
      std::lock_guard guard(t.lock);
      --t.readers[e];
      t.idle.notify_all();
    }
  } done{t, e, owner};

  struct page* page = alloc_page(GFP_KERNEL);
  if (page == nullptr) return -ENOMEM;
  char* text = static_cast<char*>(page_address(page));
  long total = 0;
  int eof = 0;
  while (static_cast<std::size_t>(total) < buffer.size() && !eof) {
    // Each call asks for at most PAGE_SIZE - 1024 bytes, even when the buffer has more room.
    const int count = static_cast<int>(
        std::min<std::size_t>(buffer.size() - static_cast<std::size_t>(total), PAGE_SIZE - 1024));
    char* start = nullptr;
    if (!check_call(reinterpret_cast<const void*>(read_proc), "read_proc")) break;
    long n = read_proc(text, &start, static_cast<off_t>(*offset), count, &eof, data);
    const char* from;
    if (start == nullptr) {
      // The function wrote its whole text from the page's start: hand out what lies
      // behind the reader's offset.
      if (n > static_cast<long>(PAGE_SIZE)) {
        printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
        kcore::report("proc", std::string("read_proc wrote past its page: ") + std::string(path));
        n = static_cast<long>(PAGE_SIZE);
      }
      // With a whole text of 300 bytes at offset 100, 200 bytes are copied starting at text + 100.
      // An offset at or past the text's end ends the read.
      n -= static_cast<long>(*offset);
      if (n <= 0) break;
      from = text + *offset;
    } else {
      // The function put exactly the asked part at *start.
      from = start;
    }
    // Never copies more than was asked, whatever the function returned.
    n = std::min<long>(n, count);
    if (n <= 0) break;
    std::memcpy(buffer.data() + total, from, static_cast<std::size_t>(n));
    *offset += n;
    // The advanced *offset makes the next call ask for the part after what was copied.
    total += n;
  }
  __free_page(page);
  // Returns the bytes copied, or 0 when the first call already finds nothing past the offset.
  return total;
}

}  // namespace sim
