// liburcu's flavour header maps the generic names; it must come before the call_rcu header
// that qn_rcu.h pulls in.
#include <urcu/urcu-memb.h>
// The reader record, to see registrations liburcu made itself (its call_rcu threads).
#include <urcu/static/urcu-memb.h>

#include "tessel/linux-uspace/qn_rcu.h"

#include <errno.h>

#include <mutex>

namespace {

thread_local int t_RegisterDepth = 0;

// Threads registered through this file (liburcu's own call_rcu threads are not among them),
// changed under s_ForkLock, which a fork holds from its check until after the fork.
int s_Registered = 0;
std::mutex s_ForkLock;

// Unregisters at thread end the registration taken by QN_RcuEnsureThreadRegistered.
struct AutoRegistration {
    bool Taken = false;
    ~AutoRegistration()
    {
        if (Taken)
            QN_RcuUnregisterThread();
    }
};

thread_local AutoRegistration t_AutoRegistration;

} // namespace

void QN_RcuRegisterThread(void)
{
    // liburcu links a thread into its reader list once; a second registration would corrupt it.
    if (t_RegisterDepth++ == 0) {
        std::lock_guard<std::mutex> lock(s_ForkLock);
        urcu_memb_register_thread();
        s_Registered++;
    }
}

void QN_RcuUnregisterThread(void)
{
    if (t_RegisterDepth > 0 && --t_RegisterDepth == 0) {
        std::lock_guard<std::mutex> lock(s_ForkLock);
        urcu_memb_unregister_thread();
        s_Registered--;
    }
}

BOOL QN_RcuIsThreadRegistered(void)
{
    return t_RegisterDepth > 0;
}

void QN_RcuEnsureThreadRegistered(void)
{
    if (t_RegisterDepth > 0 || t_AutoRegistration.Taken)
        return;
    // liburcu's own call_rcu threads are registered readers already: callbacks that enter read
    // sections or queue further callbacks run there.
    if (URCU_TLS(urcu_memb_reader).registered)
        return;
    QN_RcuRegisterThread();
    t_AutoRegistration.Taken = true;
}

void QN_RcuReadLock(void)
{
    // A reader that is not registered is invisible to grace periods; register it on the spot.
    QN_RcuEnsureThreadRegistered();
    urcu_memb_read_lock();
}

void QN_RcuReadUnlock(void)
{
    urcu_memb_read_unlock();
}

void QN_SynchronizeRcu(void)
{
    urcu_memb_synchronize_rcu();
}

void QN_CallRcu(QN_RCU_HEAD *Head, QN_RCU_FUNC Func)
{
    QN_RcuEnsureThreadRegistered();
    urcu_memb_call_rcu(Head, Func);
}

void QN_RcuBarrier(void)
{
    urcu_memb_barrier();
}

int QN_RcuBeforeFork(void)
{
    // A call_rcu thread that waits for this reader would never rest.
    if (urcu_memb_read_ongoing())
        return -EDEADLK;
    s_ForkLock.lock();
    if (s_Registered > (t_RegisterDepth > 0 ? 1 : 0)) {
        s_ForkLock.unlock();
        return -EBUSY;
    }
    // The call_rcu threads finish their round and leave the reader list until the fork is over.
    urcu_memb_call_rcu_before_fork();
    return 0;
}

void QN_RcuAfterForkParent(void)
{
    urcu_memb_call_rcu_after_fork_parent();
    s_ForkLock.unlock();
}

void QN_RcuAfterForkChild(void)
{
    // The callbacks left queued go to a call_rcu thread of the child's own.
    urcu_memb_call_rcu_after_fork_child();
    // Only the forking thread lives on: it was the one registered reader, if any. The lock is
    // held by this same thread (its id changed with the fork).
    s_Registered = t_RegisterDepth > 0 ? 1 : 0;
    s_ForkLock.unlock();
}
