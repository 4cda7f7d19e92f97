// ORXTLS<T>: one lazily made instance of T per thread, kept in a thread-storage slot.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "ORXCommon/ORXLog.h"
#include "ORXCommon/ORXThreads.h"

namespace ORX {

// Per thread only: each thread reads and writes its own slot, so nothing is locked; the holder
// itself is made and destroyed once (as a static object).
//
// Invariants:
//   - a thread's slot holds null or a T made by get() on that thread with `new T()`;
//   - the holder owns those instances: they are deleted only by cleanupInstance, which the
//     platform calls when a thread ends, or by destroyInstance() on the owning thread;
//   - destroyInstance() clears the slot before deleting: the instance's destructor may come
//     back to get() on this thread, which then makes a fresh instance rather than returning
//     the one being destroyed, and a later cleanup never finds a deleted instance.
// T must have a default constructor and a virtual destructor.
template <class T>
class ORXTLS {
 public:
  ORXTLS() { TSS_key_create(&m_key, &ORXTLS::cleanupAtThreadEnd); }
  // Deletes the key only; instances that live threads still hold are not destroyed here.
  virtual ~ORXTLS() { TSS_key_delete(m_key); }

  ORXTLS(const ORXTLS&) = delete;
  ORXTLS& operator=(const ORXTLS&) = delete;

  // The calling thread's instance, made on its first call there. The holder keeps ownership.
  // An exception from T's constructor leaves the slot empty and passes to the caller. Ends the
  // process when the slot cannot hold the instance.
  T& get() {
    if (TSS_get(m_key) == nullptr) {
      std::unique_ptr<T> made(new T());
      TSS_set(m_key, made.get());
      if (TSS_get(m_key) == made.get()) made.release();
    }
    void* instance = TSS_get(m_key);
    if (instance == nullptr) {
      const std::string function = functionName();
      ORX::abort("ORXLibLocal", "agent/core/src/ORXCommon/ORXTLS", kLineNoInstance,
                 function.c_str(), function.c_str());
    }
    return *static_cast<T*>(instance);
  }

  // Clears the calling thread's slot, then deletes its instance, if any.
  void destroyInstance() {
    void* instance = TSS_get(m_key);
    TSS_set(m_key, nullptr);
    cleanupInstance(instance);
  }

  // The platform's cleanup for an ending thread's value; null deletes nothing.
  static void cleanupInstance(void* instance) {
    if (instance != nullptr) delete static_cast<T*>(instance);
  }

  // "ORX::ORXTLS<class <T's full name>>::get", the name the fatal check reports.
  static std::string functionName() {
    int status = 0;
    char* demangled = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled != nullptr) ? demangled : typeid(T).name();
    std::free(demangled);
    return "ORX::ORXTLS<class " + name + ">::get";
  }

 private:
  // The key's cleanup, which the platform runs only for an ending thread.
  static void cleanupAtThreadEnd(void* instance) {
    markThreadStorageCleanup();
    cleanupInstance(instance);
  }

  // The line of get()'s fatal record (the slot stayed empty); fixed, since readers of the log
  // know it.
  static constexpr int kLineNoInstance = 59;

  // Starts as a key no thread storage accepts, so a failed TSS_key_create shows as the empty
  // slot of get()'s fatal check rather than as another holder's slot.
  unsigned long m_key = static_cast<unsigned long>(-1);
};

}  // namespace ORX
