// The interface table: 128 fixed entries under one spin lock that readers and writers take.
// Nothing logs, allocates or does I/O under the lock: refusals are logged after unlocking.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_conf_convert.h"
#include "qnconn/netio/netio_tables.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_lock.h"

namespace {

constexpr uint8_t kFlagInUse = 0x01;
constexpr uint8_t kStateShift = 1;
constexpr uint8_t kStateMask = 0x06;
constexpr uint8_t kFlagIpv6Support = 0x08;

struct IfEntry {
    uint16_t IfId;
    uint8_t Flags;
    uint16_t LanId;
    uint8_t WanId;
    uint16_t Ipv4Mtu;
    uint16_t Ipv6Mtu;
    int32_t TunFd;
    uint8_t TypeProto; // Type bits 0-3, Proto bits 4-7
    char IfName[QN_CONF_IF_NAME_LEN];
    struct {
        uint16_t IpCnt;
        uint32_t Ip[QN_CONF_IP_MULTI_MAX]; // network order
        uint8_t Mask[QN_CONF_IP_MULTI_MAX];
    } V4;
    struct {
        uint16_t IpCnt;
        QN_IN6_ADDR Ip[QN_CONF_IP_MULTI_MAX];
        uint8_t Mask[QN_CONF_IP_MULTI_MAX];
    } V6;
};

std::atomic<IfEntry *> gs_IfTbl{nullptr};
QN_SPINLOCK_T gs_IfTblLock;

#define NETIO_ERR(...) QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_ERROR, __VA_ARGS__)

bool InUse(const IfEntry &E)
{
    return (E.Flags & kFlagInUse) != 0;
}

uint8_t State(const IfEntry &E)
{
    return static_cast<uint8_t>((E.Flags & kStateMask) >> kStateShift);
}

void SetState(IfEntry &E, uint8_t St)
{
    E.Flags = static_cast<uint8_t>((E.Flags & ~kStateMask) | ((St << kStateShift) & kStateMask));
}

bool BadId(uint32_t IfId)
{
    return IfId == 0 || IfId >= QN_NETIO_TBL_SIZE;
}

// The lock and the table for one operation; Tbl is null before init and after release.
class TblGuard {
public:
    TblGuard() : Tbl(gs_IfTbl.load(std::memory_order_acquire))
    {
        if (Tbl != nullptr)
            QN_SpinLock(&gs_IfTblLock);
    }
    ~TblGuard()
    {
        if (Tbl != nullptr)
            QN_SpinUnlock(&gs_IfTblLock);
    }
    TblGuard(const TblGuard &) = delete;
    TblGuard &operator=(const TblGuard &) = delete;
    IfEntry *Tbl;
};

// Names are compared over at most 16 characters.
int FindByName_NL(const IfEntry *Tbl, const char *Name)
{
    for (int i = 1; i < QN_NETIO_TBL_SIZE; i++)
        if (InUse(Tbl[i]) && strncmp(Tbl[i].IfName, Name, QN_CONF_IF_NAME_LEN) == 0)
            return i;
    return -ENOENT;
}

int FirstAddr_NL(const IfEntry &E, int IpVersion, void *Out)
{
    if (IpVersion == 0) {
        for (uint32_t i = 0; i < E.V4.IpCnt; i++)
            if (E.V4.Ip[i] != 0) {
                memcpy(Out, &E.V4.Ip[i], 4);
                return 0;
            }
        return -ENOENT;
    }
    static const QN_IN6_ADDR kZero = {};
    for (uint32_t i = 0; i < E.V6.IpCnt; i++)
        if (memcmp(&E.V6.Ip[i], &kZero, 16) != 0) {
            memcpy(Out, &E.V6.Ip[i], 16);
            return 0;
        }
    return -ENOENT;
}

bool HoldsAddr_NL(const IfEntry &E, const QN_IP_TYPE_ADDR *Addr)
{
    if (Addr->AddrType == QN_IN_ADDR_TYPE_IPV4) {
        for (uint32_t i = 0; i < E.V4.IpCnt; i++)
            if (E.V4.Ip[i] == Addr->Addr.Ip)
                return true;
    } else if (Addr->AddrType == QN_IN_ADDR_TYPE_IPV6) {
        for (uint32_t i = 0; i < E.V6.IpCnt; i++)
            if (memcmp(&E.V6.Ip[i], &Addr->Addr.In6, 16) == 0)
                return true;
    }
    return false;
}

void SaveToConf(const IfEntry &E, QN_CONF_IF *Out)
{
    memset(Out, 0, sizeof(*Out));
    Out->CommConf.TypeProto = E.TypeProto;
    memcpy(Out->CommConf.IfName, E.IfName, QN_CONF_IF_NAME_LEN);
    Out->CommConf.IfName[QN_CONF_IF_NAME_LEN - 1] = '\0';
    Out->CommConf.IpMulti.IpCnt = E.V4.IpCnt;
    for (uint32_t i = 0; i < E.V4.IpCnt; i++) {
        Out->CommConf.IpMulti.Ip[i] = ntohl(E.V4.Ip[i]);
        Out->CommConf.IpMulti.Mask[i] = E.V4.Mask[i];
    }
    Out->CommConf.Ip6Multi.IpCnt = E.V6.IpCnt;
    memcpy(Out->CommConf.Ip6Multi.Ip, E.V6.Ip, sizeof(QN_IN6_ADDR) * E.V6.IpCnt);
    memcpy(Out->CommConf.Ip6Multi.Mask, E.V6.Mask, E.V6.IpCnt);
    Out->State = State(E) == QN_CONF_IF_STATE_DOWN ? 1 : 0;
    Out->WanId = E.WanId;
    Out->LanId = E.LanId;
}

} // namespace

