// Allocations counted on every thread while `counting` is set: a benchmark includes this once (it
// replaces malloc, calloc, realloc and operator new for the whole program) to check that a pass
// allocates nothing. Without counting under the sanitisers, which replace malloc themselves.
#pragma once
#include <atomic>
#include <cstdlib>
#include <new>

static std::atomic<long> allocations{0};
static bool counting = false;

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QUILLON_COUNT_MALLOC 1
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *malloc(size_t size)
{
    if (counting) ++allocations;
    return __libc_malloc(size);
}
extern "C" void *calloc(size_t n, size_t size)
{
    if (counting) ++allocations;
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t size)
{
    if (counting) ++allocations;
    return __libc_realloc(p, size);
}
#endif
// operator new reaches the counted malloc; it counts on its own only where malloc is not replaced.
void *operator new(size_t size)
{
#ifndef QUILLON_COUNT_MALLOC
    if (counting) ++allocations;
#endif
    void *p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
