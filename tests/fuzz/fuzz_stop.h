// What a fuzz entry point started is stopped again when the process ends normally: libFuzzer
// calls exit() after its last input (the replay driver returns from main), and a thread still
// running then (the timer thread, the work queue's worker, a capture writer, the callbacks of
// liburcu's call_rcu thread) meets the static destructors and the libraries' own clean-ups as
// they run: a crash printed after "Done", with exit status 0. An entry point names, right after
// each start, the product's own stop of it; at exit the stops run newest first, so the modules go
// before the threads they use. A crash or a failed check ends the process through _Exit and runs
// none of them.
#ifndef QN_FUZZ_STOP_H
#define QN_FUZZ_STOP_H

#include <stdlib.h>

#include <openssl/crypto.h>

#include "tessel/linux-uspace/qn_rcu.h"

namespace qnfuzz {

constexpr int kMaxStops = 32;
inline void (*g_Stops[kMaxStops])(void);
inline int g_StopCount = 0;

inline void RunStops(void)
{
    while (g_StopCount > 0)
        g_Stops[--g_StopCount]();
}

// Stop runs at exit, before the stops named earlier. Exit handlers run in the reverse order of
// their registration, static destructors among them: registered anew with each stop, the stops
// run before the destructors of everything made before the last stop was named, and before the
// crypto library's clean-up: that library registers it at its first use with any option (a call
// without one does nothing), which would otherwise come later, on the timer thread; its
// clean-up, run first, would pull the library from under that thread and drop what the
// library keeps for it.
inline void StopAtExit(void (*Stop)(void))
{
    if (g_StopCount == kMaxStops)
        abort();
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    g_Stops[g_StopCount++] = Stop;
    atexit(RunStops);
}

// The calling thread registered as an RCU reader; at exit, once every later stop has run, the
// callbacks those left have run too (on liburcu's thread) and the thread is unregistered.
inline void RcuRegisterUntilExit(void)
{
    QN_RcuRegisterThread();
    StopAtExit([] {
        QN_RcuBarrier();
        QN_RcuUnregisterThread();
    });
}

// For an entry point whose own thread reads nothing under RCU: the callbacks that the later
// stops left have run before exit goes on.
inline void RcuBarrierAtExit(void)
{
    StopAtExit(QN_RcuBarrier);
}

} // namespace qnfuzz

#endif