int QN_IfTblInit(void)
{
    void *mem = QN_NetIoVmemZeroAlloc(sizeof(IfEntry) * QN_NETIO_TBL_SIZE);
    if (mem == nullptr) {
        NETIO_ERR("Failed to allocate interface table of %d entries\n", QN_NETIO_TBL_SIZE);
        return -ENOMEM;
    }
    QN_SpinlockInit(&gs_IfTblLock);
    IfEntry *tbl = static_cast<IfEntry *>(mem);
    for (uint16_t i = 0; i < QN_NETIO_TBL_SIZE; i++)
        tbl[i].IfId = i;
    gs_IfTbl.store(tbl, std::memory_order_release);
    return 0;
}

void QN_IfTblRelease(void)
{
    IfEntry *tbl = gs_IfTbl.exchange(nullptr, std::memory_order_acq_rel);
    if (tbl == nullptr)
        return;
    // Every caller that took the lock has finished with the table once the lock is free.
    QN_SpinLock(&gs_IfTblLock);
    QN_SpinUnlock(&gs_IfTblLock);
    QN_NetIoVmemFree(tbl);
}

int QN_IfConf(const QN_CONF_IF *Conf)
{
    if (Conf == nullptr)
        return -EINVAL;
    uint8_t wanId = 0;
    bool full = false;
    int id;
    {
        TblGuard g;
        if (g.Tbl == nullptr)
            return -EINVAL;
        id = FindByName_NL(g.Tbl, Conf->CommConf.IfName);
        if (id < 0) {
            for (int i = 1; i < QN_NETIO_TBL_SIZE; i++)
                if (!InUse(g.Tbl[i])) {
                    id = i;
                    break;
                }
            if (id < 0) {
                full = true;
            } else {
                IfEntry &n = g.Tbl[id];
                memset(&n, 0, sizeof(n));
                n.IfId = static_cast<uint16_t>(id);
                n.Flags = kFlagInUse;
                memcpy(n.IfName, Conf->CommConf.IfName, QN_CONF_IF_NAME_LEN);
                n.IfName[QN_CONF_IF_NAME_LEN - 1] = '\0';
                n.Ipv4Mtu = 1500;
            }
        }
        if (!full) {
            IfEntry &e = g.Tbl[id];
            uint8_t type = QN_ConfIfGetType(Conf);
            uint8_t proto = QN_ConfIfGetProto(Conf);
            if (type == 0)
                type = 1;
            if (proto == 0)
                proto = QN_CONF_IF_PROTO_DHCP;
            e.TypeProto = static_cast<uint8_t>(type | (proto << 4));
            uint16_t n4 = Conf->CommConf.IpMulti.IpCnt < QN_CONF_IP_MULTI_MAX ? Conf->CommConf.IpMulti.IpCnt
                                                                              : QN_CONF_IP_MULTI_MAX;
            e.V4.IpCnt = n4;
            for (uint32_t i = 0; i < n4; i++) {
                e.V4.Ip[i] = htonl(Conf->CommConf.IpMulti.Ip[i]);
                e.V4.Mask[i] = Conf->CommConf.IpMulti.Mask[i];
            }
            uint16_t n6 = Conf->CommConf.Ip6Multi.IpCnt < QN_CONF_IP_MULTI_MAX ? Conf->CommConf.Ip6Multi.IpCnt
                                                                               : QN_CONF_IP_MULTI_MAX;
            e.V6.IpCnt = n6;
            memcpy(e.V6.Ip, Conf->CommConf.Ip6Multi.Ip, sizeof(QN_IN6_ADDR) * n6);
            memcpy(e.V6.Mask, Conf->CommConf.Ip6Multi.Mask, n6);
            if (Conf->Mtu != 0 && Conf->Mtu != e.Ipv4Mtu)
                e.Ipv4Mtu = Conf->Mtu;
            e.TunFd = Conf->TunFd;
            SetState(e, Conf->State == QN_CONF_IF_STATE_DOWN ? QN_CONF_IF_STATE_DOWN : QN_CONF_IF_STATE_UP);
            wanId = e.WanId;
        }
    }
    if (full) {
        NETIO_ERR("alloc IfId failed\n");
        return -ENOENT;
    }
    QN_LinuxLocalIpUpdateDpDnatRule(wanId);
    QN_NetIoTblChanged(QN_NETIO_TBL_IF, QN_NETIO_TBL_OP_ADD, static_cast<uint32_t>(id));
    return 0;
}

