// The misc character-device registry (major 10).
#include <algorithm>
#include <mutex>
#include <vector>

#include "kernel/miscdevice.h"
#include "kernel/module.h"
#include "platform/kernel/core.h"
#include "sim/kernel.h"
#include "sim/vfs.h"

namespace {

struct Registry {
  std::mutex lock;
  std::vector<miscdevice*> devices;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// A device left registered at shutdown goes with its module's memory.
const bool hooked = [] {
  kcore::on_shutdown([] {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.devices.clear();
  });
  return true;
}();

}  // namespace

int misc_register(struct miscdevice* misc) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  for (miscdevice* d : r.devices) {
    if (d == misc || d->minor == misc->minor) return -EBUSY;
  }
  r.devices.push_back(misc);
  return 0;
}

int misc_deregister(struct miscdevice* misc) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  const auto it = std::find(r.devices.begin(), r.devices.end(), misc);
  if (it == r.devices.end()) return -EINVAL;
  r.devices.erase(it);
  return 0;
}

namespace sim {

std::vector<MiscDeviceInfo> misc_devices() {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  std::vector<MiscDeviceInfo> list;
  for (miscdevice* d : r.devices) list.push_back({d->name != nullptr ? d->name : "", d->minor});
  return list;
}

int misc_open(int minor, struct inode* inode, struct file* file) {
  const struct file_operations* fops = nullptr;
  {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    for (miscdevice* d : r.devices) {
      if (d->minor == minor) fops = d->fops;
    }
    // The module reference is taken before the registry lets go, so that the device
    // cannot be deregistered and its module unloaded in between.
    if (fops == nullptr || (fops->owner != nullptr && !try_module_get(fops->owner))) return -ENODEV;
  }
  file->f_op = fops;
  if (fops->open != nullptr && check_call(reinterpret_cast<const void*>(fops->open), "open")) {
    const int rc = fops->open(inode, file);
    if (rc != 0) {
      file->f_op = nullptr;
      if (fops->owner != nullptr) module_put(fops->owner);
      return rc;
    }
  }
  return 0;
}

}  // namespace sim
