#include "service/nfqueue.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qnconn/uspace_datapath.h"
#include "service/netfilter_rules.h"
#include "service/packet_datapath.h"
#include "tessel/linux-uspace/qn_bitset.h"
#include "tessel/linux-uspace/qn_log_file.h"

#ifndef SOL_NETLINK
#define SOL_NETLINK 270
#endif
#ifndef NETLINK_NO_ENOBUFS
#define NETLINK_NO_ENOBUFS 5
#endif

namespace {

constexpr int kDestroyQueueTries = 1024;

// Sets the batched drop verdict of one queue.
void FlushDrop(struct nfq_q_handle *Qh, QNENV_NFQ_DROP *Drop, QNENV_NFQ *Root)
{
    if (!Drop->Pending)
        return;
    Drop->Pending = FALSE;
    Drop->Bytes = 0;
    if (nfq_set_verdict_batch(Qh, Drop->MaxId, NF_DROP) < 0)
        Root->Failed++;
}

void NoteDrop(struct nfq_q_handle *Qh, QNENV_NFQ_DROP *Drop, QNENV_NFQ *Root, uint32_t Id, uint32_t Len)
{
    if (!Drop->Pending || Id > Drop->MaxId)
        Drop->MaxId = Id;
    Drop->Pending = TRUE;
    Drop->Bytes += Len;
    if (Drop->Bytes >= QNENV_NFQ_DROP_FLUSH_BYTES)
        FlushDrop(Qh, Drop, Root);
}

// A whole UDP packet (IPv4 unfragmented, or IPv6 with UDP as its first next header).
bool IsUdp(const unsigned char *P, int Len)
{
    if (Len >= 20 && (P[0] >> 4) == 4)
        return P[9] == IPPROTO_UDP && (((P[6] << 8) | P[7]) & 0x3fff) == 0;
    return Len >= 40 && (P[0] >> 4) == 6 && P[6] == IPPROTO_UDP;
}

int _QNEnv_NfqCallback(struct nfq_q_handle *Qh, struct nfgenmsg *Msg, struct nfq_data *Nfa, void *Data)
{
    (void)Msg;
    QNENV_NFQ_INTF *entry = static_cast<QNENV_NFQ_INTF *>(Data);
    struct nfqnl_msg_packet_hdr *ph = nfq_get_msg_packet_hdr(Nfa);
    uint32_t id = ph != nullptr ? ntohl(ph->packet_id) : 0;

    if (ph != nullptr && nfq_get_nfmark(Nfa) != entry->Root->BypassMark) {
        unsigned char *payload = nullptr;
        int len = nfq_get_payload(Nfa, &payload);
        if (len > 0) {
            bool in = Qh == entry->QueueIn;
            uint32_t info = nfq_get_skbinfo(Nfa);
            // A UDP packet with segmentation offload stands for several datagrams whose size the
            // queue does not tell: the kernel cuts it when it queues it on to a split queue. The
            // interface's rules send its UDP there in the first place; this catches what came
            // here all the same.
            QNENV_NFQ *root = entry->Root;
            if ((info & NFQA_SKB_GSO) && root->Split != nullptr && entry != root->Split && IsUdp(payload, len)) {
                uint32_t q = QNEnv_NfqSplitQueueNum(root->QueueBase, in ? TRUE : FALSE);
                nfq_set_verdict(Qh, id, NF_QUEUE_NR(q) | NF_VERDICT_FLAG_QUEUE_BYPASS, 0, nullptr);
                return 0;
            }
            int flags = (info & NFQA_SKB_CSUMNOTREADY) ? QN_USPACE_PKT_F_CSUM_PARTIAL : 0;
            // Packet I/O keeps its own copy of what it takes; the kernel's goes with the pass's
            // batched drop. A packet it does not take goes on unchanged.
            if (QN_PacketEnterDatapath(in ? QN_PKT_DIR_INBOUND : QN_PKT_DIR_OUTBOUND, payload,
                                       static_cast<uint32_t>(len), flags) >= 0) {
                NoteDrop(Qh, in ? &entry->DropIn : &entry->DropOut, entry->Root, id, static_cast<uint32_t>(len));
                return 0;
            }
        }
    }
    nfq_set_verdict(Qh, id, NF_ACCEPT, 0, nullptr);
    return -1;
}

struct nfq_q_handle *_QNEnv_NfqCreateQueue(QNENV_NFQ *Root, uint32_t Num, QNENV_NFQ_INTF *Entry, bool Gso = true)
{
    if (Num > 0xffffU)
        return nullptr;
    struct nfq_q_handle *qh = nfq_create_queue(Root->Handle, static_cast<uint16_t>(Num), _QNEnv_NfqCallback, Entry);
    if (qh == nullptr)
        return nullptr;
    if (nfq_set_mode(qh, NFQNL_COPY_PACKET, QNENV_NFQ_COPY_RANGE) >= 0) {
        nfq_set_queue_maxlen(qh, QNENV_NFQ_QUEUE_MAXLEN);
        // Large packets come whole, with their checksum as the sender left it: the datapath
        // carries them whole and the TUN write keeps their segmentation and checksum state.
        // The split queues take none whole: the kernel segments what it queues there.
        nfq_set_queue_flags(qh, NFQA_CFG_F_GSO, Gso ? NFQA_CFG_F_GSO : 0);
    }
    return qh;
}

void _QNEnv_NfqDestroyQueue(struct nfq_q_handle *Qh)
{
    if (Qh == nullptr)
        return;
    for (int i = 0; i < kDestroyQueueTries; i++) {
        if (nfq_destroy_queue(Qh) == 0)
            return;
        sched_yield();
    }
}

void _QNEnv_NfqIntfEntryDestroy(QNENV_NFQ_INTF *Entry)
{
    // Both families, whatever the addresses: removing a rule that is not there fails quietly.
    _QNEnv_IptablesIntfNetHookUpdate(QN_NF_FAMILY_IPV4, Entry, FALSE);
    if (_QNEnv_IsIp6tablesWorks())
        _QNEnv_IptablesIntfNetHookUpdate(QN_NF_FAMILY_IPV6, Entry, FALSE);
    _QNEnv_NfqDestroyQueue(Entry->QueueIn);
    _QNEnv_NfqDestroyQueue(Entry->QueueOut);
    free(Entry);
}

int _QNEnv_NfqIntfEntryCreate(QNENV_NFQ *Root, uint16_t Id, const QNENV_INTF *Intf, QNENV_NFQ_INTF **Out)
{
    QN_FileLog("<Info>Create interface entry. ifname:%s, index:%u, have ipv4 addr:%s, have ipv6 addr:%s.\n", Intf->Name,
               Id, Intf->HasIpv4 ? "TRUE" : "FALSE", Intf->HasIpv6 ? "TRUE" : "FALSE");
    QNENV_NFQ_INTF *e = static_cast<QNENV_NFQ_INTF *>(calloc(1, sizeof(QNENV_NFQ_INTF)));
    if (e == nullptr)
        return ENOMEM;
    e->Root = Root;
    e->IntfId = Id;
    e->Intf = *Intf;
    e->Intf.Name[QNENV_INTF_NAME_LEN - 1] = '\0';

    int err = 0;
    bool v4Rules = false, v6Rules = false;
    e->QueueIn = _QNEnv_NfqCreateQueue(Root, QNEnv_NfqQueueNum(Root->QueueBase, Id, TRUE), e);
    if (e->QueueIn != nullptr)
        e->QueueOut = _QNEnv_NfqCreateQueue(Root, QNEnv_NfqQueueNum(Root->QueueBase, Id, FALSE), e);
    if (e->QueueIn == nullptr || e->QueueOut == nullptr)
        err = ENOMEM;
    if (err == 0 && e->Intf.HasIpv4) {
        v4Rules = true;
        if (_QNEnv_IptablesIntfNetHookUpdate(QN_NF_FAMILY_IPV4, e, TRUE) != 0)
            err = ENOEXEC;
    }
    // Without a working ip6tables the interface is still served for IPv4.
    if (err == 0 && e->Intf.HasIpv6 && _QNEnv_IsIp6tablesWorks()) {
        v6Rules = true;
        if (_QNEnv_IptablesIntfNetHookUpdate(QN_NF_FAMILY_IPV6, e, TRUE) != 0)
            err = ENOEXEC;
    }
    if (err == 0) {
        *Out = e;
        return 0;
    }
    if (v4Rules)
        _QNEnv_IptablesIntfNetHookUpdate(QN_NF_FAMILY_IPV4, e, FALSE);
    if (v6Rules)
        _QNEnv_IptablesIntfNetHookUpdate(QN_NF_FAMILY_IPV6, e, FALSE);
    _QNEnv_NfqDestroyQueue(e->QueueIn);
    _QNEnv_NfqDestroyQueue(e->QueueOut);
    free(e);
    return err;
}

// The record of a name in a set, or null.
const QNENV_INTF *_QNEnv_IfIsInIfSet(const char *Name, const QNENV_INTF_SET *Set)
{
    for (uint32_t i = 0; i < Set->Count && i < QNENV_INTF_MAX; i++)
        if (strncmp(Name, Set->Intf[i].Name, QNENV_INTF_NAME_LEN) == 0)
            return &Set->Intf[i];
    return nullptr;
}

// An interface keeps its entry while it keeps its name, but an address family it gained since
// (a dual-stack link whose IPv4 and IPv6 addresses come at different moments) gets its rules now:
// without them that family's traffic would pass the datapath by until a restart. A family whose
// rules fail is tried again at the next update.
void AddGainedFamilies(QNENV_NFQ_INTF *E, const QNENV_INTF &Now)
{
    struct Family {
        int Nf;
        uint32_t Has;
        uint32_t *Served;
        const char *Text;
    };
    const Family families[] = {
        {QN_NF_FAMILY_IPV4, Now.HasIpv4, &E->Intf.HasIpv4, "IPv4"},
        {QN_NF_FAMILY_IPV6, Now.HasIpv6, &E->Intf.HasIpv6, "IPv6"},
    };
    for (const Family &f : families) {
        if (f.Has == 0 || *f.Served != 0 || (f.Nf == QN_NF_FAMILY_IPV6 && !_QNEnv_IsIp6tablesWorks()))
            continue;
        if (_QNEnv_IptablesIntfNetHookUpdate(f.Nf, E, TRUE) != 0) {
            _QNEnv_IptablesIntfNetHookUpdate(f.Nf, E, FALSE);
            QN_FileLog("<Warn>Failed to serve the %s traffic of nfq interface(%s), tried again at the next update.\n",
                       f.Text, E->Intf.Name);
            continue;
        }
        *f.Served = 1;
        QN_FileLog("<Info>This nfq interface(%s) has an %s address now: its %s traffic is served.\n", E->Intf.Name,
                   f.Text, f.Text);
    }
}

bool _QNEnv_IfIsInNfq(const QNENV_NFQ *Nfq, const char *Name)
{
    QN_LIST_HEAD *pos;
    QN_ListForEach(pos, const_cast<QN_LIST_HEAD *>(&Nfq->EntryList))
    {
        const QNENV_NFQ_INTF *e = QN_ListEntry(pos, QNENV_NFQ_INTF, List);
        if (strncmp(Name, e->Intf.Name, QNENV_INTF_NAME_LEN) == 0)
            return true;
    }
    return false;
}

// The split queues: an entry of no interface, outside the entry list, with no rules of its own.
void SplitCreate(QNENV_NFQ *Root)
{
    if (QNEnv_NfqSplitQueueNum(Root->QueueBase, FALSE) > 0xffffU)
        return;
    QNENV_NFQ_INTF *e = static_cast<QNENV_NFQ_INTF *>(calloc(1, sizeof(QNENV_NFQ_INTF)));
    if (e == nullptr)
        return;
    e->Root = Root;
    e->IntfId = 0xffff;
    e->QueueIn = _QNEnv_NfqCreateQueue(Root, QNEnv_NfqSplitQueueNum(Root->QueueBase, TRUE), e, false);
    if (e->QueueIn != nullptr)
        e->QueueOut = _QNEnv_NfqCreateQueue(Root, QNEnv_NfqSplitQueueNum(Root->QueueBase, FALSE), e, false);
    if (e->QueueIn == nullptr || e->QueueOut == nullptr) {
        QN_FileLog("<Warn>Failed to create the split queues: UDP with segmentation offload goes whole.\n");
        _QNEnv_NfqDestroyQueue(e->QueueIn);
        _QNEnv_NfqDestroyQueue(e->QueueOut);
        free(e);
        return;
    }
    Root->Split = e;
}

void SplitDestroy(QNENV_NFQ *Root)
{
    QNENV_NFQ_INTF *e = Root->Split;
    if (e == nullptr)
        return;
    Root->Split = nullptr;
    _QNEnv_NfqDestroyQueue(e->QueueIn);
    _QNEnv_NfqDestroyQueue(e->QueueOut);
    free(e);
}

void RemoveEntry(QNENV_NFQ *Nfq, QNENV_NFQ_INTF *E)
{
    QN_ClearBit(&Nfq->IdBitmap, E->IntfId);
    QN_ListDel(&E->List);
    _QNEnv_NfqIntfEntryDestroy(E);
    Nfq->EntryNum--;
}

} // namespace

