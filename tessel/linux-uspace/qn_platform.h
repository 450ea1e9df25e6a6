// The platform helpers in one include: locks, RCU, atomics, bit sets, lists, clocks, signal
// events and thread identity.
#ifndef QN_PLATFORM_H
#define QN_PLATFORM_H

#include "tessel/linux-uspace/qn_atomic.h"
#include "tessel/include/qn_bitrot.h"
#include "tessel/linux-uspace/qn_bitset.h"
#include "tessel/include/qn_err_ptr.h"
#include "tessel/linux-uspace/qn_list.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_rculist.h"
#include "tessel/include/qn_secs.h"
#include "tessel/linux-uspace/qn_sigevent.h"
#include "tessel/linux-uspace/qn_thread_id.h"
#include "tessel/linux-uspace/qn_time.h"
#include "tessel/include/qn_types.h"

#endif
