// Error pointers: a pointer result that carries a negative errno in the top 4095 values of the
// address space.
#ifndef QN_ERR_PTR_H
#define QN_ERR_PTR_H

#include <stdint.h>

#define QN_MAX_ERRNO 4095

static inline void *QN_ERR_PTR(long Error)
{
    return reinterpret_cast<void *>(static_cast<intptr_t>(Error));
}

static inline long QN_PTR_ERR(const void *Ptr)
{
    return static_cast<long>(reinterpret_cast<intptr_t>(Ptr));
}

static inline bool QN_IS_ERR(const void *Ptr)
{
    return reinterpret_cast<uintptr_t>(Ptr) >= static_cast<uintptr_t>(-QN_MAX_ERRNO);
}

static inline bool QN_IS_ERR_OR_NULL(const void *Ptr)
{
    return Ptr == nullptr || QN_IS_ERR(Ptr);
}

#endif