uint32_t QNEnv_NfqQueueNum(uint16_t QueueBase, uint16_t IntfId, BOOL Inbound)
{
    return static_cast<uint32_t>(QueueBase) + 2U * IntfId + (Inbound ? 0U : 1U);
}

uint32_t QNEnv_NfqSplitQueueNum(uint16_t QueueBase, BOOL Inbound)
{
    return QNEnv_NfqQueueNum(QueueBase, QNENV_NFQ_MAX_INTF, Inbound);
}

int QNEnv_NfqCreate(uint16_t QueueBase, uint32_t BypassMark, QNENV_NFQ **Nfq)
{
    if (Nfq == nullptr)
        return EINVAL;
    *Nfq = nullptr;
    QNENV_NFQ *n = static_cast<QNENV_NFQ *>(calloc(1, sizeof(QNENV_NFQ)));
    if (n == nullptr)
        return ENOMEM;
    n->Fd = -1;
    QN_InitListHead(&n->EntryList);
    n->RxBuf = static_cast<uint8_t *>(malloc(static_cast<size_t>(QNENV_NFQ_RX_BUF_SIZE) * QNENV_NFQ_RX_BATCH));
    if (n->RxBuf == nullptr) {
        free(n);
        return ENOMEM;
    }
    n->Handle = nfq_open();
    if (n->Handle == nullptr) {
        QN_FileLog("<Error>nfq_open() failed.\n");
        QNEnv_NfqDestroy(n);
        return EOPNOTSUPP;
    }
    int fd = nfq_fd(n->Handle);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    nfq_unbind_pf(n->Handle, AF_INET);
    if (nfq_bind_pf(n->Handle, AF_INET) < 0) {
        QN_FileLog("<Error>ipv4 nfq_bind_pf() failed.\n");
        QNEnv_NfqDestroy(n);
        return EOPNOTSUPP;
    }
    nfq_unbind_pf(n->Handle, AF_INET6);
    if (nfq_bind_pf(n->Handle, AF_INET6) < 0) {
        QN_FileLog("<Error>ipv6 nfq_bind_pf() failed.\n");
        QNEnv_NfqDestroy(n);
        return EOPNOTSUPP;
    }
    unsigned int size = nfnl_rcvbufsiz(nfq_nfnlh(n->Handle), QNENV_NFQ_RCVBUF_SIZE);
    QN_FileLog("<Info>NFQ receive buffer size: 0x%x\n", size);
    int one = 1;
    setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof(one));
    n->Fd = fd;
    n->BypassMark = BypassMark;
    n->QueueBase = QueueBase;
    SplitCreate(n);
    *Nfq = n;
    return 0;
}

