/*
 * Plays the engine's part for packets handed to EngineDoubleIn, which picks Frame or Unframe by
 * the direction flag. An unencrypted tunnel goes straight on to QN_ConnTxCont or QN_ConnRxCont. An
 * ESP tunnel first submits the packet to the crypto hooks, and EncapDone or DecapDone resumes the
 * same road with the tunnel id carried in the callback context. EngineDoubleCreate and
 * EngineDoubleDelete switch the tunnel states and keep s_Held in step with the hook registrations.
 */
#include "tests/qnconn/engine_double.h"

#include <string.h>

#include <atomic>

#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_esp.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_ltt.h"
#include "qnconn/netio/pkt_hdr.h"
#include "qnconn/qos/qn_engine.h"
#include "tessel/linux-uspace/qn_rcu.h"

namespace qntest {
namespace {

void EncapDone(QN_OPAQUE_PACKET *Pkt, void *Ctx);
void DecapDone(QN_OPAQUE_PACKET *Pkt, void *Ctx);

// Whether the set holds a registration of the crypto hooks: its tunnels are not idle. A set
// deleted or created again must not give back or take a registration twice.
// Registrations the double holds: a set freed with its connection, never deleted here, still holds
// one, which EngineDoubleReleaseHeld gives back.
std::atomic<int> s_Held{0};

// One tunnel that is not idle is enough. Entry holds the TCP tunnels first and the UDP ones behind
// them, so the two counts together bound the scan; a set without tunnels is never up.
bool SetIsUp(const QN_ENG_LTT_CFG *Set)
{
    const uint32_t n = static_cast<uint32_t>(Set->TcpTunNum) + Set->UdpTunNum;
    for (uint32_t i = 0; i < n; i++)
        if ((__atomic_load_n(&Set->Entry[i].Flags, __ATOMIC_ACQUIRE) & QN_ENG_LTT_STATE_MASK) != QN_ENG_LTT_STATE_IDLE)
            return true;
    return false;
}

bool HasIpLayer(const QN_OPAQUE_PACKET *Pkt)
{
    // Without an IP layer, L3Offset sits at the very end of the frame. An ordinary one has
    // L2Offset 50, L2Len 54 and L3Offset 64: 64 is not 104, so there is an IP header.
    return Pkt->EnvPacket.L3Offset != static_cast<uint16_t>(Pkt->EnvPacket.L2Offset + Pkt->L2Len);
}

// The inner packet starts at the data start: its IP header's offsets.
void InnerAtData(QN_OPAQUE_PACKET *Pkt)
{
    QN_ENV_PACKET *e = &Pkt->EnvPacket;
    const uint16_t off = static_cast<uint16_t>(e->Data - e->Buf);
    // Both layers start at the same place because the inner packet has no Ethernet header; L2Len
    // is then the whole data length, which keeps HasIpLayer true for a packet that is not empty.
    e->L2Offset = e->L3Offset = off;
    Pkt->L2Len = e->DataLen;
    if (e->DataLen >= 20 && (e->Data[0] >> 4) == 4) {
        // The low half of the first byte counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes of
        // header.
        e->L4Offset = static_cast<uint16_t>(off + (e->Data[0] & 0x0F) * 4U);
        Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_IPV6);
    } else if (e->DataLen >= 40 && (e->Data[0] >> 4) == 6) {
        e->L4Offset = static_cast<uint16_t>(off + 40);
        Pkt->PacketFlags |= QN_PKT_FLAG_IPV6;
    }
}

bool TunnelIsEncrypted(uint32_t Tid)
{
    QN_RcuReadGuard rg;
    // The connection id is the net id in the top byte and the tunnel id without its low byte: net
    // id 1 and Tid 0x1243 give 0x01000012.
    QN_CONN *c = QN_ConnLookupById_RCU((static_cast<uint32_t>(QN_ConnNetIdGet()) << 24) | (Tid >> 8));
    return c != nullptr && QN_ConnCryptoIsEsp(c->Crypto);
}

void *CtxOf(uint32_t Tid)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(Tid));
}

