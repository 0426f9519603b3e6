// A small module for the module loader's tests.  Its parameters choose what init
// and exit do, including the mistakes the loader must catch.
#include <kernel/interrupt.h>
#include <kernel/module.h>
#include <kernel/printk.h>
#include <kernel/sched.h>
#include <kernel/slab.h>
#include <kernel/wait.h>

extern "C" {
int result = 0;            // what init returns
int count = 7;             // a plain parameter, read back by the tests
int leak = 0;              // leave the kmalloc block behind
int leak_cache = 0;        // leave the slab cache behind
int hold = 0;              // take a reference on the module in init
int schedule_on_exit = 0;  // schedule the tasklet on the way out
int keep_thread = 0;       // start a kernel thread that exit does not stop
int tasklet_runs = 0;
int use = 0;               // take a use count in init (the 2.4 form)

int testmod_callback(int x) { return x + 1; }
void testmod_unuse() { MOD_DEC_USE_COUNT; }
}

module_param(result, int, 0);
module_param(count, int, 0444);
module_param(leak, int, 0);
module_param(leak_cache, int, 0);
module_param(hold, int, 0);
module_param(schedule_on_exit, int, 0);
module_param(keep_thread, int, 0);
MODULE_PARM(use, "i");
MODULE_DESCRIPTION("loader test module");

static kmem_cache_t* cache;
static void* buffer;

static void testmod_tasklet_fn(unsigned long) { ++tasklet_runs; }
static DECLARE_TASKLET(testmod_tasklet, testmod_tasklet_fn, 0);

static int testmod_thread(void*) {
  daemonize("testmod_thread");
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule();
  }
  return 0;
}

static int testmod_init(void) {
  printk("testmod: init count=%d\n", count);
  cache = kmem_cache_create("testmod_cache", 48, 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
  if (!cache) return -ENOMEM;
  buffer = kmalloc(100, GFP_KERNEL);
  if (hold) __module_get(THIS_MODULE);
  if (use) MOD_INC_USE_COUNT;
  if (keep_thread) kernel_thread(testmod_thread, nullptr, 0);
  if (result < 0) {
    if (!leak) kfree(buffer);
    if (!leak_cache) kmem_cache_destroy(cache);
  }
  return result;
}

static void testmod_exit(void) {
  printk("testmod: exit\n");
  if (schedule_on_exit) tasklet_schedule(&testmod_tasklet);
  if (!leak) kfree(buffer);
  if (!leak_cache) kmem_cache_destroy(cache);
}

module_init(testmod_init);
module_exit(testmod_exit);