int QN_IfIpConf(const QN_CONF_IF_IP *Rec)
{
    if (Rec == nullptr)
        return -EINVAL;
    // The IPv4 prefix lengths sit right behind the IPv4 view of the shared address area.
    const uint8_t *mask4 = reinterpret_cast<const uint8_t *>(Rec) + QN_CONF_IF_IP_MASK4_OFFSET;
    uint8_t wanId = 0;
    {
        TblGuard g;
        if (g.Tbl == nullptr)
            return -EINVAL;
        char name[QN_CONF_IF_NAME_LEN + 1] = {};
        memcpy(name, Rec->IfName, QN_CONF_IF_NAME_LEN);
        int id = FindByName_NL(g.Tbl, name);
        if (id < 0)
            return -ENOENT;
        IfEntry &e = g.Tbl[id];
        uint16_t n = Rec->IpCnt < QN_CONF_IP_MULTI_MAX ? Rec->IpCnt : QN_CONF_IP_MULTI_MAX;
        e.V4.IpCnt = n;
        e.V6.IpCnt = n;
        for (uint32_t i = 0; i < n; i++) {
            e.V4.Ip[i] = htonl(Rec->Ip[i]);
            e.V4.Mask[i] = mask4[i];
            e.V6.Ip[i] = Rec->Ip6[i];
            e.V6.Mask[i] = Rec->Mask[i];
        }
        wanId = e.WanId;
    }
    QN_LinuxLocalIpUpdateDpDnatRule(wanId);
    return 0;
}

int QN_IfDel(const QN_CONF_IF *Conf)
{
    if (Conf == nullptr)
        return -EINVAL;
    int id;
    {
        TblGuard g;
        if (g.Tbl == nullptr)
            return -EINVAL;
        id = FindByName_NL(g.Tbl, Conf->CommConf.IfName);
        if (id < 0)
            return -ENOENT;
        memset(&g.Tbl[id], 0, sizeof(IfEntry));
        g.Tbl[id].IfId = static_cast<uint16_t>(id);
    }
    // Outside the table's lock: a listener may read the table.
    QN_NetIoTblChanged(QN_NETIO_TBL_IF, QN_NETIO_TBL_OP_DEL, static_cast<uint32_t>(id));
    return 0;
}

namespace {

// Runs Fn on an in-use entry under the lock: -22 (logged) for a bad id, -2 when not in use.
template <typename F>
int WithEntry(uint32_t IfId, F Fn)
{
    if (BadId(IfId)) {
        NETIO_ERR("Invalid IfId(%u).\n", IfId);
        return -EINVAL;
    }
    TblGuard g;
    if (g.Tbl == nullptr || !InUse(g.Tbl[IfId]))
        return -ENOENT;
    return Fn(g.Tbl[IfId]);
}

} // namespace

int QN_IfSetLan(uint16_t IfId, uint16_t LanId, uint8_t L2Flag)
{
    (void)L2Flag;
    return WithEntry(IfId, [&](IfEntry &E) {
        E.LanId = LanId;
        return 0;
    });
}