uint32_t TidOf(void *Ctx)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Ctx));
}

// The (inner, perhaps encrypted) packet at the data start goes into its tunnel's segment.
int FrameAndSend(QN_OPAQUE_PACKET *Pkt, uint32_t Tid)
{
    QN_ENV_PACKET *e = &Pkt->EnvPacket;
    const uint32_t connId = (static_cast<uint32_t>(QN_ConnNetIdGet()) << 24) | (Tid >> 8);
    uint32_t local = 0, peer = 0;
    uint16_t sport = 0, dport = 0;
    {
        // The set is reached through the connection, so addresses and ports are copied out while
        // the guard holds and only the copies are used after it.
        QN_RcuReadGuard rg;
        QN_CONN *c = QN_ConnLookupById_RCU(connId);
        QN_ENG_LTT_CFG *s = c != nullptr ? c->LttSet : nullptr;
        const bool udp = (Tid & 0x40U) != 0;
        const uint32_t idx = Tid & 0x1FU;
        if (s == nullptr || (udp ? idx >= s->UdpTunNum : idx >= s->TcpTunNum)) {
            QN_OpaquePacketDestory(Pkt);
            return -22;
        }
        // Low byte 0x43 means UDP (bit 0x40), index 3; with 4 TCP tunnels that is Entry[7].
        const QN_LTT_TUN_INFO &en = s->Entry[udp ? s->TcpTunNum + idx : idx];
        local = s->LocalIp4;
        peer = s->PeerIp4;
        sport = en.SrcPort;
        dport = en.DstPort;
    }
    // Room for the 20-byte TCP and 20-byte IPv4 headers with 20 bytes to spare, secured before the
    // first push. The error paths here destroy the packet, so a caller must not touch it after a
    // failure either.
    if (QN_PlatformOpaquePacketHeadRoomCheckAndExpand(e, 60) != 0) {
        QN_OpaquePacketDestory(Pkt);
        return -12;
    }
    uint8_t *t = QN_PlatformOpaquePacketPush(e, 20);
    memset(t, 0, 20);
    t[0] = static_cast<uint8_t>(sport >> 8);
    t[1] = static_cast<uint8_t>(sport);
    t[2] = static_cast<uint8_t>(dport >> 8);
    t[3] = static_cast<uint8_t>(dport);
    // Header length of 5 words, 20 bytes without options; the next byte sets PSH and ACK.
    t[12] = 5 << 4;
    t[13] = 0x18;
    t[14] = t[15] = 0xFF;
    if (QN_EncapIpv4Hdr(Pkt, local, peer, 6, 0, 64, 0) == nullptr) {
        QN_OpaquePacketDestory(Pkt);
        return -12;
    }
    e->L4Offset = static_cast<uint16_t>(e->L3Offset + 20);
    return QN_ConnTxCont(Pkt, Tid);
}

void EncapDone(QN_OPAQUE_PACKET *Pkt, void *Ctx)
{
    if (Pkt != nullptr)
        (void)FrameAndSend(Pkt, TidOf(Ctx));
}

void DecapDone(QN_OPAQUE_PACKET *Pkt, void *Ctx)
{
    if (Pkt == nullptr)
        return;
    Pkt->Tid = TidOf(Ctx);
    InnerAtData(Pkt);
    (void)QN_ConnRxCont(Pkt, Pkt->Tid, 0);
}

int Frame(QN_OPAQUE_PACKET *Pkt)
{
    QN_ENV_PACKET *e = &Pkt->EnvPacket;
    const uint32_t tid = Pkt->Tid;
    // The tunnel carries the IP packet (or the layer-2 frame of a packet without one).
    const size_t dataOff = static_cast<size_t>(e->Data - e->Buf);
    if (HasIpLayer(Pkt) && e->L3Offset > dataOff)
        QN_PlatformOpaquePacketPull(e, static_cast<uint16_t>(e->L3Offset - dataOff));
    if (TunnelIsEncrypted(tid)) {
        // From here the packet belongs to the hooks. EncapDone finishes the framing, so the 0
        // returned says nothing about how the sending ended.
        ORV_BaseAsyncCryptEncap(nullptr, Pkt, CtxOf(tid));
        QN_CryptoPktListProcess();
        return 0;
    }
    return FrameAndSend(Pkt, tid);
}

