// Clang's thread-safety annotations (-Wthread-safety). Under clang each macro is the attribute
// of the same name; elsewhere (GCC) it is nothing, so the annotations cost nothing and change
// no code. Installed with the headers that use it.
//
// A lock type is a capability (ORX_CAPABILITY), a guard that holds one for a scope is a scoped
// capability (ORX_SCOPED_CAPABILITY). Data says which lock guards it (ORX_GUARDED_BY), functions
// say which locks they need (ORX_REQUIRES), must not hold (ORX_EXCLUDES), take (ORX_ACQUIRE,
// ORX_TRY_ACQUIRE) or give back (ORX_RELEASE). The analysis runs inside one function at a time
// and trusts the annotations of the functions it calls.
//
// ORX_NO_THREAD_SAFETY_ANALYSIS turns the check off for one function. Each use says why next to
// it: a lock taken through an object the analysis cannot name, or data read without a lock on
// purpose.
#pragma once

#if defined(__clang__)
#define ORX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORX_THREAD_ANNOTATION(x)
#endif

// On a class: objects of the class are locks. `name` appears in the warnings ("mutex").
#define ORX_CAPABILITY(name) ORX_THREAD_ANNOTATION(capability(name))

// On a class: objects hold a capability from construction to destruction (RAII guards).
#define ORX_SCOPED_CAPABILITY ORX_THREAD_ANNOTATION(scoped_lockable)

// On data: reading needs `x` held (shared at least), writing needs it held exclusively.
#define ORX_GUARDED_BY(x) ORX_THREAD_ANNOTATION(guarded_by(x))

// On a pointer: the object it points to is guarded by `x` (the pointer itself is not).
#define ORX_PT_GUARDED_BY(x) ORX_THREAD_ANNOTATION(pt_guarded_by(x))

// On a lock: it is taken after / before the named locks, never the other way round.
#define ORX_ACQUIRED_AFTER(...) ORX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ORX_ACQUIRED_BEFORE(...) ORX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// On a function: the caller holds the locks, exclusively / at least shared, before and after.
#define ORX_REQUIRES(...) ORX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ORX_REQUIRES_SHARED(...) ORX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// On a function: it takes the locks (the object itself when none is named) and returns holding
// them; ORX_RELEASE gives them back. The shared forms are for reader locks.
#define ORX_ACQUIRE(...) ORX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ORX_ACQUIRE_SHARED(...) ORX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define ORX_RELEASE(...) ORX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ORX_RELEASE_SHARED(...) ORX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

// On a function: it takes the locks when it returns `result`, and holds nothing otherwise. For
// the int functions of this library that return 0 when they got the lock: ORX_TRY_ACQUIRE(0).
#define ORX_TRY_ACQUIRE(...) ORX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ORX_TRY_ACQUIRE_SHARED(...) \
  ORX_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// On a function: the caller must not hold the locks (the function takes them itself).
#define ORX_EXCLUDES(...) ORX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it checks (fatally) that the lock is held; the analysis assumes it from here.
#define ORX_ASSERT_CAPABILITY(x) ORX_THREAD_ANNOTATION(assert_capability(x))
#define ORX_ASSERT_SHARED_CAPABILITY(x) ORX_THREAD_ANNOTATION(assert_shared_capability(x))

// On a function: it returns a reference to the lock `x`.
#define ORX_RETURN_CAPABILITY(x) ORX_THREAD_ANNOTATION(lock_returned(x))

// On a function: its body is not checked (its callers still are). Each use carries its reason.
#define ORX_NO_THREAD_SAFETY_ANALYSIS ORX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace ORX {

// A lock known to the analysis by name only, with no state: it stands for a lock that is taken
// through objects the analysis cannot follow (ORXCacheLogic's file lock, taken through whichever
// view of the file is current). The functions that really take and release the lock are
// annotated as acquiring and releasing it, and carry ORX_NO_THREAD_SAFETY_ANALYSIS with the
// reason; everything else is checked against it.
class ORX_CAPABILITY("lock") ORXLockName {};

}  // namespace ORX
