// Mutexes, spin locks and read-write locks. A lock call the thread library refuses is a
// programming error (unlocking a lock not held, destroying one in use): it stops the process,
// also in builds with NDEBUG. Mutexes are always recursive. Spin locks guard a few instructions
// only; anything that logs, allocates or does I/O takes a mutex.
#ifndef QN_LOCK_H
#define QN_LOCK_H

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "tessel/include/qn_types.h"

typedef pthread_mutex_t QN_PLATFORM_MUTEX_T;
typedef pthread_spinlock_t QN_PLATFORM_SPINLOCK_T;
typedef pthread_rwlock_t QN_PLATFORM_RWLOCK_T;
typedef QN_PLATFORM_MUTEX_T QN_MUTEX_T;
typedef QN_PLATFORM_SPINLOCK_T QN_SPINLOCK_T;
typedef QN_PLATFORM_RWLOCK_T QN_RWLOCK_T;

// A statically initialised recursive mutex, for locks that must exist before any start-up code.
#define QN_MUTEX_INITIALIZER PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP

[[noreturn]] static inline void QN_LockAbort(const char *Op, const char *File, int Line, int Ret)
{
    fprintf(stderr, "%s:%d: %s: Assertion `!ret' failed (ret = %d).\n", File, Line, Op, Ret);
    fflush(stderr);
    abort();
}

// The check behind every lock operation; unlike assert() it survives NDEBUG.
#define QN_LOCK_CHECK(Op, Expr)                                                                                        \
    do {                                                                                                               \
        int qn_lock_ret_ = (Expr);                                                                                     \
        if (__builtin_expect(qn_lock_ret_ != 0, 0))                                                                    \
            QN_LockAbort((Op), __FILE__, __LINE__, qn_lock_ret_);                                                      \
    } while (0)

static inline void QN_MutexInit(QN_MUTEX_T *Lock)
{
    pthread_mutexattr_t attr;
    QN_LOCK_CHECK("QN_MutexInit", pthread_mutexattr_init(&attr));
    QN_LOCK_CHECK("QN_MutexInit", pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE));
    QN_LOCK_CHECK("QN_MutexInit", pthread_mutex_init(Lock, &attr));
    QN_LOCK_CHECK("QN_MutexInit", pthread_mutexattr_destroy(&attr));
}

static inline void QN_MutexDestroy(QN_MUTEX_T *Lock)
{
    QN_LOCK_CHECK("QN_MutexDestroy", pthread_mutex_destroy(Lock));
}

static inline void QN_MutexLock(QN_MUTEX_T *Lock)
{
    QN_LOCK_CHECK("QN_MutexLock", pthread_mutex_lock(Lock));
}

static inline void QN_MutexUnlock(QN_MUTEX_T *Lock)
{
    QN_LOCK_CHECK("QN_MutexUnlock", pthread_mutex_unlock(Lock));
}

static inline void QN_SpinlockInit(QN_SPINLOCK_T *Lock)
{
    QN_LOCK_CHECK("QN_SpinlockInit", pthread_spin_init(Lock, PTHREAD_PROCESS_PRIVATE));
}

static inline void QN_SpinlockDestroy(QN_SPINLOCK_T *Lock)
{
    QN_LOCK_CHECK("QN_SpinlockDestroy", pthread_spin_destroy(Lock));
}

static inline void QN_SpinLock(QN_SPINLOCK_T *Lock)
{
    QN_LOCK_CHECK("QN_SpinLock", pthread_spin_lock(Lock));
}

static inline void QN_SpinUnlock(QN_SPINLOCK_T *Lock)
{
    QN_LOCK_CHECK("QN_SpinUnlock", pthread_spin_unlock(Lock));
}

// There are no bottom halves in user space: the _BH forms are the plain ones.
static inline void QN_SpinLock_BH(QN_SPINLOCK_T *Lock)
{
    QN_SpinLock(Lock);
}

static inline void QN_SpinUnlock_BH(QN_SPINLOCK_T *Lock)
{
    QN_SpinUnlock(Lock);
}

