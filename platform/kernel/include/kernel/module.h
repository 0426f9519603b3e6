// Modules: init and exit functions, integer parameters and the module's reference.
//
// A module is a shared object loaded by the simulated module loader, which runs its
// init function in process context.  On 2.6 a negative init result fails the load and
// a positive one loads the module anyway; on 2.4 any result but 0 fails it (a
// positive one as -EBUSY).  A module that holds a reference on itself (its use count,
// on 2.4) can only be removed by a forced unload; an ordinary one is refused with
// -EWOULDBLOCK on 2.6 and -EBUSY on 2.4.
#pragma once

#include <atomic>

#include "kernel/types.h"

struct module {
  const char* name;
  std::atomic<int> refcount;
  struct sim_module* sim;  // the loader's own record
};

extern "C" struct module __this_module;
#define THIS_MODULE (&__this_module)

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

// The loader finds these by name in the loaded object.  module_init also defines the
// module's own record, as the kernel's build would; KBUILD_MODNAME names the module.
#define module_init(fn)                                                \
  extern "C" {                                                         \
  struct module __this_module = {KBUILD_MODNAME, {0}, nullptr};        \
  initcall_t __module_initcall = fn;                                   \
  }
#define module_exit(fn) \
  extern "C" {          \
  exitcall_t __module_exitcall = fn; \
  }

// Integer parameters given as name=value at load time.
struct kernel_param_desc {
  const char* name;
  int* value;
};
void __register_module_param(struct module* owner, const char* name, int* value);
struct __module_param_registrar {
  __module_param_registrar(const char* name, int* value) {
    __register_module_param(THIS_MODULE, name, value);
  }
};
#define module_param(name, type, perm) \
  static __module_param_registrar __param_##name(#name, &(name))
#define MODULE_PARM_DESC(name, text)
#define MODULE_DESCRIPTION(text)
#define MODULE_LICENSE(text)
#define MODULE_AUTHOR(text)

void __module_get(struct module* mod);
int try_module_get(struct module* mod);
void module_put(struct module* mod);
int module_refcount(struct module* mod);

// The 2.4 forms: the module's use count and its integer parameters.
#define MOD_INC_USE_COUNT __module_get(THIS_MODULE)
#define MOD_DEC_USE_COUNT module_put(THIS_MODULE)
#define MOD_IN_USE (module_refcount(THIS_MODULE) != 0)
#define GET_USE_COUNT(mod) module_refcount(mod)
#define MODULE_PARM(name, type) module_param(name, int, 0)
