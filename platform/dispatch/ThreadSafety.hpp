#pragma once

// Clang's thread-safety analysis (-Wthread-safety): which mutex guards which state, and which
// functions run with it held, checked as the code compiles. Empty for other compilers.

#if defined(__clang__)
#define LTV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LTV_THREAD_ANNOTATION(x)
#endif

#define LTV_CAPABILITY(name) LTV_THREAD_ANNOTATION(capability(name))
#define LTV_SCOPED_CAPABILITY LTV_THREAD_ANNOTATION(scoped_lockable)
#define LTV_GUARDED_BY(mutex) LTV_THREAD_ANNOTATION(guarded_by(mutex))
#define LTV_REQUIRES(...) LTV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define LTV_ACQUIRE(...) LTV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define LTV_RELEASE(...) LTV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
