#pragma once
// Lock rules written in the code and checked by clang's thread-safety analysis
// (-Wthread-safety); other compilers see nothing. A lock type is a CAPABILITY,
// a guard that holds one for its scope a SCOPED_CAPABILITY, and a member that
// must only be touched under a lock says which with GUARDED_BY.

#if defined(__clang__)
#define I2_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define I2_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) I2_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY I2_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(lock) I2_THREAD_ANNOTATION(guarded_by(lock))
#define PT_GUARDED_BY(lock) I2_THREAD_ANNOTATION(pt_guarded_by(lock))
#define ACQUIRED_BEFORE(...) I2_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) I2_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) I2_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) I2_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) I2_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) I2_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) I2_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) I2_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) I2_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) I2_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) I2_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) I2_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(lock) I2_THREAD_ANNOTATION(assert_capability(lock))
#define ASSERT_SHARED_CAPABILITY(lock) I2_THREAD_ANNOTATION(assert_shared_capability(lock))
#define RETURN_CAPABILITY(lock) I2_THREAD_ANNOTATION(lock_returned(lock))
// For a function whose locking the analysis cannot follow (a lock taken on
// one path only, or through a pointer it cannot name); say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS I2_THREAD_ANNOTATION(no_thread_safety_analysis)
