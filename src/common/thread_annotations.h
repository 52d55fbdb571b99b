// Clang thread-safety annotations; no-ops under other compilers.
#pragma once

#if defined(__clang__)
#define OMBRIX_TSA(x) __attribute__((x))
#else
#define OMBRIX_TSA(x)
#endif

#define CAPABILITY(x) OMBRIX_TSA(capability(x))
#define SCOPED_CAPABILITY OMBRIX_TSA(scoped_lockable)
#define GUARDED_BY(x) OMBRIX_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) OMBRIX_TSA(pt_guarded_by(x))
#define REQUIRES(...) OMBRIX_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) OMBRIX_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) OMBRIX_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) OMBRIX_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) OMBRIX_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) OMBRIX_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) OMBRIX_TSA(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) OMBRIX_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS OMBRIX_TSA(no_thread_safety_analysis)
