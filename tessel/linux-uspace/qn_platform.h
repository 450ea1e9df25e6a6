// The platform helpers in one include: locks, RCU, atomics, bit sets, lists, clocks, signal
// events and thread identity.
#ifndef QN_PLATFORM_H
#define QN_PLATFORM_H

#include "qn_atomic.h"
#include "qn_bitrot.h"
#include "qn_bitset.h"
#include "qn_err_ptr.h"
#include "qn_list.h"
#include "qn_lock.h"
#include "qn_rcu.h"
#include "qn_rculist.h"
#include "qn_secs.h"
#include "qn_sigevent.h"
#include "qn_thread_id.h"
#include "qn_time.h"
#include "qn_types.h"

#endif
