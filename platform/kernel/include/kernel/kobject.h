// Kernel objects, their reference counts and the sets (ksets) that group them.
//
// Only what the block subsystem's set of disks needs: an object knows the set it
// belongs to, a set knows its object type, whose release function frees the object
// that embeds the kobject once its last reference goes.
#pragma once

#include "kernel/atomic.h"
#include "kernel/list.h"
#include "kernel/wait.h"

#define KOBJ_NAME_LEN 20

struct kref {
  atomic_t refcount;
};

struct kobject;

struct kobj_type {
  void (*release)(struct kobject* kobj);
};

struct subsystem;

struct kset {
  struct subsystem* subsys;
  struct kobj_type* ktype;
  struct list_head list;  // the member objects, linked through kobject.entry
};

struct kobject {
  char name[KOBJ_NAME_LEN];
  struct kref kref;
  struct list_head entry;
  struct kobject* parent;
  struct kset* kset;
  struct kobj_type* ktype;
};

// A subsystem is a set with the semaphore that guards its list: readers walk the
// list under down_read, registration and removal change it under down_write.
struct subsystem {
  struct kset kset;
  struct rw_semaphore rwsem;
};

// The object type of a kobject: its own, else its set's.
struct kobj_type* get_ktype(struct kobject* kobj);
struct kobject* kobject_get(struct kobject* kobj);
// Drops a reference; the last one calls the type's release function.
void kobject_put(struct kobject* kobj);