int QN_IfUnsetLan(uint16_t IfId)
{
    return WithEntry(IfId, [](IfEntry &E) {
        E.LanId = 0;
        return 0;
    });
}

int QN_IfSetWan(uint16_t IfId, uint8_t WanId)
{
    int ret = WithEntry(IfId, [&](IfEntry &E) {
        E.WanId = WanId;
        return 0;
    });
    if (ret == 0)
        QN_LinuxLocalIpUpdateDpDnatRule(WanId);
    return ret;
}

int QN_IfUnsetWan(uint16_t IfId)
{
    return WithEntry(IfId, [](IfEntry &E) {
        E.WanId = 0;
        return 0;
    });
}

int QN_IfSetLocalIpByIfId(uint16_t IfId, int IpVersion, const void *Ip, uint8_t PrefixLen)
{
    if (IpVersion != 0 && IpVersion != 1) {
        NETIO_ERR("Error IpType(%d)\n", IpVersion);
        return -EINVAL;
    }
    if (BadId(IfId) || Ip == nullptr) {
        NETIO_ERR("Invalid IfId(%u) or Ip(%p).\n", IfId, Ip);
        return -EINVAL;
    }
    TblGuard g;
    if (g.Tbl == nullptr || !InUse(g.Tbl[IfId]))
        return -ENOENT;
    IfEntry &e = g.Tbl[IfId];
    if (IpVersion == 0) {
        if (e.V4.Ip[0] == 0 && e.V4.IpCnt < QN_CONF_IP_MULTI_MAX)
            e.V4.IpCnt++;
        memcpy(&e.V4.Ip[0], Ip, 4);
        e.V4.Mask[0] = PrefixLen;
    } else {
        static const QN_IN6_ADDR kZero = {};
        if (memcmp(&e.V6.Ip[0], &kZero, 16) == 0 && e.V6.IpCnt < QN_CONF_IP_MULTI_MAX)
            e.V6.IpCnt++;
        memcpy(&e.V6.Ip[0], Ip, 16);
        e.V6.Mask[0] = PrefixLen;
    }
    return 0;
}

int QN_IfSetLocalMaskByIfId(uint16_t IfId, int IpVersion, uint8_t PrefixLen)
{
    if (IfId >= QN_NETIO_TBL_SIZE)
        return -EINVAL;
    return WithEntry(IfId, [&](IfEntry &E) {
        if (IpVersion == 0)
            E.V4.Mask[0] = PrefixLen;
        else
            E.V6.Mask[0] = PrefixLen;
        return 0;
    });
}

int QN_NetIoSetIfMtu(uint32_t IfId, uint16_t Mtu, int IpVersion)
{
    return WithEntry(IfId, [&](IfEntry &E) {
        uint16_t &field = IpVersion == 1 ? E.Ipv6Mtu : E.Ipv4Mtu;
        if (Mtu != 0 && Mtu != field)
            field = Mtu;
        return 0;
    });
}

int QN_NetIoSetMobileIfMtu(uint16_t Mtu, int IpVersion)
{
    int id = QN_IfGetIfIdByName("mobile");
    if (id < 0) {
        NETIO_ERR("interface %s' not exits\n", "mobile");
        return id;
    }
    return QN_NetIoSetIfMtu(static_cast<uint32_t>(id), Mtu, IpVersion);
}

int QN_IfGetIfIdByName(const char *Name)
{
    if (Name == nullptr)
        return -EINVAL;
    TblGuard g;
    if (g.Tbl == nullptr)
        return -ENOENT;
    return FindByName_NL(g.Tbl, Name);
}

int QN_IfGetIfIdFromOffset(uint16_t From)
{
    TblGuard g;
    if (g.Tbl == nullptr)
        return -ENOENT;
    for (uint32_t i = From == 0 ? 1 : From; i < QN_NETIO_TBL_SIZE; i++)
        if (InUse(g.Tbl[i]))
            return static_cast<int>(i);
    return -ENOENT;
}

int QN_IfGetName(uint16_t IfId, char *Buf, size_t Size)
{
    if (Buf == nullptr || Size == 0)
        return -EINVAL;
    return WithEntry(IfId, [&](IfEntry &E) {
        size_t n = strnlen(E.IfName, QN_CONF_IF_NAME_LEN);
        if (n >= Size)
            n = Size - 1;
        memcpy(Buf, E.IfName, n);
        Buf[n] = '\0';
        return 0;
    });
}

