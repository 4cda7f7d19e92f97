/*
 * Thin wrappers over pthread keys, sched_yield and pthread_atfork, plus a per-thread flag that a
 * key's cleanup raises for code running later on the same ending thread.
 */
#include "ORXCommon/ORXThreads.h"

#include <pthread.h>
#include <sched.h>

namespace ORX {

void TSS_key_create(unsigned long* key, void (*cleanup)(void*)) {
  pthread_key_t k;
  // On failure `*key` keeps the caller's value, so it must be preset: ORXTLS starts at -1.
  if (pthread_key_create(&k, cleanup) == 0) *key = static_cast<unsigned long>(k);
}

void TSS_key_delete(unsigned long key) {
  pthread_key_delete(static_cast<pthread_key_t>(key));
}

void* TSS_get(unsigned long key) {
  return pthread_getspecific(static_cast<pthread_key_t>(key));
}

void TSS_set(unsigned long key, void* value) {
  // A failed store is dropped here; ORXTLS::get() reads the slot back before giving up ownership.
  pthread_setspecific(static_cast<pthread_key_t>(key), value);
}

namespace {
// Trivially destructible, so it is still there while the thread's storage is cleaned up.
thread_local bool t_inStorageCleanup = false;
}  // namespace

void markThreadStorageCleanup() {
  t_inStorageCleanup = true;
}

bool inThreadStorageCleanup() {
  return t_inStorageCleanup;
}

void schedYield() {
  sched_yield();
}

int registerForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) {
  return ::pthread_atfork(prepare, parent, child);
}

}  // namespace ORX
