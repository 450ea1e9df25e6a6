// Test hook of the connection layer's stand-in: the engine output of the packet paths.
#ifndef QN_CONN_STANDIN_H
#define QN_CONN_STANDIN_H

#include <stdint.h>

#include "qnconn/conn/qn_conn_cfg.h"

// The engine output last handed to a transparent connection: Kind 't' transmit, 'r' receive;
// Count of all.
typedef struct _QN_CONN_STANDIN_CONT {
    char Kind;
    uint32_t IfIndex;
    uint32_t PolicyId;
    uint64_t Count;
} QN_CONN_STANDIN_CONT;
QN_CONN_STANDIN_CONT QN_ConnStandinLastCont(void);

#endif