// One attempt; TRUE when the lock was taken. Never fatal.
static inline BOOL QN_SpinTrylock(QN_SPINLOCK_T *Lock)
{
    return pthread_spin_trylock(Lock) == 0;
}

static inline BOOL QN_SpinTrylock_BH(QN_SPINLOCK_T *Lock)
{
    return QN_SpinTrylock(Lock);
}

static inline void QN_RwlockInit(QN_RWLOCK_T *Lock)
{
    QN_LOCK_CHECK("QN_RwlockInit", pthread_rwlock_init(Lock, nullptr));
}

static inline void QN_RwlockDestroy(QN_RWLOCK_T *Lock)
{
    QN_LOCK_CHECK("QN_RwlockDestroy", pthread_rwlock_destroy(Lock));
}

static inline void QN_ReadLock(QN_RWLOCK_T *Lock)
{
    QN_LOCK_CHECK("QN_ReadLock", pthread_rwlock_rdlock(Lock));
}

static inline void QN_ReadUnlock(QN_RWLOCK_T *Lock)
{
    QN_LOCK_CHECK("QN_ReadUnlock", pthread_rwlock_unlock(Lock));
}

static inline void QN_WriteLock(QN_RWLOCK_T *Lock)
{
    QN_LOCK_CHECK("QN_WriteLock", pthread_rwlock_wrlock(Lock));
}

static inline void QN_WriteUnlock(QN_RWLOCK_T *Lock)
{
    QN_LOCK_CHECK("QN_WriteUnlock", pthread_rwlock_unlock(Lock));
}

static inline void QN_ReadLock_BH(QN_RWLOCK_T *Lock)
{
    QN_ReadLock(Lock);
}

static inline void QN_ReadUnlock_BH(QN_RWLOCK_T *Lock)
{
    QN_ReadUnlock(Lock);
}

static inline void QN_WriteLock_BH(QN_RWLOCK_T *Lock)
{
    QN_WriteLock(Lock);
}

static inline void QN_WriteUnlock_BH(QN_RWLOCK_T *Lock)
{
    QN_WriteUnlock(Lock);
}

// Scope guards: the lock is released on every path out of the block.
class QN_MutexGuard {
public:
    explicit QN_MutexGuard(QN_MUTEX_T *Lock) : Lock_(Lock) { QN_MutexLock(Lock_); }
    ~QN_MutexGuard() { QN_MutexUnlock(Lock_); }
    QN_MutexGuard(const QN_MutexGuard &) = delete;
    QN_MutexGuard &operator=(const QN_MutexGuard &) = delete;

private:
    QN_MUTEX_T *Lock_;
};

class QN_SpinGuard {
public:
    explicit QN_SpinGuard(QN_SPINLOCK_T *Lock) : Lock_(Lock) { QN_SpinLock(Lock_); }
    ~QN_SpinGuard() { QN_SpinUnlock(Lock_); }
    QN_SpinGuard(const QN_SpinGuard &) = delete;
    QN_SpinGuard &operator=(const QN_SpinGuard &) = delete;

private:
    QN_SPINLOCK_T *Lock_;
};

class QN_ReadGuard {
public:
    explicit QN_ReadGuard(QN_RWLOCK_T *Lock) : Lock_(Lock) { QN_ReadLock(Lock_); }
    ~QN_ReadGuard() { QN_ReadUnlock(Lock_); }
    QN_ReadGuard(const QN_ReadGuard &) = delete;
    QN_ReadGuard &operator=(const QN_ReadGuard &) = delete;

private:
    QN_RWLOCK_T *Lock_;
};

class QN_WriteGuard {
public:
    explicit QN_WriteGuard(QN_RWLOCK_T *Lock) : Lock_(Lock) { QN_WriteLock(Lock_); }
    ~QN_WriteGuard() { QN_WriteUnlock(Lock_); }
    QN_WriteGuard(const QN_WriteGuard &) = delete;
    QN_WriteGuard &operator=(const QN_WriteGuard &) = delete;

private:
    QN_RWLOCK_T *Lock_;
};

#endif
