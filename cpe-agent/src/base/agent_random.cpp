// Unforeseeable numbers for probes (agent_random.h).
#include "cpe-agent/src/base/agent_random.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/random.h>

uint16_t QN_AgentRandom16(void)
{
    uint16_t v = 0;
    for (;;) {
        const ssize_t n = getrandom(&v, sizeof(v), 0);
        if (n == static_cast<ssize_t>(sizeof(v)))
            return v;
        if (n < 0 && errno != EINTR)
            abort(); // the kernel's random source is gone: nothing to draw from
    }
}