int QN_IfGetTypeByIfId(uint16_t IfId)
{
    int ret = WithEntry(IfId, [](IfEntry &E) { return E.TypeProto & 0x0F; });
    return ret < 0 ? 0 : ret;
}

int QN_IfGetPhyIfState(uint16_t IfId)
{
    int ret = WithEntry(IfId, [](IfEntry &E) { return static_cast<int>(State(E)); });
    return ret < 0 ? QN_CONF_IF_STATE_DOWN : ret;
}

int QN_IfGetAttrByIfId(uint16_t IfId, QN_IF_ATTR *Attr)
{
    if (BadId(IfId) || Attr == nullptr) {
        NETIO_ERR("Invalid IfId(%u) or IfAttr(%p).\n", IfId, static_cast<void *>(Attr));
        return -EINVAL;
    }
    TblGuard g;
    if (g.Tbl == nullptr || !InUse(g.Tbl[IfId]))
        return -ENOENT;
    const IfEntry &e = g.Tbl[IfId];
    Attr->Ipv6Support = (e.Flags & kFlagIpv6Support) != 0 ? 1 : 0;
    Attr->WanId = e.WanId;
    Attr->LanId = e.LanId;
    Attr->IfId = e.IfId;
    return 0;
}

int QN_IfGetLocalIpByIfId(uint16_t IfId, int IpVersion, void *Out)
{
    if (IfId >= QN_NETIO_TBL_SIZE || Out == nullptr) {
        NETIO_ERR("Invalid IfId(%u) or Ip(%p).\n", IfId, Out);
        return -EINVAL;
    }
    if (IfId == 0) {
        NETIO_ERR("Invalid IfId(%u), or OutIp(%p).\n", IfId, Out);
        return -EINVAL;
    }
    TblGuard g;
    if (g.Tbl == nullptr || !InUse(g.Tbl[IfId]))
        return -ENOENT;
    return FirstAddr_NL(g.Tbl[IfId], IpVersion, Out);
}

int QN_IfGetSnatIpByIfId(uint16_t IfId, int IpVersion, void *Out)
{
    if (IfId >= QN_NETIO_TBL_SIZE)
        return -EINVAL;
    if (IfId == 0 || Out == nullptr) {
        NETIO_ERR("Invalid IfId(%u), or OutIp(%p).\n", IfId, Out);
        return -EINVAL;
    }
    TblGuard g;
    if (g.Tbl == nullptr || !InUse(g.Tbl[IfId]))
        return -ENOENT;
    return FirstAddr_NL(g.Tbl[IfId], IpVersion, Out);
}

uint32_t QN_Ipv4Broadcast(uint32_t Addr, uint8_t PrefixLen)
{
    uint32_t mask = 0xFFFFFFFFU;
    if (PrefixLen >= 1 && PrefixLen <= 32)
        mask = PrefixLen == 32 ? 0xFFFFFFFFU : ~(0xFFFFFFFFU >> PrefixLen);
    return Addr | htonl(~mask);
}

int QN_IfGetLocalBroadcastIpByIfId(uint16_t IfId, uint32_t *Out)
{
    if (IfId >= QN_NETIO_TBL_SIZE || Out == nullptr || IfId == 0) {
        NETIO_ERR("Invalid IfId(%u) or BroadcaseIp(%p).\n", IfId, static_cast<void *>(Out));
        return -EINVAL;
    }
    TblGuard g;
    if (g.Tbl == nullptr || !InUse(g.Tbl[IfId]))
        return -ENOENT;
    const IfEntry &e = g.Tbl[IfId];
    *Out = e.V4.Mask[0] == 32 ? 0 : QN_Ipv4Broadcast(e.V4.Ip[0], e.V4.Mask[0]);
    return 0;
}

// The id is looked up as an interface id; with the default configuration the interface, the
// LAN and the WAN all have id 1.
int QN_NetIoGetIfMtu(uint32_t VpnId, uint32_t Id, uint8_t OutType, uint16_t *Mtu, int IpVersion)
{
    (void)VpnId;
    (void)OutType;
    if (BadId(Id) || Mtu == nullptr) {
        NETIO_ERR("Invalid IfId(%u) or Mtu(%p).\n", Id, static_cast<void *>(Mtu));
        return -EINVAL;
    }
    TblGuard g;
    if (g.Tbl == nullptr || !InUse(g.Tbl[Id]))
        return -ENOENT;
    const IfEntry &e = g.Tbl[Id];
    *Mtu = IpVersion == 1 && e.Ipv6Mtu != 0 ? e.Ipv6Mtu : e.Ipv4Mtu;
    return 0;
}

