// Spinlocks, reader-writer spinlocks and the interrupt flag of the simulated CPU.
//
// The simulated kernel checks every use: sleeping with a spinlock held or with
// interrupts off, and taking a spinlock while another is held, are reported (the
// harness may declare single nestings allowed).  A lock taken in interrupt context
// and elsewhere with that interrupt enabled is reported too, since the interrupt could
// arrive on the CPU that holds it.  local_irq_save only sets the flag that those
// checks read: completions run on their own threads and are not held off.
#pragma once

#include <atomic>

#include "kernel/types.h"

struct spinlock_t {
  std::atomic<int> locked{0};
  const char* name = nullptr;
  std::atomic<int> owner_cpu{-1};
  std::atomic<unsigned> usage{0};  // contexts the lock has been taken in
};

#define SPIN_LOCK_UNLOCKED(lockname) spinlock_t{{0}, #lockname, {-1}, {0}}
#define DEFINE_SPINLOCK(x) spinlock_t x{{0}, #x, {-1}, {0}}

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
int spin_is_locked(spinlock_t* lock);

// Reader-writer spinlocks: `state` counts readers, -1 while a writer holds it.
struct rwlock_t {
  std::atomic<int> state{0};
  const char* name = nullptr;
  std::atomic<unsigned> usage{0};
};
#define DEFINE_RWLOCK(x) rwlock_t x{{0}, #x, {0}}
void __rwlock_init(rwlock_t* lock, const char* name);
#define rwlock_init(lock) __rwlock_init((lock), #lock)
void read_lock(rwlock_t* lock);
void read_unlock(rwlock_t* lock);
void write_lock(rwlock_t* lock);
void write_unlock(rwlock_t* lock);
unsigned long __read_lock_irqsave(rwlock_t* lock);
void read_unlock_irqrestore(rwlock_t* lock, unsigned long flags);
#define read_lock_irqsave(lock, flags) ((flags) = __read_lock_irqsave(lock))
unsigned long __write_lock_irqsave(rwlock_t* lock);
void write_unlock_irqrestore(rwlock_t* lock, unsigned long flags);
#define write_lock_irqsave(lock, flags) ((flags) = __write_lock_irqsave(lock))

unsigned long __local_irq_save(void);
void local_irq_restore(unsigned long flags);
#define local_irq_save(flags) ((flags) = __local_irq_save())
void local_irq_disable(void);
void local_irq_enable(void);
int irqs_disabled(void);
void local_bh_disable(void);
void local_bh_enable(void);
