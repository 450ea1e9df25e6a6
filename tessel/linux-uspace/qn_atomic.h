// Atomic counters. Every access, plain reads and writes included, is an atomic access, so a
// counter may be shared between threads without a lock. The records stay plain data (they can
// be zeroed with the structure that holds them).
#ifndef QN_ATOMIC_H
#define QN_ATOMIC_H

#include <stdint.h>

#include "tessel/include/qn_types.h"

typedef struct {
    int32_t Counter;
} QN_PLATFORM_ATOMIC_T;
typedef QN_PLATFORM_ATOMIC_T QN_ATOMIC_T;

typedef struct {
    int64_t Counter;
} QN_PLATFORM_ATOMIC64_T;
typedef QN_PLATFORM_ATOMIC64_T QN_ATOMIC64_T;

static_assert(sizeof(QN_ATOMIC_T) == 4, "32-bit counter");
static_assert(sizeof(QN_ATOMIC64_T) == 8, "64-bit counter");

#define QN_ATOMIC_INIT(v)                                                                                              \
    {                                                                                                                  \
        (v)                                                                                                            \
    }

// A hint inside busy-wait loops.
static inline void QN_CpuRelax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield" ::: "memory");
#else
    __asm__ __volatile__("" ::: "memory");
#endif
}

// 32-bit: read and set are single accesses; the changes are read-modify-writes with a full
// barrier.
static inline int32_t QN_AtomicRead(const QN_ATOMIC_T *Ptr)
{
    return __atomic_load_n(&Ptr->Counter, __ATOMIC_RELAXED);
}

static inline void QN_AtomicSet(QN_ATOMIC_T *Ptr, int32_t Value)
{
    __atomic_store_n(&Ptr->Counter, Value, __ATOMIC_RELAXED);
}

static inline void QN_AtomicAdd(QN_ATOMIC_T *Ptr, int32_t Value)
{
    __atomic_fetch_add(&Ptr->Counter, Value, __ATOMIC_SEQ_CST);
}

static inline void QN_AtomicSub(QN_ATOMIC_T *Ptr, int32_t Value)
{
    __atomic_fetch_sub(&Ptr->Counter, Value, __ATOMIC_SEQ_CST);
}

static inline void QN_AtomicInc(QN_ATOMIC_T *Ptr)
{
    QN_AtomicAdd(Ptr, 1);
}

static inline void QN_AtomicDec(QN_ATOMIC_T *Ptr)
{
    QN_AtomicSub(Ptr, 1);
}

static inline int32_t QN_AtomicAddReturn(QN_ATOMIC_T *Ptr, int32_t Value)
{
    return __atomic_add_fetch(&Ptr->Counter, Value, __ATOMIC_SEQ_CST);
}

static inline int32_t QN_AtomicSubReturn(QN_ATOMIC_T *Ptr, int32_t Value)
{
    return __atomic_sub_fetch(&Ptr->Counter, Value, __ATOMIC_SEQ_CST);
}

static inline int32_t QN_AtomicIncReturn(QN_ATOMIC_T *Ptr)
{
    return QN_AtomicAddReturn(Ptr, 1);
}

static inline int32_t QN_AtomicDecReturn(QN_ATOMIC_T *Ptr)
{
    return QN_AtomicSubReturn(Ptr, 1);
}

static inline BOOL QN_AtomicDecAndTest(QN_ATOMIC_T *Ptr)
{
    return QN_AtomicSubReturn(Ptr, 1) == 0;
}

// 64-bit: all sequentially consistent.
static inline int64_t QN_Atomic64Read(const QN_ATOMIC64_T *Ptr)
{
    return __atomic_load_n(&Ptr->Counter, __ATOMIC_SEQ_CST);
}

static inline void QN_Atomic64Set(QN_ATOMIC64_T *Ptr, int64_t Value)
{
    __atomic_store_n(&Ptr->Counter, Value, __ATOMIC_SEQ_CST);
}

static inline void QN_Atomic64Inc(QN_ATOMIC64_T *Ptr)
{
    __atomic_fetch_add(&Ptr->Counter, 1, __ATOMIC_SEQ_CST);
}

static inline void QN_Atomic64Dec(QN_ATOMIC64_T *Ptr)
{
    __atomic_fetch_sub(&Ptr->Counter, 1, __ATOMIC_SEQ_CST);
}

static inline void QN_Atomic64Add(QN_ATOMIC64_T *Ptr, int64_t N)
{
    __atomic_fetch_add(&Ptr->Counter, N, __ATOMIC_SEQ_CST);
}

static inline int64_t QN_Atomic64SubReturn(QN_ATOMIC64_T *Ptr, int64_t N)
{
    return __atomic_sub_fetch(&Ptr->Counter, N, __ATOMIC_SEQ_CST);
}

static inline int64_t QN_Atomic64DecReturn(QN_ATOMIC64_T *Ptr)
{
    return QN_Atomic64SubReturn(Ptr, 1);
}

#endif
