// Clang thread-safety annotations. Every lock in the project is a capability, and every field a
// lock guards says so, so that the clang build (-Wthread-safety) checks the locking discipline.
#pragma once

#if defined(__clang__)
#define VIDANE_TSA(x) __attribute__((x))
#else
#define VIDANE_TSA(x)
#endif

#define CAPABILITY(x) VIDANE_TSA(capability(x))
#define SCOPED_CAPABILITY VIDANE_TSA(scoped_lockable)
#define GUARDED_BY(x) VIDANE_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VIDANE_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VIDANE_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VIDANE_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VIDANE_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VIDANE_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VIDANE_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VIDANE_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VIDANE_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VIDANE_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VIDANE_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VIDANE_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VIDANE_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VIDANE_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) VIDANE_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VIDANE_TSA(no_thread_safety_analysis)
