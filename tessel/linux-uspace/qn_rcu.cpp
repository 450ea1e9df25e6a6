// liburcu's flavour header maps the generic names; it must come before the call_rcu header
// that qn_rcu.h pulls in.
#include <urcu/urcu-memb.h>
// The reader record, to see registrations liburcu made itself (its call_rcu threads).
#include <urcu/static/urcu-memb.h>

#include "tessel/linux-uspace/qn_rcu.h"

namespace {

thread_local int t_RegisterDepth = 0;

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
    if (t_RegisterDepth++ == 0)
        urcu_memb_register_thread();
}

void QN_RcuUnregisterThread(void)
{
    if (t_RegisterDepth > 0 && --t_RegisterDepth == 0)
        urcu_memb_unregister_thread();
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