uint16_t QN_IfGetLanSmallMtu(int IpVersion)
{
    uint16_t mtu = 1500;
    if (IpVersion != 0 && IpVersion != 1)
        return mtu;
    TblGuard g;
    if (g.Tbl == nullptr)
        return mtu;
    for (int i = 1; i < QN_NETIO_TBL_SIZE; i++) {
        const IfEntry &e = g.Tbl[i];
        if (!InUse(e) || State(e) != QN_CONF_IF_STATE_UP || e.LanId == 0 || e.LanId >= QN_NETIO_TBL_SIZE)
            continue;
        uint16_t m = IpVersion == 0 ? e.Ipv4Mtu : e.Ipv6Mtu;
        if (m < mtu)
            mtu = m;
    }
    return mtu;
}

int QN_NetIoGetSnatInfo(uint32_t VpnId, uint32_t Id, uint8_t Type, uint32_t Selector, QN_INET_ADDR *Addr)
{
    if (Addr == nullptr) {
        NETIO_ERR("Ip is NULL.\n");
        return -EINVAL;
    }
    int ipVersion = static_cast<int>(Selector);
    switch (Type) {
    case 1:
        return QN_LanGetSnat(static_cast<uint16_t>(Id), ipVersion, Addr);
    case 2:
    case 5:
        return QN_WanGetSnat(VpnId, static_cast<uint8_t>(Id), ipVersion, Addr);
    default:
        return -EOPNOTSUPP;
    }
}

int QN_IfIsLocalIp(const QN_IP_TYPE_ADDR *Addr)
{
    if (Addr == nullptr)
        return 0;
    TblGuard g;
    if (g.Tbl == nullptr)
        return 0;
    for (int i = 1; i < QN_NETIO_TBL_SIZE; i++)
        if (InUse(g.Tbl[i]) && HoldsAddr_NL(g.Tbl[i], Addr))
            return 1;
    return 0;
}

int QN_IfGetAttrbyVpnIdAndAddr(const QN_IP_TYPE_ADDR *Addr, uint32_t VpnId, QN_IF_ATTR *Attr)
{
    (void)VpnId;
    if (Addr == nullptr || Attr == nullptr) {
        NETIO_ERR("Ip(%p) or IfAttr(%p) is NULL.\n", static_cast<const void *>(Addr), static_cast<void *>(Attr));
        return -EINVAL;
    }
    TblGuard g;
    if (g.Tbl == nullptr)
        return -ENOENT;
    int found = -ENOENT;
    for (int i = 1; i < QN_NETIO_TBL_SIZE; i++)
        if (InUse(g.Tbl[i]) && HoldsAddr_NL(g.Tbl[i], Addr)) {
            Attr->WanId = g.Tbl[i].WanId;
            Attr->LanId = g.Tbl[i].LanId;
            found = 0;
        }
    return found;
}

int QN_IfGetAttrByTunFd(int Fd, QN_IF_ATTR *Attr)
{
    if (Fd < 0 || Attr == nullptr) {
        NETIO_ERR("TunFd(%d) or IfAttr(%p) is NULL.\n", Fd, static_cast<void *>(Attr));
        return -EINVAL;
    }
    TblGuard g;
    if (g.Tbl == nullptr)
        return -ENOENT;
    for (int i = 1; i < QN_NETIO_TBL_SIZE; i++)
        if (InUse(g.Tbl[i]) && g.Tbl[i].TunFd == Fd) {
            Attr->WanId = g.Tbl[i].WanId;
            Attr->LanId = g.Tbl[i].LanId;
            return 0;
        }
    return -ENOENT;
}

int QN_IfGetTunFd(uint32_t VpnId, uint16_t Id, uint8_t OutType)
{
    int ifId;
    if (OutType == 2)
        ifId = QN_WanGetPhyIfId(static_cast<uint8_t>(Id), VpnId);
    else if (OutType == 1)
        ifId = QN_LanGetPhyIfId(Id);
    else if (OutType == 14)
        ifId = Id;
    else
        return -1;
    if (ifId <= 0 || ifId >= QN_NETIO_TBL_SIZE)
        return -1;
    TblGuard g;
    if (g.Tbl == nullptr || !InUse(g.Tbl[ifId]))
        return -1;
    return g.Tbl[ifId].TunFd;
}

