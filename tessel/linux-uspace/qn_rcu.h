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

// Forking a process that goes on running (no exec at once). liburcu lists every registered
// reader and runs callbacks on threads of its own; the child has only the forking thread. A
// reader listed for a thread the child does not have is waited for by every grace period that
// finds it in a read section, and a thread the child starts on the dead thread's stack links its
// record a second time, so the list loops for ever. Around the fork:
// QN_RcuBeforeFork: 0 once liburcu's call_rcu threads rest outside the reader list; -EBUSY while
// another thread of the process is a registered reader, -EDEADLK inside a read section (nothing
// is held then). After a 0, exactly one of the two after-fork calls follows: the parent's lets
// the call_rcu threads go on, the child's gives the child call_rcu threads of its own.
int QN_RcuBeforeFork(void);
void QN_RcuAfterForkParent(void);
void QN_RcuAfterForkChild(void);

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
