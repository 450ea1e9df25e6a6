// The interfaces that the datapath serves: queried with rtnetlink dumps (up, not loopback, with an
// IPv4 address or a global or unique-local IPv6 address), and watched through the link and
// address notifications so that the NFQUEUE entries follow them. Results are 0 or a positive
// errno value.
#ifndef QN_INTF_MONITOR_H
#define QN_INTF_MONITOR_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/include/qn_types.h"

#define QNENV_INTF_MAX 8
#define QNENV_INTF_NAME_LEN 16
#define QNENV_INTF_FLAG_RMNET 0x1U

#define _QN_NL_MSG_MIN_BUF 4096U
#define _QN_NL_MSG_MAX_BUF 0x100000U
#define _QN_NL_MSG_MAX_RETRY 8

typedef struct _QNENV_INTF {
    uint32_t Flags; // QNENV_INTF_FLAG_RMNET when the name contains "rmnet"
    char Name[QNENV_INTF_NAME_LEN];
    uint32_t HasIpv4;
    uint32_t HasIpv6; // a global or unique-local address; link-local ones do not count
} QNENV_INTF;

typedef struct _QNENV_INTF_SET {
    uint32_t Count; // at most QNENV_INTF_MAX
    QNENV_INTF Intf[QNENV_INTF_MAX];
} QNENV_INTF_SET;

// A growable rtnetlink receive buffer: bytes [0, Parsed) hold whole messages, [Parsed, Filled)
// the start of one that is still incomplete.
typedef struct _QNENV_NL_BUF {
    uint8_t *Data;
    size_t Parsed;
    size_t Filled;
    size_t Capacity;
} QNENV_NL_BUF;

typedef struct _QNENV_INTF_NOTIFY {
    int Sock;
    QNENV_NL_BUF Buf;
} QNENV_INTF_NOTIFY;

int QNEnv_IntfQuery(QNENV_INTF_SET *Set);
int QNEnv_IntfNotifyCreate(QNENV_INTF_NOTIFY **Notify);
// 1 when the interfaces may have changed, else 0; called when the watcher's socket is readable.
int QNEnv_IntfNotifyIsChanged(QNENV_INTF_NOTIFY *Notify);
int QNEnv_IntfNotifyFd(const QNENV_INTF_NOTIFY *Notify);
void QNEnv_IntfNotifyDestroy(QNENV_INTF_NOTIFY *Notify);

// Builds the set from the whole messages of a link dump and the IPv4 and IPv6 address dumps
// (kernel bytes; every length is checked before it is read).
void _QNEnv_IntfGetIfInfo(const uint8_t *Links, size_t LinksLen, const uint8_t *Addr4, size_t Addr4Len,
                          const uint8_t *Addr6, size_t Addr6Len, QNENV_INTF_SET *Set);
// Whether the whole messages of a notification buffer report a link or address change.
BOOL _QNEnv_NLHasIntfChange(const uint8_t *Data, size_t Len);
// The number of bytes at the front of Data that form whole netlink messages.
size_t _QNEnv_NLWholeBytes(const uint8_t *Data, size_t Len);

#endif
