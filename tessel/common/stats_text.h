// The text of a statistics snapshot: a time header and the tables NetIO, RateLimit, Datapath
// and Match, each listing the counters whose total is not zero.
#ifndef QN_STATS_TEXT_H
#define QN_STATS_TEXT_H

#include <stdint.h>

#include "tessel/include/qn_stats.h"
#include "tessel/include/qn_types.h"

// Writes the text into OutStr (always terminated). 0; -75 when the text did not fit and was
// cut at the end of the buffer; -22 for a missing snapshot or buffer.
QN_ERR_T QN_StatsToStr(const QN_STATS_SHOW *Stats, char *OutStr, uint32_t OutStrSize);

#endif
