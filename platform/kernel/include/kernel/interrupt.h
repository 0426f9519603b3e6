// Tasklets.
//
// tasklet_schedule queues the tasklet on the calling CPU's softirq thread unless it is
// already scheduled; the function then runs there in softirq context.  One tasklet
// never runs on two CPUs at once, and a schedule made while it runs makes it run once
// more afterwards.  A tasklet still scheduled or running when its module unloads is
// reported.
#pragma once

#include <atomic>

#include "kernel/spinlock.h"
#include "kernel/types.h"

enum { TASKLET_STATE_SCHED, TASKLET_STATE_RUN };

struct tasklet_struct {
  struct tasklet_struct* next;
  std::atomic<unsigned long> state;
  std::atomic<int> count;
  void (*func)(unsigned long);
  unsigned long data;
};

#define DECLARE_TASKLET(name, func, data) \
  struct tasklet_struct name = {nullptr, {0}, {0}, (func), (data)}

void tasklet_init(struct tasklet_struct* t, void (*func)(unsigned long), unsigned long data);
void tasklet_schedule(struct tasklet_struct* t);
void tasklet_kill(struct tasklet_struct* t);
