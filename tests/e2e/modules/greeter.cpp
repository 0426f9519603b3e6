// A small module for the console's modprobe and rmmod: says hello with its parameter,
// and can be told to panic or to leave memory behind.
#include <kernel/module.h>
#include <kernel/printk.h>
#include <kernel/slab.h>

static int times = 1;
static int crash = 0;
static int leak = 0;
module_param(times, int, 0);
module_param(crash, int, 0);
module_param(leak, int, 0);

static void* kept;

static int greeter_init(void) {
  if (times < 0) return -EINVAL;
  if (crash) panic("greeter: asked to crash");
  if (leak) kept = kmalloc(64, GFP_KERNEL);
  printk(KERN_INFO "greeter: hello %d\n", times);
  return 0;
}

static void greeter_exit(void) { printk(KERN_INFO "greeter: goodbye\n"); }

module_init(greeter_init);
module_exit(greeter_exit);
MODULE_LICENSE("GPL");
