// Circular doubly linked lists, as the kernel's <linux/list.h> offers them.
#pragma once

#include "kernel/types.h"

// One node type serves both as a list's head and as an entry in it; a head with no entries points
// to itself in both directions.
struct list_head {
  list_head* next;
  list_head* prev;
};

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

// Makes the list empty, which is the state list_empty tests for (next == list).
static inline void INIT_LIST_HEAD(list_head* list) {
  list->next = list;
  list->prev = list;
}

// Links entry between prev and next, which must already be adjacent; the two neighbours' pointers
// are rewritten as well as the entry's own.
static inline void __list_add(list_head* entry, list_head* prev, list_head* next) {
  next->prev = entry;
  entry->next = next;
  entry->prev = prev;
  prev->next = entry;
}

// list_add puts the entry right after the head, so entries come out newest first; list_add_tail
// puts it before the head, at the end, so they come out oldest first.
static inline void list_add(list_head* entry, list_head* head) { __list_add(entry, head, head->next); }
static inline void list_add_tail(list_head* entry, list_head* head) { __list_add(entry, head->prev, head); }

static inline void __list_del(list_head* prev, list_head* next) {
  next->prev = prev;
  prev->next = next;
}

// Poisons the links, so that a walk through a removed entry shows up at once.
static inline void list_del(list_head* entry) {
  __list_del(entry->prev, entry->next);
  entry->next = reinterpret_cast<list_head*>(0x00100100);
  entry->prev = reinterpret_cast<list_head*>(0x00200200);
}

// Unlike list_del, this leaves the entry as an empty list of its own, so list_empty on it gives 1
// and it can be added again.
static inline void list_del_init(list_head* entry) {
  __list_del(entry->prev, entry->next);
  INIT_LIST_HEAD(entry);
}

static inline int list_empty(const list_head* head) { return head->next == head; }

#define list_entry(ptr, type, member) container_of(ptr, type, member)

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)

// The loop reads the next link before the body runs, so the body may delete pos.
#define list_for_each_safe(pos, n, head) \
  for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)

// The loop ends when pos's member is the head itself, so after a full walk pos points at no real
// entry.
#define list_for_each_entry(pos, head, member)                                  \
  for (pos = list_entry((head)->next, __typeof__(*pos), member); &pos->member != (head); \
       pos = list_entry(pos->member.next, __typeof__(*pos), member))

#define list_for_each_entry_safe(pos, n, head, member)                          \
  for (pos = list_entry((head)->next, __typeof__(*pos), member),                 \
      n = list_entry(pos->member.next, __typeof__(*pos), member);               \
       &pos->member != (head); pos = n, n = list_entry(n->member.next, __typeof__(*n), member))