int QN_IfGetIfConfByName(const char *Name, QN_CONF_IF *Out)
{
    if (Name == nullptr || Out == nullptr)
        return -EINVAL;
    TblGuard g;
    if (g.Tbl == nullptr)
        return -ENOENT;
    int id = FindByName_NL(g.Tbl, Name);
    if (id < 0)
        return -ENOENT;
    SaveToConf(g.Tbl[id], Out);
    return 0;
}

int QN_IfGetIfConfAll(QN_FLEXIBLE_MSG *Reply)
{
    if (Reply == nullptr)
        return -EINVAL;
    QN_CONF_IF *rec = static_cast<QN_CONF_IF *>(QN_NetIoMemZeroAlloc(sizeof(QN_CONF_IF)));
    if (rec == nullptr) {
        NETIO_ERR("Alloc memory for ifconf failed.\n");
        return -ENOMEM;
    }
    int ret = 0;
    for (int id = 1; id < QN_NETIO_TBL_SIZE; id++) {
        {
            TblGuard g;
            if (g.Tbl == nullptr)
                break;
            if (!InUse(g.Tbl[id]))
                continue;
            SaveToConf(g.Tbl[id], rec);
        }
        ret = QN_ImcSafeSetReplyPayload(Reply, rec, sizeof(*rec));
        if (ret < 0) {
            NETIO_ERR("QN_ImcSafeSetReplyPayload failed(ret: %d)\n", ret);
            break;
        }
    }
    QN_NetIoMemFree(rec);
    return ret < 0 ? ret : 0;
}

// The table keeps no VPN id: every interface counts as VPN 0.
int32_t QN_IfVpnIdGet(uint8_t Type, uint32_t Id)
{
    (void)Type;
    (void)Id;
    return 0;
}
int32_t QN_IfVpnIdGetByIfId(uint16_t IfId)
{
    (void)IfId;
    return 0;
}
bool QN_IfVpnIdCheck(uint32_t VpnId, uint8_t Type, uint32_t Id)
{
    (void)VpnId;
    (void)Type;
    (void)Id;
    return true;
}
int QN_IfPhyVpnIdCheck(uint32_t IfId, uint32_t VpnId)
{
    (void)IfId;
    (void)VpnId;
    return 1;
}
int QN_IfIsIpv6Valid(uint32_t VpnId, uint32_t Id, uint8_t OutType)
{
    (void)VpnId;
    (void)Id;
    (void)OutType;
    return 1;
}
int QN_IfGetIfConfAllByVpnId(uint32_t VpnId, QN_FLEXIBLE_MSG *Reply)
{
    (void)VpnId;
    (void)Reply;
    return 0;
}
int QN_IfGetPermanentMac(const char *Name, uint8_t *Mac, uint32_t Len)
{
    (void)Name;
    (void)Mac;
    (void)Len;
    return 0;
}

namespace {

int IfCmd(const char *Text, uint32_t Len, bool Add)
{
    if (Text == nullptr)
        return -EINVAL;
    QN_CONF_IF *conf = static_cast<QN_CONF_IF *>(QN_NetIoMemZeroAlloc(sizeof(QN_CONF_IF)));
    if (conf == nullptr) {
        NETIO_ERR("Alloc memory for ifconf failed.\n");
        return -ENOMEM;
    }
    int ret = QN_NetIoIfTblCmdToConf(Text, Len, conf);
    if (ret != 0) {
        NETIO_ERR("QN_NetIoIfTblCmdToConf failed(ret: %d)\n", ret);
    } else {
        ret = Add ? QN_IfConf(conf) : QN_IfDel(conf);
        if (ret != 0 && Add)
            NETIO_ERR("QN_IfConf failed(ret: %d)\n", ret);
        else if (ret != 0)
            NETIO_ERR("QN_IfDel failed(ret: %d)\n", ret);
    }
    QN_NetIoMemFree(conf);
    return ret;
}

} // namespace

int QN_IfTblAddCmd(const char *Text, uint32_t Len)
{
    return IfCmd(Text, Len, true);
}

int QN_IfTblDelCmd(const char *Text, uint32_t Len)
{
    return IfCmd(Text, Len, false);
}