int Unframe(QN_OPAQUE_PACKET *Pkt)
{
    QN_ENV_PACKET *e = &Pkt->EnvPacket;
    const uint32_t ip = e->DataLen > 0 && (e->Data[0] >> 4) == 6 ? 40U : (e->Data[0] & 0x0FU) * 4U;
    // The first test proves that the TCP length byte at ip + 12 lies inside the data before the
    // second one reads it.
    if (e->DataLen < ip + 20U || e->DataLen < ip + (e->Data[ip + 12] >> 4) * 4U) {
        QN_OpaquePacketDestory(Pkt);
        return -22;
    }
    const uint32_t tcp = (e->Data[ip + 12] >> 4) * 4U;
    QN_PlatformOpaquePacketPull(e, static_cast<uint16_t>(ip + tcp));
    InnerAtData(Pkt);
    if (TunnelIsEncrypted(Pkt->Tid)) {
        ORV_BaseAsyncCryptDecap(nullptr, Pkt, CtxOf(Pkt->Tid));
        QN_CryptoPktListProcess();
        return 0;
    }
    return QN_ConnRxCont(Pkt, Pkt->Tid, 0);
}

} // namespace

int EngineDoubleCreate(QN_ENG_LTT_CFG *Set, uint32_t ConnId)
{
    if (Set == nullptr)
        return -22;
    // Read before the loop below marks the tunnels created; afterwards a second create would look
    // like a first one and register again.
    const bool wasUp = SetIsUp(Set);
    const uint32_t n = static_cast<uint32_t>(Set->TcpTunNum) + Set->UdpTunNum;
    for (uint32_t i = 0; i < n; i++)
        __atomic_store_n(
            &Set->Entry[i].Flags,
            static_cast<uint8_t>((Set->Entry[i].Flags & ~QN_ENG_LTT_STATE_MASK) | QN_ENG_LTT_STATE_CREATED),
            __ATOMIC_RELEASE);
    // Each set stands for the engine instance that would carry it.
    if (!wasUp && n != 0) {
        ORV_BaseAsyncCryptInit(nullptr, EncapDone, DecapDone);
        s_Held.fetch_add(1);
    }
    QN_ConnLttEstablishedEvent(ConnId);
    return 0;
}

void EngineDoubleReleaseHeld()
{
    // The exchange takes the whole count at once, so a repeated call finds 0 and does nothing.
    for (int n = s_Held.exchange(0); n > 0; n--)
        ORV_BaseAsyncCryptUninit(nullptr);
}

void EngineDoubleDelete(QN_ENG_LTT_CFG *Set)
{
    if (Set == nullptr)
        return;
    // Asked before the states are cleared. The count is checked too, since EngineDoubleReleaseHeld
    // may already have given this registration back.
    if (SetIsUp(Set) && s_Held.load() > 0) {
        ORV_BaseAsyncCryptUninit(nullptr);
        s_Held.fetch_sub(1);
    }
    const uint32_t n = static_cast<uint32_t>(Set->TcpTunNum) + Set->UdpTunNum;
    for (uint32_t i = 0; i < n; i++)
        __atomic_store_n(&Set->Entry[i].Flags, static_cast<uint8_t>(Set->Entry[i].Flags & ~QN_ENG_LTT_STATE_MASK),
                         __ATOMIC_RELEASE);
}

int EngineDoubleIn(QN_OPAQUE_PACKET *Pkt, uint8_t EngineId)
{
    (void)EngineId;
    if (Pkt == nullptr)
        return -22;
    return (Pkt->PacketFlags & QN_PKT_FLAG_W2L) != 0 ? Unframe(Pkt) : Frame(Pkt);
}

} // namespace qntest
