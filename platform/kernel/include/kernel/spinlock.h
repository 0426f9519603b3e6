// Spinlocks and the interrupt flag of the simulated CPU.
//
// The simulated kernel checks every use: sleeping with a spinlock held or with
// interrupts off, and taking a spinlock while another is held, are reported (the
// harness may declare single nestings allowed).  local_irq_save only sets the flag
// that those checks read: completions run on their own threads and are not held off.
#pragma once

#include <atomic>

#include "kernel/types.h"

struct spinlock_t {
  std::atomic<int> locked{0};
  const char* name = nullptr;
  std::atomic<int> owner_cpu{-1};
};

#define SPIN_LOCK_UNLOCKED(lockname) spinlock_t{{0}, #lockname, {-1}}
#define DEFINE_SPINLOCK(x) spinlock_t x{{0}, #x, {-1}}

void __spin_lock_init(spinlock_t* lock, const char* name);
#define spin_lock_init(lock) __spin_lock_init((lock), #lock)

void spin_lock(spinlock_t* lock);
void spin_unlock(spinlock_t* lock);
int spin_trylock(spinlock_t* lock);
void spin_lock_bh(spinlock_t* lock);
void spin_unlock_bh(spinlock_t* lock);
void spin_lock_irq(spinlock_t* lock);
void spin_unlock_irq(spinlock_t* lock);
unsigned long __spin_lock_irqsave(spinlock_t* lock);
void spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags);
#define spin_lock_irqsave(lock, flags) ((flags) = __spin_lock_irqsave(lock))

unsigned long __local_irq_save(void);
void local_irq_restore(unsigned long flags);
#define local_irq_save(flags) ((flags) = __local_irq_save())
void local_irq_disable(void);
void local_irq_enable(void);
int irqs_disabled(void);