int QN_IfTblGetEntryCmd(uint16_t IfId, QN_NETIO_PRINT_FUNC Print, void *Ctx)
{
    if (Print == nullptr)
        return -EINVAL;
    IfEntry *e = static_cast<IfEntry *>(QN_NetIoMemAlloc(sizeof(IfEntry)));
    if (e == nullptr)
        return -ENOMEM;
    int ret = 0;
    if (BadId(IfId)) {
        NETIO_ERR("Invalid IfId(%u).\n", IfId);
        ret = -EINVAL;
    } else {
        TblGuard g;
        if (g.Tbl == nullptr || !InUse(g.Tbl[IfId]))
            ret = -ENOENT;
        else
            memcpy(e, &g.Tbl[IfId], sizeof(IfEntry));
    }
    constexpr size_t kBuf = 32768;
    char *buf = ret == 0 ? static_cast<char *>(QN_NetIoMemZeroAlloc(kBuf)) : nullptr;
    if (ret == 0 && buf == nullptr)
        ret = -ENOMEM;
    if (ret == 0) {
        uint8_t type = e->TypeProto & 0x0F, proto = e->TypeProto >> 4;
        Print(Ctx, "Interface {%u}\n", IfId);
        Print(Ctx, "**Config**\n");
        Print(Ctx, "{%u} Name: %s\n", IfId, e->IfName);
        Print(Ctx, "{%u} Type: %u(%s)\n", IfId, type, QN_IfGetTypeStr(type));
        Print(Ctx, "{%u} Proto: %u(%s)\n", IfId, proto, QN_IfGetProtoStr(proto));
        QN_CONF_IPMULTI *m4 = static_cast<QN_CONF_IPMULTI *>(QN_NetIoMemZeroAlloc(sizeof(QN_CONF_IPMULTI)));
        QN_CONF_IP6MULTI *m6 = static_cast<QN_CONF_IP6MULTI *>(QN_NetIoMemZeroAlloc(sizeof(QN_CONF_IP6MULTI)));
        if (m4 != nullptr && m6 != nullptr) {
            // The text form reads the stored (network-order) words as they lie in memory.
            m4->IpCnt = e->V4.IpCnt;
            memcpy(m4->Ip, e->V4.Ip, sizeof(e->V4.Ip));
            memcpy(m4->Mask, e->V4.Mask, sizeof(e->V4.Mask));
            m6->IpCnt = e->V6.IpCnt;
            memcpy(m6->Ip, e->V6.Ip, sizeof(e->V6.Ip));
            memcpy(m6->Mask, e->V6.Mask, sizeof(e->V6.Mask));
            QN_NetIoGetIpStr(buf, 10240, m4);
            Print(Ctx, "{%u} Ip: %s\n", IfId, buf);
            QN_NetIoGetIp6Str(buf, kBuf, m6);
            Print(Ctx, "{%u} Ipv6: %s\n", IfId, buf);
        } else {
            ret = -ENOMEM;
        }
        QN_NetIoMemFree(m4);
        QN_NetIoMemFree(m6);
        uint32_t bc = e->V4.Mask[0] <= 31 ? QN_Ipv4Broadcast(e->V4.Ip[0], e->V4.Mask[0]) : 0;
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&bc);
        Print(Ctx, "{%u} BroadcastIp: %u.%u.%u.%u\n", IfId, b[0], b[1], b[2], b[3]);
        Print(Ctx, "{%u} Ipv6 Support: %s\n", IfId, (e->Flags & kFlagIpv6Support) != 0 ? "Enabled" : "Disabled");
        Print(Ctx, "{%u} State: %s\n", IfId, State(*e) == QN_CONF_IF_STATE_UP ? "UP" : "DOWN");
        if (type == 15)
            Print(Ctx, "{%u} TunFd: %d\n", IfId, e->TunFd);
        Print(Ctx, "{%u} WanId: %u\n", IfId, e->WanId);
        Print(Ctx, "{%u} LanId: %u\n", IfId, e->LanId);
        Print(Ctx, "{%u} Ipv4Mtu: %u\n", IfId, e->Ipv4Mtu);
        Print(Ctx, "{%u} Ipv6Mtu: %u\n", IfId, e->Ipv6Mtu);
        Print(Ctx, "\n");
    }
    QN_NetIoMemFree(buf);
    QN_NetIoMemFree(e);
    return ret;
}
