// A small request and reply layer over a raw NETLINK_ROUTE socket, written against the kernel's
// message format: one short-lived socket per exchange, one request, the answers read until the
// acknowledgement or the end of the dump, and the attribute helpers its callers need. Every
// answer is taken only from the kernel (sender port 0); the walks check each length before
// reading.
#ifndef QN_RTC_NETLINK_RAW_H
#define QN_RTC_NETLINK_RAW_H

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#define QN_NETLINK_RECV_BUF_LEN 32768

typedef struct _QN_RTNL_HANDLE {
    int Fd; // -1 when there is none
    struct sockaddr_nl Local;
    uint32_t Seq;
    uint32_t IfIndex;
} QN_RTNL_HANDLE;

typedef struct _QN_NETLINK_REQ {
    struct nlmsghdr msghdr;
    union {
        struct ifinfomsg ifm;
        struct rtmsg rtm;
        struct rtgenmsg rtg;
    };
    char buf[1024];
} QN_NETLINK_REQ;

static_assert(sizeof(QN_NETLINK_REQ) == 1056, "QN_NETLINK_REQ layout");

typedef struct _QN_NETLINK_BOND_DATA {
    uint8_t Mode;
    uint8_t XmitPolicy;
    uint32_t Primary;
    uint8_t LacpRate;
} QN_NETLINK_BOND_DATA;

typedef struct _QN_NETLINK_VLAN_DATA {
    uint16_t VlanId;
    uint8_t IngressQos;
    uint8_t EgressQos;
} QN_NETLINK_VLAN_DATA;

typedef struct _QN_NETLINK_BRIDGE_DATA {
    uint16_t VlanFilter;
    uint16_t StpState;
} QN_NETLINK_BRIDGE_DATA;

typedef union _QN_NETLINK_LINKDATA {
    QN_NETLINK_BOND_DATA Bond;
    QN_NETLINK_VLAN_DATA Vlan;
    QN_NETLINK_BRIDGE_DATA Bridge;
} QN_NETLINK_LINKDATA;

typedef struct _QN_NETLINK_LINKINFO {
    char Kind[32];
    QN_NETLINK_LINKDATA Data;
} QN_NETLINK_LINKINFO;

// Called once per answer of a dump, on the caller's thread, in the order of the answers.
typedef void (*QN_NETLINK_CALLBACK)(const struct nlmsghdr *Msg, void *Arg);

int QN_NetlinkCreatSock(QN_RTNL_HANDLE *Handle);
void QN_NetlinkReleaseSock(int Fd);
int QN_NetlinkSendmsg(QN_RTNL_HANDLE *Handle, struct nlmsghdr *Msg);
// One recvmsg (retried while interrupted); *RecvLen the byte count. -61 at end of file.
int _QN_NetlinkRecvmsg(int Fd, struct msghdr *Msg, int Flags, ssize_t *RecvLen);
// Sends Msg and waits for the acknowledgement, or with AckFlag set for the first answer, which
// is left in Answer (QN_NETLINK_RECV_BUF_LEN bytes).
int QN_NetlinkTalkWithAck(QN_RTNL_HANDLE *Handle, struct nlmsghdr *Msg, uint16_t AckFlag, void *Answer);
// Reads the answers of a request already sent until the end of the dump.
int _QN_NetlinkTalkWithCallback(QN_RTNL_HANDLE *Handle, const struct nlmsghdr *Req, QN_NETLINK_CALLBACK Callback,
                                void *Arg);
// Walks one datagram of dump answers (Len bytes, the receive flags): each answer to Seq on the
// handle's port goes to Callback. *Done false: read the next datagram. Else the dump's result.
int _QN_NetlinkDumpWalk(const QN_RTNL_HANDLE *Handle, uint32_t Seq, const uint8_t *Buf, size_t Len, int MsgFlags,
                        QN_NETLINK_CALLBACK Callback, void *Arg, bool *Done);
// Dumps one kernel table (RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE, RTM_GETRULE, RTM_GETNEIGH).
int QN_NetlinkGetAllInfo(QN_NETLINK_CALLBACK Callback, uint16_t Type, void *Arg);
// Appends one attribute: 0, or -75 when it would pass MaxLen.
int QN_NetlinkAddAttr(struct nlmsghdr *Msg, uint32_t MaxLen, uint16_t Type, const void *Data, uint32_t DataLen);
// Tb[0..Max] = the first attribute of each type in the Len bytes at Rta (null when absent).
void QN_NetlinkParseRtattr(struct rtattr **Tb, uint16_t Max, struct rtattr *Rta, uint32_t Len);
// Reads the nested link-information attribute (its kind, and the bond's settings).
void QN_NetlinkParseLinkInfo(struct rtattr *LinkInfo, QN_NETLINK_LINKINFO *Info);

#endif