int QNEnv_NfqUpdate(QNENV_NFQ *Nfq, const QNENV_INTF_SET *Set)
{
    if (Nfq == nullptr || Set == nullptr)
        return 0;
    QN_LIST_HEAD *pos, *next;
    QN_ListForEachSafe(pos, next, &Nfq->EntryList)
    {
        QNENV_NFQ_INTF *e = QN_ListEntry(pos, QNENV_NFQ_INTF, List);
        if (const QNENV_INTF *now = _QNEnv_IfIsInIfSet(e->Intf.Name, Set)) {
            AddGainedFamilies(e, *now);
            continue;
        }
        QN_FileLog("<Info>This nfq interface(%s) is no longer available. Delete it.\n", e->Intf.Name);
        RemoveEntry(Nfq, e);
    }
    for (uint32_t i = 0; i < Set->Count && i < QNENV_INTF_MAX; i++) {
        const QNENV_INTF &intf = Set->Intf[i];
        if (_QNEnv_IfIsInNfq(Nfq, intf.Name))
            continue;
        uint64_t id = QN_FindFirstZeroBit(&Nfq->IdBitmap, QNENV_NFQ_MAX_INTF);
        if (id >= QNENV_NFQ_MAX_INTF) {
            QN_FileLog("<Warn>Failed to create NFQ interface(%s). No idle interface id.\n", intf.Name);
            break;
        }
        QNENV_NFQ_INTF *e = nullptr;
        int err = _QNEnv_NfqIntfEntryCreate(Nfq, static_cast<uint16_t>(id), &intf, &e);
        if (err != 0) {
            QN_FileLog("<Warn>Failed to create NFQ interface(%s). ret:%d.\n", intf.Name, err);
            break;
        }
        QN_FileLog("<Info>Create NFQ interface(%s) success.\n", intf.Name);
        QN_SetBit(&Nfq->IdBitmap, static_cast<uint32_t>(id));
        QN_ListAddTail(&e->List, &Nfq->EntryList);
        Nfq->EntryNum++;
    }
    return 0;
}

