// Test hook of the full-configuration coordinator's stand-in.
#ifndef QN_FULL_CONFIG_STANDIN_H
#define QN_FULL_CONFIG_STANDIN_H

#include <stdint.h>

#define QN_DP_FULL_CONFIG_TIMEOUT_S 60U

// A keepalive abandons a transaction open for this long.
void QN_DpFullConfigStandinSetTimeout(uint32_t Seconds);

#endif
