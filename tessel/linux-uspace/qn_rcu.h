// Read-copy-update on liburcu's memory-barrier flavour. Every thread that enters read sections
// registers first and unregisters before it ends; nothing waits for a grace period inside a
// read section. Registration nests: a thread may register more than once (for example through
// a helper that registers on first use) and is unregistered by the matching last call.
#ifndef QN_RCU_H
#define QN_RCU_H

#include <urcu/call-rcu.h>

#include "tessel/include/qn_types.h"

typedef struct rcu_head QN_RCU_HEAD;
typedef void (*QN_RCU_FUNC)(QN_RCU_HEAD *Head);

void QN_RcuRegisterThread(void);
void QN_RcuUnregisterThread(void);
// TRUE while the calling thread is registered as a reader.
BOOL QN_RcuIsThreadRegistered(void);
// Registers the calling thread once, on its first call, and unregisters it when the thread
// ends; for code that may run on threads it does not own.
void QN_RcuEnsureThreadRegistered(void);

void QN_RcuReadLock(void);
void QN_RcuReadUnlock(void);
void QN_SynchronizeRcu(void);
void QN_CallRcu(QN_RCU_HEAD *Head, QN_RCU_FUNC Func);
void QN_RcuBarrier(void);

// A read section for the current scope.
class QN_RcuReadGuard {
public:
    QN_RcuReadGuard() { QN_RcuReadLock(); }
    ~QN_RcuReadGuard() { QN_RcuReadUnlock(); }
    QN_RcuReadGuard(const QN_RcuReadGuard &) = delete;
    QN_RcuReadGuard &operator=(const QN_RcuReadGuard &) = delete;
};

// Publish a pointer (release store) and read a published one.
#define QN_RcuAssignPointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define QN_RcuDereference(p) __atomic_load_n(&(p), __ATOMIC_ACQUIRE)

#endif
