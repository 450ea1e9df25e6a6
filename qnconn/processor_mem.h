// The memory module under which the datapath's processors allocate (their packet queues
// among others). The datapath core provides it; until it does, processor_mem_standin.cpp
// registers the module "DpProcessor" on first use.
#ifndef QN_PROCESSOR_MEM_H
#define QN_PROCESSOR_MEM_H

#include <stdint.h>

int32_t QN_ProcessorMemModId(void);

#endif
