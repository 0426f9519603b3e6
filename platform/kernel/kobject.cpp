// Kernel objects: reference counting and release through the object type.
#include "kernel/kobject.h"

#include "platform/kernel/block_internal.h"

// Counts references on kernel objects. When kobject_put drops the last one, it calls the type's
// release function, and a kset's type takes precedence over the object's own.
struct kobj_type* get_ktype(struct kobject* kobj) {
  if (kobj->kset && kobj->kset->ktype) return kobj->kset->ktype;
  return kobj->ktype;
}

struct kobject* kobject_get(struct kobject* kobj) {
  if (kobj) atomic_inc(&kobj->kref.refcount);
  return kobj;
}

void kobject_put(struct kobject* kobj) {
  if (!kobj) return;
  int left = atomic_dec_return(&kobj->kref.refcount);
  // A count below zero means the object was already released, so nothing is released twice. Only
  // the step from 1 to 0 calls release.
  if (left < 0) {
    sim::blk::report("kobject", std::string("kobject_put of '") + kobj->name + "' after its release");
    return;
  }
  if (left > 0) return;
  struct kobj_type* type = get_ktype(kobj);
  if (type && type->release) {
    type->release(kobj);
  } else {
    sim::blk::report("kobject", std::string("kobject '") + kobj->name + "' has no release function");
  }
}
