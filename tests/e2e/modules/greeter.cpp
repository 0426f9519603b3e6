// A small module for the console's modprobe and rmmod: says hello with its parameter.
#include <kernel/module.h>
#include <kernel/printk.h>

static int times = 1;
module_param(times, int, 0);

static int greeter_init(void) {
  if (times < 0) return -EINVAL;
  printk(KERN_INFO "greeter: hello %d\n", times);
  return 0;
}

static void greeter_exit(void) { printk(KERN_INFO "greeter: goodbye\n"); }

module_init(greeter_init);
module_exit(greeter_exit);
MODULE_LICENSE("GPL");