int QNEnv_NfqReadPackets(QNENV_NFQ *Nfq)
{
    if (Nfq == nullptr || Nfq->Fd < 0)
        return EBADF;
    struct mmsghdr msgs[QNENV_NFQ_RX_BATCH];
    struct iovec iov[QNENV_NFQ_RX_BATCH];
    Nfq->Failed = 0;
    int err = 0;
    uint32_t total = 0;
    while (total < QNENV_NFQ_RX_BUDGET) {
        memset(msgs, 0, sizeof(msgs));
        for (uint32_t i = 0; i < QNENV_NFQ_RX_BATCH; i++) {
            iov[i].iov_base = Nfq->RxBuf + static_cast<size_t>(i) * QNENV_NFQ_RX_BUF_SIZE;
            iov[i].iov_len = QNENV_NFQ_RX_BUF_SIZE;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n;
        do {
            n = recvmmsg(Nfq->Fd, msgs, QNENV_NFQ_RX_BATCH, MSG_DONTWAIT, nullptr);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            // Drained: the first receive of a readiness that finds nothing reports it.
            if (total == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                err = errno;
            break;
        }
        for (int i = 0; i < n; i++) {
            if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
                Nfq->Failed++;
                continue;
            }
            if (nfq_handle_packet(Nfq->Handle, static_cast<char *>(iov[i].iov_base),
                                  static_cast<int>(msgs[i].msg_len)) < 0)
                Nfq->Failed++;
        }
        total += static_cast<uint32_t>(n);
        QN_LIST_HEAD *pos;
        QN_ListForEach(pos, &Nfq->EntryList)
        {
            QNENV_NFQ_INTF *e = QN_ListEntry(pos, QNENV_NFQ_INTF, List);
            FlushDrop(e->QueueIn, &e->DropIn, Nfq);
            FlushDrop(e->QueueOut, &e->DropOut, Nfq);
        }
        if (QNENV_NFQ_INTF *e = Nfq->Split) {
            FlushDrop(e->QueueIn, &e->DropIn, Nfq);
            FlushDrop(e->QueueOut, &e->DropOut, Nfq);
        }
        QN_PacketDatapathFlush();
        if (static_cast<uint32_t>(n) < QNENV_NFQ_RX_BATCH)
            break;
    }
    if (err != 0)
        return err;
    Nfq->FailedTotal += Nfq->Failed;
    return Nfq->Failed != 0 ? EBADMSG : 0;
}

int QNEnv_NfqFd(const QNENV_NFQ *Nfq)
{
    return Nfq != nullptr ? Nfq->Fd : -1;
}

void QNEnv_NfqDestroy(QNENV_NFQ *Nfq)
{
    if (Nfq == nullptr)
        return;
    if (Nfq->EntryList.next != nullptr) {
        QN_LIST_HEAD *pos, *next;
        QN_ListForEachSafe(pos, next, &Nfq->EntryList) RemoveEntry(Nfq, QN_ListEntry(pos, QNENV_NFQ_INTF, List));
    }
    SplitDestroy(Nfq);
    if (Nfq->Handle != nullptr)
        nfq_close(Nfq->Handle);
    free(Nfq->RxBuf);
    free(Nfq);
}

void QNEnv_NfqGetIntfSet(const QNENV_NFQ *Nfq, QNENV_INTF_SET *Set)
{
    if (Set == nullptr)
        return;
    memset(Set, 0, sizeof(*Set));
    if (Nfq == nullptr)
        return;
    QN_LIST_HEAD *pos;
    QN_ListForEach(pos, const_cast<QN_LIST_HEAD *>(&Nfq->EntryList))
    {
        if (Set->Count >= QNENV_INTF_MAX)
            break;
        Set->Intf[Set->Count++] = QN_ListEntry(pos, QNENV_NFQ_INTF, List)->Intf;
    }
}
