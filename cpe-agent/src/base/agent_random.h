// Numbers a probe puts into what it sends so that only the answer to it carries them back: the
// first identifier or sequence number of a probe task. Drawn from the kernel's random source, so
// that nobody off the path can foresee them (a clock-seeded generator is known to anyone who
// knows roughly when the task started).
#ifndef QN_AGENT_RANDOM_H
#define QN_AGENT_RANDOM_H

#include <stdint.h>

// 16 bits nobody off the path can foresee.
uint16_t QN_AgentRandom16(void);

#endif
