// The flow tuple that feeds the flow hash and appears in audit records (fixed layout: it is
// copied into records that cross to the agent).
#ifndef QN_FIVE_TUPLE_H
#define QN_FIVE_TUPLE_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/include/qn_inet_addr.h"

typedef struct _QN_5TUPLE {
    QN_INET_ADDR SrcIp; // an IPv4 address in the first 4 bytes, network order
    QN_INET_ADDR DstIp;
    uint16_t SrcPort; // host order
    uint16_t DstPort; // host order
    uint8_t Proto;
    QN_IN_ADDR_TYPE IpType; // QN_IN_ADDR_TYPE_IPV4 or QN_IN_ADDR_TYPE_IPV6
} QN_5TUPLE;

static_assert(sizeof(QN_5TUPLE) == 44, "QN_5TUPLE layout");
static_assert(offsetof(QN_5TUPLE, SrcPort) == 32, "QN_5TUPLE layout");
static_assert(offsetof(QN_5TUPLE, Proto) == 36, "QN_5TUPLE layout");
static_assert(offsetof(QN_5TUPLE, IpType) == 40, "QN_5TUPLE layout");

#endif
