// The one bound of a link's keep-alive interval and time-out: the interval 1 to 20 s, the
// time-out twice the interval to 128 s, the range the link's windows are derived over (and the
// one a connection's pair is checked against when it is created). Every entry that sets a link's
// pair or its defaults checks it: the datapath's global arguments 4 and 5 and their text
// command, the link text, the link record of IMC and its defaults, the link table's add, and the
// agent's conversion of the controller's link. An entry that may refuse refuses a value outside;
// one that must take it (a setting the controller sends) moves it to the nearest value inside
// and says so in its log.
#ifndef QN_LINK_KEEPALIVE_H
#define QN_LINK_KEEPALIVE_H

#include <stdint.h>

#define QN_LINK_KEEPALIVE_INTERVAL_MIN 1U
#define QN_LINK_KEEPALIVE_INTERVAL_MAX 20U
#define QN_LINK_KEEPALIVE_TIMEOUT_MAX 128U

static inline bool QN_LinkKeepaliveInBound(uint32_t Interval, uint32_t Timeout)
{
    return Interval >= QN_LINK_KEEPALIVE_INTERVAL_MIN && Interval <= QN_LINK_KEEPALIVE_INTERVAL_MAX &&
           Timeout >= 2U * Interval && Timeout <= QN_LINK_KEEPALIVE_TIMEOUT_MAX;
}

// Values set alone (the defaults, one global argument at a time): the interval into 1 to 20,
// the time-out into 2 to 128; the pair is bound when it is taken (QN_LinkKeepaliveClamp).
static inline uint8_t QN_LinkKeepaliveIntervalClamp(uint32_t Interval)
{
    return static_cast<uint8_t>(Interval < QN_LINK_KEEPALIVE_INTERVAL_MIN   ? QN_LINK_KEEPALIVE_INTERVAL_MIN
                                : Interval > QN_LINK_KEEPALIVE_INTERVAL_MAX ? QN_LINK_KEEPALIVE_INTERVAL_MAX
                                                                            : Interval);
}

static inline uint8_t QN_LinkKeepaliveTimeoutClamp(uint32_t Timeout)
{
    const uint32_t least = 2U * QN_LINK_KEEPALIVE_INTERVAL_MIN;
    return static_cast<uint8_t>(Timeout < least                           ? least
                                : Timeout > QN_LINK_KEEPALIVE_TIMEOUT_MAX ? QN_LINK_KEEPALIVE_TIMEOUT_MAX
                                                                          : Timeout);
}

// The pair into the bound: the interval first, then the time-out into twice that to 128. True
// when either changed.
static inline bool QN_LinkKeepaliveClamp(uint8_t *Interval, uint8_t *Timeout)
{
    const uint8_t i = QN_LinkKeepaliveIntervalClamp(*Interval);
    uint32_t t = *Timeout;
    if (t < 2U * i)
        t = 2U * i;
    if (t > QN_LINK_KEEPALIVE_TIMEOUT_MAX)
        t = QN_LINK_KEEPALIVE_TIMEOUT_MAX;
    const bool changed = i != *Interval || t != *Timeout;
    *Interval = i;
    *Timeout = static_cast<uint8_t>(t);
    return changed;
}

#endif
