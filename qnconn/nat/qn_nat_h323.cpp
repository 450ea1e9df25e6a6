// The H.323 gateway's shared core (see qn_nat_h323.h).
#include "qnconn/nat/qn_nat_h323.h"

#include <netinet/in.h>
#include <string.h>

#include <initializer_list>

#include "qnconn/base/dp_stats.h"
#include "qnconn/nat/qn_nat_ftp.h"
#include "qnconn/nat/qn_payload_nat.h"
#include "tessel/common/qn_log.h"

// Finds the transport addresses that decoded H.323 messages carry, rewrites them in place to the
// NAT side, and enters expected flows so that the connections they announce can be tied to the
// flow that announced them. RAS arrives one message per UDP datagram; Q.931 and H.245 arrive as
// TPKT units, which _QN_GetTpktData hands out one by one. The three payload handlers decode into
// the per-thread records, then pass control down to the per-message functions. Those compare each
// address with the flow keys before choosing a replacement. Ports learned on the way are kept in
// the NAT data of both flow directions, so repeated or later messages map to the same numbers.
#define QN_LOG_PREFIX_NAT_H323 "<%s:%s:nat_h323>%s[%s:%d] "
#define QN_LOG_H323(Level, Format, ...)                                                                                \
    QN_LOG_EX(QN_LOG_MOD_DATAPATH, Level, QN_LOG_TAG_DATAPATH, "", QN_LOG_PREFIX_NAT_H323, Format, ##__VA_ARGS__)

// Non-zero, the default, skips the comparison of an announced address with the flow's own address
// in the ACF, media, T.120 and h245Address paths. With 0 a mismatch is counted in
// DpMatchH323IpCheckFail and the address is left unrewritten, without the message being treated as
// an error.
uint32_t g_H323IpCheckBypass = 1;

// Hands out one set of decode records per thread, so handlers on different threads never share a
// record. A decode on the same thread overwrites what the previous message of that kind left
// there; nothing taken from a record by pointer may be kept past the handler that decoded it.
QN_H323_RECORDS *QN_H323Records(void)
{
    static thread_local QN_H323_RECORDS s_Records;
    return &s_Records;
}

namespace {

// Tells whether four address octets and two port octets fit at Position. Position is tested first
// because the unsigned subtraction would wrap for a larger one. With MsgLen 20, position 14 passes
// (20 - 14 = 6) and position 15 does not.
bool AddrInside(uint32_t MsgLen, uint32_t Position)
{
    return Position <= MsgLen && MsgLen - Position >= 6;
}

// Copies through memcpy because an address in a message may sit at an unaligned octet. The value
// stays in network order, the same order in which the flow keys are compared with it.
uint32_t Read32(const uint8_t *P)
{
    uint32_t v;
    memcpy(&v, P, 4);
    return v;
}

} // namespace

// Steps over the fixed 8-octet UDP header and measures the payload up to the packet's tail, not
// from the UDP length field. When the header itself runs past the tail, Len is 0 and the returned
// pointer must not be read.
uint8_t *_QN_GetUdpData(QN_OPAQUE_PACKET *Packet, int32_t *Len)
{
    QN_ENV_PACKET &e = Packet->EnvPacket;
    uint8_t *data = e.Buf + e.L4Offset + 8;
    *Len = data <= e.Tail ? static_cast<int32_t>(e.Tail - data) : 0;
    return data;
}

// Iterates over the TPKT units of one TCP segment. Start with Data null; pass Data, DataLen and
// DataOffset back unchanged to get the next unit. Returns 1 with the unit's contents, without the
// 4-octet header, or 0 when nothing more can be handed out. H323TpktLen in this direction's NAT
// data carries one fact between segments: the length announced by a header that came alone.
int _QN_GetTpktData(QN_OPAQUE_PACKET *Packet, uint32_t IpHdrLen, QN_FLOW *Flow, uint8_t **Data, int32_t *DataLen,
                    int32_t *DataOffset)
{
    (void)IpHdrLen; // the payload is located from the TCP header; its length from the tail
    QN_ENV_PACKET &e = Packet->EnvPacket;
    // Taken from Flow itself and not its reverse, so a lone header seen in one direction cannot be
    // matched with data of the other.
    QN_FLOW_NAT_DATA *nd = QN_FlowNatData(Flow);
    uint8_t *l4 = e.Buf + e.L4Offset;
    // The upper four bits of octet 12 count 32-bit words: 0x50 gives 5 * 4 = 20 octets, 0x80 gives
    // 32. If the fixed header does not fit before the tail, 20 is assumed, which puts the payload
    // past the tail and makes the total 0.
    int32_t tcpLen = e.Tail >= l4 + 20 ? (l4[12] >> 4) * 4 : 20;
    uint8_t *payload = l4 + tcpLen;
    int32_t total = payload < e.Tail ? static_cast<int32_t>(e.Tail - payload) : 0;
    // A segment without payload ends the search and also drops a remembered length, so a lone
    // header counts just for the segment handled next.
    if (total <= 0) {
        nd->H323TpktLen = 0;
        return 0;
    }
    int32_t at;
    if (*Data == nullptr) {
        // Without the version octets 03 00 this is either foreign data or the body of a header
        // that came alone in the previous segment; the remembered length decides which.
        if (total < 4 || payload[0] != 0x03 || payload[1] != 0x00) {
            if (nd->H323TpktLen == 0)
                return 0; // not TPKT
            QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "previous packet indicated separate TPKT Data of %hu bytes\n",
                        nd->H323TpktLen);
            // The body must be whole in this segment, because a message spread over several
            // segments is not reassembled here. Octets after the body are looked at on the next
            // call, which starts at offset 0 plus this length.
            if (total >= nd->H323TpktLen) {
                *Data = payload;
                *DataLen = nd->H323TpktLen;
                *DataOffset = 0;
                // Cleared once used, or the following segment would be taken for yet another
                // headerless body.
                nd->H323TpktLen = 0;
                return 1;
            }
            QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "fragmented TPKT\n");
            QN_StatsInc(QN_STATS_IDX_DpMatchH323TCPFragmented);
            nd->H323TpktLen = 0;
            return 0;
        }
        at = 0;
    } else {
        // The next header starts right behind the previous contents. For contents at offset 4 and
        // 26 octets long that is 30.
        at = *DataOffset + *DataLen;
        // At least one octet beyond the 4-octet header is demanded for a following unit. A bare
        // header at the end of a segment that already held a unit is therefore not remembered.
        if (at < 0 || at > total || total - at < 5 || payload[at] != 0x03 || payload[at + 1] != 0x00) {
            nd->H323TpktLen = 0;
            return 0;
        }
    }
    // The big-endian length counts its own 4-octet header: 00 1E is 30 in total, hence 26 octets
    // of contents. Values up to 3 cannot even cover the header and end the search.
    int32_t len = payload[at + 2] << 8 | payload[at + 3];
    if (len <= 3) {
        nd->H323TpktLen = 0;
        return 0;
    }
    // A length of exactly 4 is accepted and yields empty contents, so callers must cope with
    // DataLen 0.
    if (len <= total - at) {
        *Data = payload + at + 4;
        *DataLen = len - 4;
        *DataOffset = at + 4;
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "TPKT tpktLen: %d, tcpDataLen: %d\n", len, total);
        nd->H323TpktLen = 0;
        return 1;
    }
    // The header is all that is left, so some senders' habit of sending the body separately is
    // assumed. Here len is above 4, as 4 would have been complete already, so the remembered value
    // is never 0, which means "nothing pending".
    if (total - at == 4) {
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "separate TPKT header indicates there will be TPKT Data of %hu bytes\n",
                    static_cast<uint16_t>(len - 4));
        nd->H323TpktLen = static_cast<uint16_t>(len - 4);
        return 0;
    }
    // Part of the body is here and the rest is in a later segment; the unit is counted as
    // fragmented and passes unchanged.
    QN_StatsInc(QN_STATS_IDX_DpMatchH323TCPFragmented);
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "incomplete TPKT tpktLen: %d, tcpDataLen: %d (fragmented?)\n", len, total);
    nd->H323TpktLen = 0;
    return 0;
}

// Reads an H.225 address if it is of choice 0 and its six octets lie in the message. Ta->Ip is an
// offset from the start of the message, not a pointer. Addr comes back in network order, Port in
// host order; on 0 neither is written, so callers initialise them.
int _QN_GetH225Addr(const uint8_t *Msg, uint32_t MsgLen, const QN_H323_TRANSPORT_ADDRESS *Ta, uint32_t *Addr,
                    uint16_t *Port)
{
    if (Ta->Choice != 0 || !AddrInside(MsgLen, Ta->Ip))
        return 0;
    const uint8_t *p = Msg + Ta->Ip;
    *Addr = Read32(p);
    *Port = static_cast<uint16_t>(p[4] << 8 | p[5]);
    QN_LOG_H323(QN_LOG_LEVEL_INFO, "GetH225Addr: addr %u.%u.%u.%u, port %u\n", p[0], p[1], p[2], p[3], *Port);
    return 1;
}

// The H.245 counterpart of _QN_GetH225Addr: two choices must both be 0 before Ta->Network is taken
// as the offset of address and port. Byte orders and the untouched outputs on 0 are the same.
int _QN_GetH245Addr(const uint8_t *Msg, uint32_t MsgLen, const QN_H245_TRANSPORT_ADDRESS *Ta, uint32_t *Addr,
                    uint16_t *Port)
{
    if (Ta->Choice != 0 || Ta->UnicastChoice != 0 || !AddrInside(MsgLen, Ta->Network))
        return 0;
    const uint8_t *p = Msg + Ta->Network;
    *Addr = Read32(p);
    *Port = static_cast<uint16_t>(p[4] << 8 | p[5]);
    return 1;
}

// Overwrites the six octets at Position with Addr (network order) and Port (host order). The place
// is computed anew from the packet headers and must agree with Data + Position; otherwise, or when
// it leaves the message or the packet, -1 is returned and nothing is written.
int _QN_SetAddr(QN_OPAQUE_PACKET *Packet, uint32_t IpHdrLen, const uint8_t *Data, uint32_t DataLen, int32_t DataOffset,
                uint32_t Position, uint32_t Addr, uint16_t Port)
{
    (void)IpHdrLen;
    if (!AddrInside(DataLen, Position))
        return -1;
    QN_ENV_PACKET &e = Packet->EnvPacket;
    uint8_t *l4 = e.Buf + e.L4Offset;
    uint8_t *at;
    // Octet 9 of the IPv4 header is the protocol. TCP has a variable header length; anything else
    // is treated as UDP with its 8 octets.
    if (e.Buf[e.L3Offset + 9] == IPPROTO_TCP)
        at = l4 + (l4[12] >> 4) * 4 + DataOffset + Position;
    else
        at = l4 + 8 + DataOffset + Position;
    // The message was handed out from this packet: its octets must be the ones written.
    if (at != Data + Position || at + 6 > e.Tail)
        return -1;
    // The wire layout is four address octets followed by a big-endian port: port 1720 becomes 06
    // B8.
    uint8_t six[6];
    memcpy(six, &Addr, 4);
    six[4] = static_cast<uint8_t>(Port >> 8);
    six[5] = static_cast<uint8_t>(Port);
    // A local copy is passed, so the packet's own tail stays as it is. Six octets replace six,
    // which needs no extra room and keeps the offsets of later addresses and TPKT units valid.
    uint8_t *tail = e.Tail;
    _QN_NatContentMangle(at, 6, reinterpret_cast<const char *>(six), 6, &tail, 0);
    // The TCP and UDP checksums cover the payload, so a changed address must be followed by a new
    // checksum.
    Packet->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
    return 0;
}

// Writes an H.225 address and counts it, but only after the write went through. DataOffset is 0
// for RAS and the contents' offset in the TCP payload for Q.931.
int _QN_SetH225Addr(QN_OPAQUE_PACKET *Packet, uint32_t IpHdrLen, const uint8_t *Data, uint32_t DataLen,
                    int32_t DataOffset, const QN_H323_TRANSPORT_ADDRESS *Ta, uint32_t Addr, uint16_t Port)
{
    if (_QN_SetAddr(Packet, IpHdrLen, Data, DataLen, DataOffset, Ta->Ip, Addr, Port) != 0)
        return -1;
    QN_StatsInc(QN_STATS_IDX_DpMatchH323H225Nat);
    return 0;
}

// Does the same for an H.245 address, whose offset is in Ta->Network, and counts it under the
// H.245 figure.
int _QN_SetH245Addr(QN_OPAQUE_PACKET *Packet, uint32_t IpHdrLen, const uint8_t *Data, uint32_t DataLen,
                    int32_t DataOffset, const QN_H245_TRANSPORT_ADDRESS *Ta, uint32_t Addr, uint16_t Port)
{
    if (_QN_SetAddr(Packet, IpHdrLen, Data, DataLen, DataOffset, Ta->Network, Addr, Port) != 0)
        return -1;
    QN_StatsInc(QN_STATS_IDX_DpMatchH323H245Nat);
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "SetH245Addr\n");
    return 0;
}

// ---- RAS (UDP 1719) ----

namespace {

// Seconds. Used for the RAS flow pair when a registration request brings no timeToLive.
constexpr uint64_t kDefaultTtl = 300;
// Seconds the RAS flow pair is given after an unregistration request.
constexpr uint64_t kUnregisteredTimeOut = 30;
constexpr uint32_t kRrqTtl = 1u << 27;
constexpr uint32_t kArqDest = 1u << 29;
constexpr uint32_t kArqSrc = 1u << 27;

// Converts first, since the network part 127 is the top octet only in host order.
bool IsLoopback(uint32_t Addr)
{
    return (ntohl(Addr) >> 24) == 127;
}

// Limits the count to the array's capacity; the decoded Count is not relied on as an array bound.
uint32_t ListCount(const QN_H323_TRANSPORT_ADDRESS_LIST &L)
{
    return L.Count < QN_H323_ADDR_LIST_CAP ? L.Count : QN_H323_ADDR_LIST_CAP;
}

// Fills the part shared by all expectations here. The expected connection comes from the peer
// towards the announcer, so it takes the opposite direction, the reverse flow's actions as its
// forward ones and this flow's as its reverse ones. SavedAddr and SavedPort are the real endpoint
// behind the announced NAT address. Both master keys tie it to the flow pair.
void FillExpectation(QN_EXP_FLOW *E, const QN_FLOW *Flow, const QN_FLOW *Rev, uint32_t SavedAddr, uint16_t SavedPort)
{
    E->Dir = (Flow->Flags1 & QN_FLOW_F1_DIR) ? 0 : 1;
    E->SavedSrcAddr = SavedAddr;
    E->SavedSrcPort = SavedPort;
    E->RuleId = Flow->RuleIdx;
    E->CustomerId = Flow->CustomerId;
    E->PolicyId = Flow->PolicyId;
    E->LanActions = Rev->Acts[0];
    E->WanActions = Rev->Acts[1];
    E->RevLanActions = Flow->Acts[0];
    E->RevWanActions = Flow->Acts[1];
    E->MasterKey = Flow->Key;
    E->MasterRevKey = Rev->Key;
}

// Builds the TCP key under which a signalling expectation is looked up by address and port. Source
// address and port remain 0, and the memset gives the rest a defined value too. DstAddr is in
// network order.
QN_FLOW_KEY SigKey(uint32_t DstAddr, uint16_t DstPort)
{
    QN_FLOW_KEY k;
    memset(&k, 0, sizeof(k));
    k.Proto = IPPROTO_TCP;
    k.Ip.V4.DstAddr = DstAddr;
    k.DstPort = DstPort;
    return k;
}

} // namespace

// Replaces the sender's own RAS address by its NAT counterpart. The first entry equal to the
// flow's source address and port is taken; the reverse flow's destination is where replies are
// sent, hence the translated pair. No match, or an unchanged pair, leaves the message alone, and 0
// is returned in every case.
int _QN_SetRasAddr(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_TRANSPORT_ADDRESS *List, uint32_t Count)
{
    QN_FLOW *rev = QN_Flow2RevFlow(Flow);
    uint32_t addr = 0;
    uint16_t port = 0;
    uint32_t i = 0;
    for (; i < Count; i++)
        if (_QN_GetH225Addr(Data, DataLen, &List[i], &addr, &port) && addr == Flow->Key.Ip.V4.SrcAddr &&
            port == Flow->Key.SrcPort)
            break;
    if (i == Count)
        return 0;
    uint32_t natAddr = rev->Key.Ip.V4.DstAddr;
    uint16_t natPort = rev->Key.DstPort;
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "_QN_SetRasAddr: set rasAddress %u:%hu->%u:%hu\n", ntohl(addr), port,
                ntohl(natAddr), natPort);
    if (natAddr == addr && natPort == port)
        return 0;
    _QN_SetH225Addr(Packet, IpHdrLen, Data, DataLen, 0, &List[i], natAddr, natPort);
    return 0;
}

// Rewrites a signalling address that an earlier registration has mapped. The port must equal the
// one stored for this direction; the reverse direction stores the other side of the mapping. For
// example, 1720 stored on the client's flow and 30000 on its reverse turns 1720 into 30000 one way
// and 30000 into 1720 the other way. The function ends at the first entry that fits.
int _QN_SetSigAddr(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_TRANSPORT_ADDRESS *List, uint32_t Count)
{
    QN_FLOW *rev = QN_Flow2RevFlow(Flow);
    uint16_t sigPort = QN_FlowNatData(Flow)->H323SigPort;
    for (uint32_t i = 0; i < Count; i++) {
        uint32_t addr = 0;
        uint16_t port = 0;
        if (!_QN_GetH225Addr(Data, DataLen, &List[i], &addr, &port) || port != sigPort)
            continue;
        const QN_H323_TRANSPORT_ADDRESS *target = &List[i];
        uint32_t newAddr;
        // The sender announces itself: it must appear under its translated address, the reverse
        // flow's destination.
        if (addr == Flow->Key.Ip.V4.SrcAddr) {
            newAddr = rev->Key.Ip.V4.DstAddr;
            uint32_t first = 0;
            uint16_t firstPort = 0;
            // When the match is further down the list and the first entry is a loopback address,
            // the first entry receives the new address and the matching one stays as it was.
            if (i != 0 && _QN_GetH225Addr(Data, DataLen, &List[0], &first, &firstPort) && IsLoopback(first))
                target = &List[0];
        } else if (addr == Flow->Key.Ip.V4.DstAddr) {
            // The sender repeats the receiver's address as seen from outside: the receiver must
            // get its real one back, the reverse flow's source.
            newAddr = rev->Key.Ip.V4.SrcAddr;
        } else {
            continue;
        }
        uint16_t newPort = QN_FlowNatData(rev)->H323SigPort;
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "set signal address %u:%hu->%u:%hu\n", ntohl(addr), port, ntohl(newAddr),
                    newPort);
        _QN_SetH225Addr(Packet, IpHdrLen, Data, DataLen, 0, target, newAddr, newPort);
        return 0;
    }
    return 0;
}

// Enters an expectation for incoming call signalling to the registered address List[Index] and
// announces the NAT port in its place. Returns -2 when the expectation table is full, -1 when no
// port could be entered, and 0 otherwise, also for an Index outside the list.
int _QN_NatQ931(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                const QN_H323_TRANSPORT_ADDRESS *List, uint32_t Count, uint32_t Index, uint16_t Port)
{
    if (Index >= Count)
        return 0;
    if (QN_EXP_FLOW_NUM <= QN_GetExpFlowNum())
        return -2;
    QN_FLOW *rev = QN_Flow2RevFlow(Flow);
    uint32_t natAddr = rev->Key.Ip.V4.DstAddr;
    QN_EXP_FLOW e;
    // No source address or port is given, unlike for H.245 and T.120: a call can come from an
    // endpoint other than the gatekeeper at the far end of this RAS flow.
    QN_NatExpFlowInit(&e, QN_EXP_FLOW_CLASS_H323_Q931, nullptr, &natAddr, IPPROTO_TCP, nullptr, &Port);
    FillExpectation(&e, Flow, rev, Flow->Key.Ip.V4.SrcAddr, Port);
    // The connection that meets this expectation carries Q.931 itself, so it gets the handler that
    // looks for further addresses.
    e.HelperFn = QN_H323PayLoadNatQ931Handle;
    e.HelperType = QN_NAT_HELPER_TYPE_H323_Q931;
    e.ExpectFn = _QN_NatQ931Expect;
    e.Keep = 1;
    uint16_t natPort = 0;
    if (QN_FlowNatData(Flow)->H323SigPort == Port) { // a repeated registration keeps its port
        e.ExpKey.DstPort = QN_FlowNatData(rev)->H323SigPort;
        if (QN_ExpFlowUpsert(&e) == 0)
            natPort = e.ExpKey.DstPort;
    }
    // Reached with 0 on a first registration, on a changed port, or when the old entry could not
    // be renewed; a new port is then sought. A port of 0 means failure.
    if (natPort == 0 && (natPort = QN_ExpFLowAdjustAndInsert(&e)) == 0)
        return -1;
    _QN_SetH225Addr(Packet, IpHdrLen, Data, DataLen, 0, &List[Index], natAddr, natPort);
    // Original port on this direction, NAT port on the reverse one. _QN_SetSigAddr, RCF, URQ and
    // ARQ read the pair, so it is stored only after the expectation has been entered.
    QN_FlowNatData(Flow)->H323SigPort = Port;
    QN_FlowNatData(rev)->H323SigPort = natPort;
    uint32_t first = 0;
    uint16_t firstPort = 0;
    // Here a loopback first entry is rewritten in addition to the matching entry.
    if (Index != 0 && _QN_GetH225Addr(Data, DataLen, &List[0], &first, &firstPort) && IsLoopback(first))
        _QN_SetH225Addr(Packet, IpHdrLen, Data, DataLen, 0, &List[0], natAddr, natPort);
    QN_LOG_H323(QN_LOG_LEVEL_INFO, "expect Q931 (open port: %d -> %d) \n", Port, natPort);
    return 0;
}

// Picks the first call-signalling address that is the sender's own with a non-zero port and has it
// mapped. The result of _QN_NatQ931 is passed on; a list without such an entry gives 0.
int _QN_ExpectQ931(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_TRANSPORT_ADDRESS *List, uint32_t Count)
{
    for (uint32_t i = 0; i < Count; i++) {
        uint32_t addr = 0;
        uint16_t port = 0;
        if (_QN_GetH225Addr(Data, DataLen, &List[i], &addr, &port) && addr == Flow->Key.Ip.V4.SrcAddr && port != 0)
            return _QN_NatQ931(Packet, Flow, IpHdrLen, Data, DataLen, List, Count, i, port);
    }
    return 0;
}

int _QN_ProcessGRQ(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_GATEKEEPER_MSG *Grq)
{
    return _QN_SetRasAddr(Packet, Flow, IpHdrLen, Data, DataLen, &Grq->RasAddress, 1);
}

// Reads and logs the gatekeeper's RAS address and leaves the packet as it is.
int _QN_ProcessGCF(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_GATEKEEPER_MSG *Gcf)
{
    (void)Packet;
    (void)IpHdrLen;
    uint32_t addr = 0;
    uint16_t port = 0;
    if (_QN_GetH225Addr(Data, DataLen, &Gcf->RasAddress, &addr, &port)) {
        QN_LOG_H323(QN_LOG_LEVEL_INFO, "GCF: get rasAddress success, addr %u, port %u\n", ntohl(addr), port);
        if (addr == Flow->Key.Ip.V4.SrcAddr && port == Flow->Key.SrcPort)
            QN_LOG_H323(QN_LOG_LEVEL_WARN, "GCF: src addr is the same as the source address\n");
    } else {
        QN_LOG_H323(QN_LOG_LEVEL_WARN, "GCF: get rasAddress failed\n");
    }
    return 0;
}

// Maps the signalling address first; if that fails, the RAS address is not rewritten and the
// timeouts stay as they are. Otherwise the RAS flow pair is given the requested lifetime, or 300
// seconds if none is named, so that it lasts as long as the registration asked for.
int _QN_ProcessRRQ(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_REGISTRATION_REQUEST *Rrq)
{
    if (_QN_ExpectQ931(Packet, Flow, IpHdrLen, Data, DataLen, Rrq->CallSignalAddress.Item,
                       ListCount(Rrq->CallSignalAddress)) < 0)
        return -1;
    _QN_SetRasAddr(Packet, Flow, IpHdrLen, Data, DataLen, Rrq->RasAddress.Item, ListCount(Rrq->RasAddress));
    uint64_t ttl = kDefaultTtl;
    if ((Rrq->Options & kRrqTtl) != 0) {
        ttl = Rrq->TimeToLive;
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "RRQ TTL = %u seconds\n", Rrq->TimeToLive);
    }
    QN_NatModifyDualFlowTimeOut(Flow, ttl);
    return 0;
}

// Restores the registered signalling address for the client, then applies the lifetime the
// gatekeeper granted to both the RAS flow pair and the signalling expectation. A missing or zero
// lifetime leaves the timeouts set by the request.
int _QN_ProcessRCF(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_REGISTRATION_CONFIRM *Rcf)
{
    _QN_SetSigAddr(Packet, Flow, IpHdrLen, Data, DataLen, Rcf->CallSignalAddress.Item,
                   ListCount(Rcf->CallSignalAddress));
    uint64_t ttl = (Rcf->Options & kRrqTtl) != 0 ? Rcf->TimeToLive : 0;
    if (ttl == 0)
        return 0;
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "RCF TTL = %u seconds\n", (uint32_t)ttl);
    QN_NatModifyDualFlowTimeOut(Flow, ttl);
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "set RAS connection timeout to %lu seconds\n", (unsigned long)ttl);
    // The confirm travels on the reverse of the request's flow, so here Flow's destination is the
    // NAT address and its stored port the NAT port, which is how _QN_NatQ931 entered the
    // expectation.
    QN_FLOW_KEY k = SigKey(Flow->Key.Ip.V4.DstAddr, QN_FlowNatData(Flow)->H323SigPort);
    QN_ExpFlowSetTimeOut(&k, ttl);
    return 0;
}

// Ends a registration. The address rewrite and the expectation key both read the stored signalling
// ports, so both have to come before the loop that clears them.
int _QN_ProcessURQ(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_UNREGISTRATION_REQUEST *Urq)
{
    QN_FLOW *rev = QN_Flow2RevFlow(Flow);
    _QN_SetSigAddr(Packet, Flow, IpHdrLen, Data, DataLen, Urq->CallSignalAddress.Item,
                   ListCount(Urq->CallSignalAddress));
    // The request goes the same way as the registration did, so address and NAT port are taken
    // from the reverse flow, not from Flow as in the RCF case.
    QN_FLOW_KEY k = SigKey(rev->Key.Ip.V4.DstAddr, QN_FlowNatData(rev)->H323SigPort);
    QN_ExpFlowSetTimeOut(&k, 0);
    QN_NatModifyDualFlowTimeOut(Flow, kUnregisteredTimeOut);
    // Both directions are cleared together, because a port left on one side would be paired with 0
    // on the other.
    for (QN_FLOW *f : {Flow, rev}) {
        QN_FLOW_NAT_DATA *nd = QN_FlowNatData(f);
        nd->H323TpktLen = 0;
        nd->H323SigPort = 0;
        memset(nd->MediaPort, 0, sizeof(nd->MediaPort));
    }
    return 0;
}

// Rewrites the sender's address in an admission request, in one of two fields. The destination
// field is used if it holds the sender's registered address and port, and then gets the registered
// NAT port. Otherwise the source field is tried, where the address alone is replaced and its port
// is kept. Both are never changed in one message.
int _QN_ProcessARQ(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_ADMISSION_REQUEST *Arq)
{
    QN_FLOW *rev = QN_Flow2RevFlow(Flow);
    uint32_t addr = 0;
    uint16_t port = 0;
    if ((Arq->Options & kArqDest) != 0 && _QN_GetH225Addr(Data, DataLen, &Arq->DestCallSignalAddress, &addr, &port) &&
        addr == Flow->Key.Ip.V4.SrcAddr && port == QN_FlowNatData(Flow)->H323SigPort) {
        _QN_SetH225Addr(Packet, IpHdrLen, Data, DataLen, 0, &Arq->DestCallSignalAddress, rev->Key.Ip.V4.DstAddr,
                        QN_FlowNatData(rev)->H323SigPort);
    } else if ((Arq->Options & kArqSrc) != 0 &&
               _QN_GetH225Addr(Data, DataLen, &Arq->SrcCallSignalAddress, &addr, &port) &&
               addr == Flow->Key.Ip.V4.SrcAddr) {
        _QN_SetH225Addr(Packet, IpHdrLen, Data, DataLen, 0, &Arq->SrcCallSignalAddress, rev->Key.Ip.V4.DstAddr, port);
    }
    return 0;
}

// Translates the call-signalling address the gatekeeper returns, if it is one of the mapped ones.
// An unreadable address is logged and returns 0, so the message goes on unchanged.
int _QN_ProcessACF(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_ADMISSION_CONFIRM *Acf)
{
    uint32_t addr = 0;
    uint16_t port = 0;
    if (!_QN_GetH225Addr(Data, DataLen, &Acf->DestCallSignalAddress, &addr, &port)) {
        QN_LOG_H323(QN_LOG_LEVEL_WARN, "ACF: get destCallSignalAddress failed\n");
        return 0;
    }
    QN_LOG_H323(QN_LOG_LEVEL_INFO, "ACF: get destCallSignalAddress, addr %u, port %u\n", ntohl(addr), port);
    // The confirm goes to the endpoint, so the address is compared with the flow's destination,
    // while media and h245Address checks compare with the source.
    if (g_H323IpCheckBypass == 0 && addr != Flow->Key.Ip.V4.DstAddr) {
        QN_LOG_H323(QN_LOG_LEVEL_WARN, "ACF: destCallSignalAddress %u is not the same as the destination address %u\n",
                    ntohl(addr), ntohl(Flow->Key.Ip.V4.DstAddr));
        QN_StatsInc(QN_STATS_IDX_DpMatchH323IpCheckFail);
        return 0;
    }
    return _QN_SetSigAddr(Packet, Flow, IpHdrLen, Data, DataLen, &Acf->DestCallSignalAddress, 1);
}

// The address for the reply is the sender's RAS address, so it is handled like the one in a GRQ.
int _QN_ProcessLRQ(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_LOCATION_REQUEST *Lrq)
{
    return _QN_SetRasAddr(Packet, Flow, IpHdrLen, Data, DataLen, &Lrq->ReplyAddress, 1);
}

int _QN_ProcessLCF(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_LOCATION_CONFIRM *Lcf)
{
    (void)Packet;
    (void)Flow;
    (void)IpHdrLen;
    uint32_t addr = 0;
    uint16_t port = 0;
    _QN_GetH225Addr(Data, DataLen, &Lcf->CallSignalAddress, &addr, &port);
    return 0;
}

int _QN_ProcessIRR(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_INFO_REQUEST_RESPONSE *Irr)
{
    _QN_SetRasAddr(Packet, Flow, IpHdrLen, Data, DataLen, &Irr->RasAddress, 1);
    return _QN_SetSigAddr(Packet, Flow, IpHdrLen, Data, DataLen, Irr->CallSignalAddress.Item,
                          ListCount(Irr->CallSignalAddress));
}

// Counts the message by kind and passes it to its function. Any negative result, such as the -2 of
// a full table, becomes -1; kinds without a case are logged and left unchanged with 0.
int _QN_ProcessRAS(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_RAS_MESSAGE *Ras)
{
    int r;
    switch (Ras->Choice) {
    case QN_H323_RAS_GRQ:
        QN_StatsInc(QN_STATS_IDX_DpMatchH323GateKeeperRequest);
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "GRQ\n");
        r = _QN_ProcessGRQ(Packet, Flow, IpHdrLen, Data, DataLen, &Ras->GatekeeperRequest);
        break;
    case QN_H323_RAS_GCF:
        QN_StatsInc(QN_STATS_IDX_DpMatchH323GateKeeperConfirm);
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "GCF\n");
        r = _QN_ProcessGCF(Packet, Flow, IpHdrLen, Data, DataLen, &Ras->GatekeeperConfirm);
        break;
    case QN_H323_RAS_RRQ:
        QN_StatsInc(QN_STATS_IDX_DpMatchH323GateKeeperRegistrationRequest);
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "RRQ\n");
        r = _QN_ProcessRRQ(Packet, Flow, IpHdrLen, Data, DataLen, &Ras->RegistrationRequest);
        break;
    case QN_H323_RAS_RCF:
        QN_StatsInc(QN_STATS_IDX_DpMatchH323GateKeeperRegistrationConfirm);
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "RCF\n");
        r = _QN_ProcessRCF(Packet, Flow, IpHdrLen, Data, DataLen, &Ras->RegistrationConfirm);
        break;
    case QN_H323_RAS_URQ:
        QN_StatsInc(QN_STATS_IDX_DpMatchH323GateKeeperUnRegistrationRequest);
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "URQ\n");
        r = _QN_ProcessURQ(Packet, Flow, IpHdrLen, Data, DataLen, &Ras->UnregistrationRequest);
        break;
    case QN_H323_RAS_ARQ:
        QN_StatsInc(QN_STATS_IDX_DpMatchH323GateKeeperAdmissionRequest);
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "ARQ\n");
        r = _QN_ProcessARQ(Packet, Flow, IpHdrLen, Data, DataLen, &Ras->AdmissionRequest);
        break;
    case QN_H323_RAS_ACF:
        QN_StatsInc(QN_STATS_IDX_DpMatchH323GateKeeperAdmissionConfirm);
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "ACF\n");
        r = _QN_ProcessACF(Packet, Flow, IpHdrLen, Data, DataLen, &Ras->AdmissionConfirm);
        break;
    case QN_H323_RAS_LRQ:
        QN_StatsInc(QN_STATS_IDX_DpMatchH323GateKeeperLocationRequest);
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "LRQ\n");
        r = _QN_ProcessLRQ(Packet, Flow, IpHdrLen, Data, DataLen, &Ras->LocationRequest);
        break;
    case QN_H323_RAS_LCF:
        QN_StatsInc(QN_STATS_IDX_DpMatchH323GateKeeperLocationConfirm);
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "LCF\n");
        r = _QN_ProcessLCF(Packet, Flow, IpHdrLen, Data, DataLen, &Ras->LocationConfirm);
        break;
    case QN_H323_RAS_IRR:
        QN_StatsInc(QN_STATS_IDX_DpMatchH323InfoRequestReponse);
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "IRR\n");
        r = _QN_ProcessIRR(Packet, Flow, IpHdrLen, Data, DataLen, &Ras->InfoRequestResponse);
        break;
    default:
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "RAS message %d\n", Ras->Choice);
        r = 0;
        break;
    }
    return r < 0 ? -1 : 0;
}

// Runs when a connection meets a Q.931 expectation. If the flow pair was built from the master
// (result 0), it gets the default flow timeout; any other result is returned with no timeout set
// here.
int _QN_NatQ931Expect(QN_DP_KEY *Key, QN_EXP_FLOW *Exp, QN_DUAL_FLOW *DualFlow, uint32_t PacketLen)
{
    int r = QN_ExpFlow2DualFlowFollowMaster(Key, Exp, DualFlow, PacketLen);
    if (r == 0)
        QN_NatModifyDualFlowTimeOut(&DualFlow->Flow[0], QN_GetFlowDefaultTimeOut());
    return r;
}

// Entry point for RAS. Returns 0 when done or when there is no payload, -1 when the message cannot
// be decoded and -2 when it cannot be processed. A datagram holds one message from its first
// octet, so there is no loop, no TPKT and an offset of 0 throughout.
int QN_H323PayLoadNatRASHandle(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow)
{
    QN_StatsInc(QN_STATS_IDX_DpMatchH323RASNatAlg);
    QN_ENV_PACKET &e = Packet->EnvPacket;
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Pktlen = %u\n", e.DataLen);
    int32_t len = 0;
    uint8_t *data = _QN_GetUdpData(Packet, &len);
    if (len <= 0) {
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "DataLen: %d error\n", len);
        return 0;
    }
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "RAS message len=%d \n", len);
    QN_H323_RAS_MESSAGE *ras = &QN_H323Records()->Ras;
    int r = QN_H323DecodeRasMessage(data, (size_t)len, ras);
    if (r < 0) {
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Decoding error: %s\n",
                    r == H323_ERROR_BOUND ? "out of bound" : "out of range");
        return -1;
    }
    // The distance between the two offsets is the IP header length.
    if (_QN_ProcessRAS(Packet, Flow, (uint32_t)(e.L4Offset - e.L3Offset), data, (uint32_t)len, ras) < 0) {
        QN_LOG_H323(QN_LOG_LEVEL_ERROR, "Cannot process RAS message\n");
        return -2;
    }
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "return %d", 0);
    return 0;
}

// ---- H.245: logical channels and media ----

namespace {

// ICMP error packets count as traffic as well, so either figure being non-zero is enough for a
// direction. The TCP handlers wait for this before they look into packets.
bool TrafficBothWays(const QN_FLOW *Flow, const QN_FLOW *Rev)
{
    auto seen = [](const QN_FLOW *F) { return F->Stats.Packets != 0 || F->Stats.IcmpErrPackets != 0; };
    return seen(Flow) && seen(Rev);
}

} // namespace

// Handles one media address. RTP and RTCP are entered as a pair of adjacent ports, whichever of
// the two is announced. Returns 0 for an unusable or untranslated address, -2 when the table or
// the slots are full and -1 when no port pair was found.
int _QN_ExpectRtpRtcp(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                      int32_t DataOffset, const QN_H245_TRANSPORT_ADDRESS *Ta)
{
    QN_StatsInc(QN_STATS_IDX_DpMatchH323Rtp);
    QN_FLOW *rev = QN_Flow2RevFlow(Flow);
    uint32_t addr = 0;
    uint16_t port = 0;
    if (!_QN_GetH245Addr(Data, DataLen, Ta, &addr, &port) || port == 0) {
        QN_LOG_H323(QN_LOG_LEVEL_WARN, "RTP/RTCP address is invalid\n");
        return 0;
    }
    QN_LOG_H323(QN_LOG_LEVEL_INFO, "RTP/RTCP address is valid, addr %u, port %u\n", ntohl(addr), port);
    if (g_H323IpCheckBypass == 0 && addr != Flow->Key.Ip.V4.SrcAddr) {
        QN_LOG_H323(QN_LOG_LEVEL_WARN, "RTP/RTCP address %u is not the same as the source address %u\n", ntohl(addr),
                    ntohl(Flow->Key.Ip.V4.SrcAddr));
        QN_StatsInc(QN_STATS_IDX_DpMatchH323IpCheckFail);
        return 0;
    }
    // The even port is RTP and the odd one above it RTCP: both 5004 and 5005 give the pair 5004
    // and 5005.
    uint16_t rtpPort = port & 0xFFFE, rtcpPort = port | 1;
    // Two entries are needed. If the table held 100, then 98 in use would pass (100 <= 99 is
    // false) and 99 would fail (100 <= 100).
    if (QN_EXP_FLOW_NUM <= QN_GetExpFlowNum() + 1)
        return -2;
    uint32_t natAddr = rev->Key.Ip.V4.DstAddr;
    // Source and reverse destination are equal, so the sender is not translated and the announced
    // address is already right.
    if (Flow->Key.Ip.V4.SrcAddr == natAddr)
        return 0;
    QN_EXP_FLOW rtp, rtcp;
    QN_NatExpFlowInit(&rtp, QN_EXP_FLOW_CLASS_H323_RTP, nullptr, &natAddr, IPPROTO_UDP, nullptr, &rtpPort);
    QN_NatExpFlowInit(&rtcp, QN_EXP_FLOW_CLASS_H323_RTCP, nullptr, &natAddr, IPPROTO_UDP, nullptr, &rtcpPort);
    for (QN_EXP_FLOW *e : {&rtp, &rtcp}) {
        FillExpectation(e, Flow, rev, Flow->Key.Ip.V4.SrcAddr, e == &rtp ? rtpPort : rtcpPort);
        // Media packets carry no addresses for this gateway, so the expected flows get no payload
        // handler.
        e->HelperFn = nullptr;
        e->HelperType = 0;
        e->ExpectFn = QN_ExpFlow2DualFlowFollowMaster;
    }
    QN_FLOW_NAT_DATA *mine = QN_FlowNatData(Flow), *theirs = QN_FlowNatData(rev);
    uint16_t nat = 0;
    uint32_t slot = 0;
    // Slots are filled from the front, so a 0 marks the first free one and ends the search. A
    // control address following its media address finds the same even port here: after 5004 was
    // mapped to 40000, 5005 reuses the slot and becomes 40001.
    for (; slot < QN_NAT_MEDIA_SLOTS; slot++) {
        if (mine->MediaPort[slot] == 0)
            break;
        if (mine->MediaPort[slot] != rtpPort)
            continue;
        rtp.ExpKey.DstPort = theirs->MediaPort[slot];
        rtcp.ExpKey.DstPort = (uint16_t)(theirs->MediaPort[slot] + 1);
        // If the old pair cannot be renewed, the search goes on to a free slot and a new pair is
        // sought below.
        if (QN_ExpFlow2Upsert(&rtp, &rtcp) == 0) {
            nat = theirs->MediaPort[slot];
            break;
        }
    }
    if (slot == QN_NAT_MEDIA_SLOTS) {
        QN_LOG_H323(QN_LOG_LEVEL_ERROR, "Make sure to generate no more than %d rtp exp flows\n", QN_NAT_MEDIA_SLOTS);
        return -2;
    }
    if (nat == 0 && (nat = QN_ExpFLowRtpRtcpAdjustAndInsert(&rtp, &rtcp)) == 0) {
        QN_LOG_H323(QN_LOG_LEVEL_ERROR, "Media Nat Fail \n");
        return -1;
    }
    QN_LOG_H323(QN_LOG_LEVEL_INFO, "Media Nat Success (open port: %d -> %d, %d -> %d) \n", rtpPort, nat, rtcpPort,
                nat + 1);
    // The announced port keeps its parity: an even one becomes nat, an odd one nat + 1.
    _QN_SetH245Addr(Packet, IpHdrLen, Data, DataLen, DataOffset, Ta, natAddr,
                    (port & 1) != 0 ? (uint16_t)(nat + 1) : nat);
    // The same slot index in both directions links the original RTP port with its NAT port; the
    // RTCP ports are derived by adding 1 and not stored.
    mine->MediaPort[slot] = rtpPort;
    theirs->MediaPort[slot] = nat;
    return 0;
}

// Expects the T.120 data connection at the announced address. It is TCP with a single port,
// limited to the peer of this flow, and no port is remembered, so a repeated announcement asks for
// a new one. Invalid and untranslated addresses give 0 without an entry.
int _QN_ExpectT120(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   int32_t DataOffset, const QN_H245_TRANSPORT_ADDRESS *Ta)
{
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "ExpectT120\n");
    QN_FLOW *rev = QN_Flow2RevFlow(Flow);
    uint32_t addr = 0;
    uint16_t port = 0;
    if (!_QN_GetH245Addr(Data, DataLen, Ta, &addr, &port) || port == 0) {
        QN_LOG_H323(QN_LOG_LEVEL_WARN, "T.120 address is invalid\n");
        return 0;
    }
    QN_LOG_H323(QN_LOG_LEVEL_INFO, "T.120 address is valid, addr %u, port %u\n", ntohl(addr), port);
    if (g_H323IpCheckBypass == 0 && addr != Flow->Key.Ip.V4.SrcAddr) {
        QN_LOG_H323(QN_LOG_LEVEL_WARN, "T.120 address %u is not the same as the source address %u\n", ntohl(addr),
                    ntohl(Flow->Key.Ip.V4.SrcAddr));
        QN_StatsInc(QN_STATS_IDX_DpMatchH323IpCheckFail);
        return 0;
    }
    uint32_t peer = rev->Key.Ip.V4.SrcAddr, natAddr = rev->Key.Ip.V4.DstAddr;
    QN_EXP_FLOW e;
    QN_NatExpFlowInit(&e, QN_EXP_FLOW_CLASS_H323_T120, &peer, &natAddr, IPPROTO_TCP, nullptr, &port);
    FillExpectation(&e, Flow, rev, Flow->Key.Ip.V4.SrcAddr, port);
    e.HelperFn = nullptr;
    e.HelperType = 0;
    e.ExpectFn = QN_ExpFlow2DualFlowFollowMaster;
    if (Flow->Key.Ip.V4.SrcAddr == natAddr)
        return 0;
    uint16_t nat = QN_ExpFLowAdjustAndInsert(&e);
    if (nat == 0) {
        QN_LOG_H323(QN_LOG_LEVEL_ERROR, "T.120 expectation failed\n");
        return -1;
    }
    QN_LOG_H323(QN_LOG_LEVEL_INFO, "T.120 expectation (open port: %d)\n", nat);
    _QN_SetH245Addr(Packet, IpHdrLen, Data, DataLen, DataOffset, Ta, natAddr, nat);
    return 0;
}

// Handles the media and the media control address of one set of channel parameters, as far as the
// option bits say they are present. The first failure stops it, leaving an address already
// rewritten as it is.
int _QN_ProcessH245Channel(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                           int32_t DataOffset, const QN_H2250_LC_PARAMS *Params)
{
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "H245Channel\n");
    if ((Params->Options & QN_H2250_MEDIA_CHANNEL) != 0 &&
        _QN_ExpectRtpRtcp(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &Params->MediaChannel) < 0)
        return -1;
    if ((Params->Options & QN_H2250_MEDIA_CONTROL_CHANNEL) != 0 &&
        _QN_ExpectRtpRtcp(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &Params->MediaControlChannel) < 0)
        return -1;
    return 0;
}

// Works through an openLogicalChannel in three steps: forward parameters, reverse parameters, then
// a separate stack address. It also serves the fastStart proposals of Q.931.
int _QN_ProcessOLC(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   int32_t DataOffset, const QN_H245_OLC *Olc)
{
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "QN_H323_OPEN_LOGICAL_CHANNEL\n");
    // The choice number that selects the H2250 member differs by place: 3 here, 2 for the reverse
    // parameters, 1 for the reverse parameters of the acknowledgement and 0 in its forward
    // multiplex part. Reading the member under another choice would use offsets that do not belong
    // to this message.
    if (Olc->Forward.MultiplexChoice == 3 &&
        _QN_ProcessH245Channel(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &Olc->Forward.H2250) < 0)
        return -1;
    if ((Olc->Options & QN_H245_OLC_REVERSE) != 0 && (Olc->Reverse.Options & QN_H245_OLC_REV_MUX) != 0 &&
        Olc->Reverse.MultiplexChoice == 2 &&
        _QN_ProcessH245Channel(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &Olc->Reverse.H2250) < 0)
        return -1;
    // The separate address is taken as T.120 only if the forward channel's data type, application
    // and protocol choices all say so.
    if ((Olc->Options & QN_H245_OLC_SEPARATE_STACK) != 0 && Olc->Forward.DataTypeChoice == 4 &&
        Olc->Forward.Data.ApplicationChoice == 1 && Olc->Forward.Data.T120Choice == 10 &&
        Olc->SeparateStack.NetworkAddressChoice == 2 &&
        _QN_ExpectT120(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &Olc->SeparateStack.LocalAreaAddress) < 0)
        return -1;
    return 0;
}

// Handles the answer to an openLogicalChannel, where the answering side announces its own media
// addresses. It has no data type to test, so a separate stack address with a matching network
// choice goes straight to _QN_ExpectT120.
int _QN_ProcessOLCA(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                    int32_t DataOffset, const QN_H245_OLC_ACK *Ack)
{
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "QN_H323_OPEN_LOGICAL_CHANNEL_ACK\n");
    if ((Ack->Options & QN_H245_OLC_ACK_REVERSE) != 0 && (Ack->Reverse.Options & QN_H245_OLC_ACK_REV_MUX) != 0 &&
        Ack->Reverse.MultiplexChoice == 1 &&
        _QN_ProcessH245Channel(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &Ack->Reverse.H2250) < 0)
        return -1;
    if ((Ack->Options & QN_H245_OLC_ACK_FORWARD_MUX_ACK) != 0 && Ack->ForwardMultiplexAck.Choice == 0) {
        const QN_H2250_LC_PARAMS &p = Ack->ForwardMultiplexAck.H2250Ack;
        // The acknowledgement shares the parameter record with the request but has its own option
        // bits, which is why _QN_ProcessH245Channel is not used here.
        if ((p.Options & QN_H2250_ACK_MEDIA_CHANNEL) != 0 &&
            _QN_ExpectRtpRtcp(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &p.MediaChannel) < 0)
            return -1;
        if ((p.Options & QN_H2250_ACK_MEDIA_CONTROL_CHANNEL) != 0 &&
            _QN_ExpectRtpRtcp(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &p.MediaControlChannel) < 0)
            return -1;
    }
    if ((Ack->Options & QN_H245_OLC_ACK_SEPARATE_STACK) != 0 && Ack->SeparateStack.NetworkAddressChoice == 2 &&
        _QN_ExpectT120(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &Ack->SeparateStack.LocalAreaAddress) < 0)
        return -1;
    return 0;
}

// Lets two messages through to address handling: openLogicalChannel (choice 0, request 3) and its
// acknowledgement (choice 1, response 5). Others are logged and return 0. Data and DataOffset may
// belong to an H.245 unit or to a Q.931 unit that contains the message.
int _QN_ProcessH245(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                    int32_t DataOffset, const QN_H245_MSCM *Mscm)
{
    if (Mscm->Choice == 0) {
        if (Mscm->Request.Choice != 3) {
            QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "H.245 Request %d\n", Mscm->Request.Choice);
            return 0;
        }
        QN_StatsInc(QN_STATS_IDX_DpMatchH323OpenLogicalChannelRq);
        return _QN_ProcessOLC(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &Mscm->Request.Olc);
    }
    if (Mscm->Choice == 1) {
        if (Mscm->Response.Choice != 5) {
            QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "H.245 Response %d\n", Mscm->Response.Choice);
            return 0;
        }
        QN_StatsInc(QN_STATS_IDX_DpMatchH323OpenLogicalChannelAck);
        return _QN_ProcessOLCA(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &Mscm->Response.OlcAck);
    }
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "H.245 signal %d\n", Mscm->Choice);
    return 0;
}

// Entry point for an H.245 control connection. Returns 0, -1 for a decoding error or -2 for a
// processing error. Addresses rewritten before an error stay rewritten.
int QN_H323PayLoadNatH245Handle(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow)
{
    QN_StatsInc(QN_STATS_IDX_DpMatchH323H245NatAlg);
    QN_FLOW *rev = QN_Flow2RevFlow(Flow);
    if (!TrafficBothWays(Flow, rev)) {
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Until there's been traffic both ways, don't look in packets.\n");
        return 0;
    }
    // The control connection is closing, so the helper registered for this flow is removed and the
    // payload is not examined.
    if ((Flow->Flags2 & (QN_FLOW_F2_FIN | QN_FLOW_F2_RST)) != 0) {
        QN_LOG_H323(QN_LOG_LEVEL_INFO, "srcaddr %u dstaddr %u srcport %u dstport %u\n", ntohl(Flow->Key.Ip.V4.SrcAddr),
                    ntohl(Flow->Key.Ip.V4.DstAddr), rev->Key.SrcPort, rev->Key.DstPort);
        QN_H245UnregistNatHelperforFlow(Flow);
        return 0;
    }
    QN_ENV_PACKET &e = Packet->EnvPacket;
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Pktlen = %u\n", e.DataLen);
    uint32_t ipHdrLen = (uint32_t)(e.L4Offset - e.L3Offset);
    uint8_t *data = nullptr;
    int32_t len = 0, off = 0;
    int ret = 0;
    QN_H245_MSCM *mscm = &QN_H323Records()->Mscm;
    // The null data pointer starts the iteration, and the three variables must not be changed
    // between calls. Because rewrites keep the length, reading on in the same segment works after
    // an address was changed.
    while (_QN_GetTpktData(Packet, ipHdrLen, Flow, &data, &len, &off) == 1) {
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "TPKT len=%d \n", len);
        int r = QN_H323DecodeMultimediaSystemControlMessage(data, (size_t)len, mscm);
        if (r < 0) {
            QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Decoding error: %s\n",
                        r == H323_ERROR_BOUND ? "out of bound" : "out of range");
            ret = -1;
            break;
        }
        if (_QN_ProcessH245(Packet, Flow, ipHdrLen, data, (uint32_t)len, off, mscm) < 0) {
            QN_LOG_H323(QN_LOG_LEVEL_ERROR, "Cannot process H.245 message\n");
            ret = -2;
            break;
        }
    }
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "return %d\n", ret);
    return ret;
}

// ---- Q.931 call signalling (TCP 1720 and announced ports) ----

namespace {

// Presence bits belong to their message type: h245Address is bit 31 in Setup and the call bodies
// but bit 22 in Facility, where bit 31 stands for the alternative address.
constexpr uint32_t kSetupH245 = 1u << 31, kSetupDest = 1u << 28, kSetupSrc = 1u << 24, kSetupFast = 1u << 18;
constexpr uint32_t kBodyH245 = 1u << 31, kBodyFast = 1u << 26;
constexpr uint32_t kFacAlt = 1u << 31, kFacH245 = 1u << 22, kFacFast = 1u << 21;
constexpr uint32_t kFacilityCallForwarded = 1;

// Treats each fastStart proposal as an openLogicalChannel, up to the array's capacity. Several
// proposals often name the same port; the media slots then give them the same NAT port.
int FastStart(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
              int32_t DataOffset, const QN_H323_FAST_START &Fs)
{
    uint32_t n = Fs.Count < QN_H323_FAST_START_CAP ? Fs.Count : QN_H323_FAST_START_CAP;
    for (uint32_t i = 0; i < n; i++) {
        int r = _QN_ProcessOLC(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &Fs.Item[i]);
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "ProcessOLC ret:%d\n", r);
        if (r < 0)
            return r;
    }
    return 0;
}

// Call Proceeding, Connect, Alerting and Progress: the h245Address, then the fastStart proposals.
int H245AndFastStart(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                     int32_t DataOffset, uint32_t Options, const QN_H323_TRANSPORT_ADDRESS &H245,
                     const QN_H323_FAST_START &Fs, uint32_t FastBit)
{
    if ((Options & kBodyH245) != 0 && _QN_ExpectH245(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &H245) < 0)
        return -1;
    if ((Options & FastBit) != 0 && FastStart(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, Fs) < 0)
        return -1;
    return 0;
}

} // namespace

// Expects the H.245 control connection at the announced port and writes the NAT port into the
// message. Returns -2 for a full table and -1 when no port could be entered. The expected flow
// gets the H.245 handler, which finds the media addresses in turn.
int _QN_NatH245(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                int32_t DataOffset, const QN_H323_TRANSPORT_ADDRESS *Ta, uint16_t Port)
{
    if (QN_EXP_FLOW_NUM <= QN_GetExpFlowNum())
        return -2;
    QN_FLOW *rev = QN_Flow2RevFlow(Flow);
    uint32_t peer = rev->Key.Ip.V4.SrcAddr, natAddr = rev->Key.Ip.V4.DstAddr;
    QN_EXP_FLOW e;
    QN_NatExpFlowInit(&e, QN_EXP_FLOW_CLASS_H323_H245, &peer, &natAddr, IPPROTO_TCP, nullptr, &Port);
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "QN_NatExpFlowInit:QN_H323PayLoadNatH245Handle, OrigPort %u\n", Port);
    FillExpectation(&e, Flow, rev, Flow->Key.Ip.V4.SrcAddr, Port);
    e.HelperFn = QN_H323PayLoadNatH245Handle;
    e.HelperType = QN_NAT_HELPER_TYPE_H245;
    e.ExpectFn = QN_ExpFlow2DualFlowFollowMaster;
    e.Keep = 0;
    uint16_t nat = 0;
    // On a call-signalling flow H323SigPort holds the H.245 port. The same h245Address often comes
    // in several messages of a call, and the stored pair lets them keep one NAT port instead of
    // taking a new one each time.
    if (QN_FlowNatData(Flow)->H323SigPort == Port) {
        e.ExpKey.DstPort = QN_FlowNatData(rev)->H323SigPort;
        if (QN_ExpFlowUpsert(&e) == 0)
            nat = e.ExpKey.DstPort;
    }
    if (nat == 0 && (nat = QN_ExpFLowAdjustAndInsert(&e)) == 0)
        return -1;
    _QN_SetH225Addr(Packet, IpHdrLen, Data, DataLen, DataOffset, Ta, natAddr, nat);
    QN_FlowNatData(Flow)->H323SigPort = Port;
    QN_FlowNatData(rev)->H323SigPort = nat;
    QN_StatsInc(QN_STATS_IDX_DpMatchH323H245Nat);
    QN_LOG_H323(QN_LOG_LEVEL_INFO, "expect H.245 (open port: %d -> %d) \n", Port, nat);
    return 0;
}

// Decides what an h245Address requires. An unreadable address or port 0 is logged and gives 0, so
// the rest of the message is still handled.
int _QN_ExpectH245(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   int32_t DataOffset, const QN_H323_TRANSPORT_ADDRESS *Ta)
{
    QN_FLOW *rev = QN_Flow2RevFlow(Flow);
    uint32_t addr = 0;
    uint16_t port = 0;
    if (!_QN_GetH225Addr(Data, DataLen, Ta, &addr, &port) || port == 0) {
        QN_LOG_H323(QN_LOG_LEVEL_WARN, "h245Address is invalid\n");
        return 0;
    }
    QN_LOG_H323(QN_LOG_LEVEL_INFO, "h245Address is valid, addr %u, port %u\n", ntohl(addr), port);
    if (g_H323IpCheckBypass == 0 && addr != Flow->Key.Ip.V4.SrcAddr) {
        QN_LOG_H323(QN_LOG_LEVEL_WARN, "h245Address %u is not the same as the source address %u\n", ntohl(addr),
                    ntohl(Flow->Key.Ip.V4.SrcAddr));
        QN_StatsInc(QN_STATS_IDX_DpMatchH323IpCheckFail);
        return 0;
    }
    // A differing reverse destination means the sender is translated, so the address is rewritten.
    // Otherwise the message is right as it stands, but the H.245 connection still has to be
    // examined, so a helper is registered for the announced address and port.
    if (Flow->Key.Ip.V4.SrcAddr != rev->Key.Ip.V4.DstAddr)
        return _QN_NatH245(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, Ta, port);
    return QN_H245RegistNatHelper(Flow, addr, port);
}

// Expects the call that follows a forwarding request and replaces the alternative address by a NAT
// address and port. Untranslated flows and unusable addresses give 0, a failed insertion -1.
int _QN_ExpectCallforwarding(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data,
                             uint32_t DataLen, int32_t DataOffset, const QN_H323_TRANSPORT_ADDRESS *Ta)
{
    QN_FLOW *rev = QN_Flow2RevFlow(Flow);
    uint32_t addr = 0;
    uint16_t port = 0;
    if (!_QN_GetH225Addr(Data, DataLen, Ta, &addr, &port) || port == 0) {
        QN_LOG_H323(QN_LOG_LEVEL_WARN, "expect Callforwarding failed\n");
        return 0;
    }
    uint32_t peer = rev->Key.Ip.V4.SrcAddr, natAddr = rev->Key.Ip.V4.DstAddr;
    QN_EXP_FLOW e;
    QN_NatExpFlowInit(&e, QN_EXP_FLOW_CLASS_H323_CALLFORWARDING, &peer, &natAddr, IPPROTO_TCP, nullptr, &port);
    // The announced address is saved, not the flow's source as elsewhere, because a call can be
    // forwarded to a host other than the sender.
    FillExpectation(&e, Flow, rev, addr, port);
    e.HelperFn = QN_H323PayLoadNatQ931Handle;
    e.HelperType = QN_NAT_HELPER_TYPE_H323_Q931;
    e.ExpectFn = _QN_NatCallforwardingExpect;
    if (Flow->Key.Ip.V4.SrcAddr == natAddr)
        return 0;
    uint16_t nat = QN_ExpFLowAdjustAndInsert(&e);
    if (nat == 0) {
        QN_LOG_H323(QN_LOG_LEVEL_ERROR, "expect Call Forwarding Fail\n");
        return -1;
    }
    _QN_SetH225Addr(Packet, IpHdrLen, Data, DataLen, DataOffset, Ta, natAddr, nat);
    QN_LOG_H323(QN_LOG_LEVEL_INFO, "expect Call Forwarding Success (open port: %d) \n", nat);
    return 0;
}

// Handles a Setup: h245Address first, then the two call-signalling addresses, then fastStart. A
// failure in the first or last part returns -1; the signalling addresses do not affect the result.
int _QN_ProcessSetup(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                     int32_t DataOffset, const QN_H323_SETUP_UUIE *Setup)
{
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Setup\n");
    QN_FLOW *rev = QN_Flow2RevFlow(Flow);
    uint32_t addr = 0;
    uint16_t port = 0;
    if ((Setup->Options & kSetupH245) != 0 &&
        _QN_ExpectH245(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &Setup->H245Address) < 0)
        return -1;
    // The called address must be the one the receiver really has, the reverse flow's source. When
    // it differs, address and port are both taken from there; when the address already fits, its
    // port is not looked at.
    if ((Setup->Options & kSetupDest) != 0 &&
        _QN_GetH225Addr(Data, DataLen, &Setup->DestCallSignalAddress, &addr, &port) && addr != rev->Key.Ip.V4.SrcAddr) {
        QN_LOG_H323(QN_LOG_LEVEL_INFO, "set destCallSignalAddress %u:%hu->%u:%hu\n", ntohl(addr), port,
                    ntohl(rev->Key.Ip.V4.SrcAddr), rev->Key.SrcPort);
        _QN_SetH225Addr(Packet, IpHdrLen, Data, DataLen, DataOffset, &Setup->DestCallSignalAddress,
                        rev->Key.Ip.V4.SrcAddr, rev->Key.SrcPort);
    }
    // The caller must appear as the receiver sees it, at the reverse flow's destination address
    // and port.
    if ((Setup->Options & kSetupSrc) != 0 &&
        _QN_GetH225Addr(Data, DataLen, &Setup->SourceCallSignalAddress, &addr, &port) &&
        addr != rev->Key.Ip.V4.DstAddr) {
        int w = _QN_SetH225Addr(Packet, IpHdrLen, Data, DataLen, DataOffset, &Setup->SourceCallSignalAddress,
                                rev->Key.Ip.V4.DstAddr, rev->Key.DstPort);
        QN_LOG_H323(QN_LOG_LEVEL_INFO, "set sourceCallSignalAddress %u:%hu->%u:%hu ret:%d\n", ntohl(addr), port,
                    ntohl(rev->Key.Ip.V4.DstAddr), rev->Key.DstPort, w);
    }
    if ((Setup->Options & kSetupFast) != 0 &&
        FastStart(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, Setup->FastStart) < 0)
        return -1;
    return 0;
}

int _QN_ProcessCallProceeding(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data,
                              uint32_t DataLen, int32_t DataOffset, const QN_H323_CALL_UUIE *Body)
{
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "CallProceeding\n");
    return H245AndFastStart(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, Body->Options, Body->H245Address,
                            Body->FastStart, kBodyFast);
}

int _QN_ProcessConnect(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                       int32_t DataOffset, const QN_H323_CALL_UUIE *Body)
{
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Connect\n");
    return H245AndFastStart(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, Body->Options, Body->H245Address,
                            Body->FastStart, kBodyFast);
}

int _QN_ProcessAlerting(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                        int32_t DataOffset, const QN_H323_CALL_UUIE *Body)
{
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Alerting\n");
    return H245AndFastStart(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, Body->Options, Body->H245Address,
                            Body->FastStart, kBodyFast);
}

// Differs from the other three call messages in the bit that marks fastStart.
int _QN_ProcessProgress(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                        int32_t DataOffset, const QN_H323_CALL_UUIE *Body)
{
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Progress\n");
    return H245AndFastStart(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, Body->Options, Body->H245Address,
                            Body->FastStart, QN_H323_PROGRESS_FAST_START);
}

// A forwarding request is handled by its alternative address alone, as the call moves elsewhere.
// For other reasons, h245Address and fastStart are handled as in the call messages.
int _QN_ProcessFacility(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                        int32_t DataOffset, const QN_H323_FACILITY_UUIE *Facility)
{
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Facility\n");
    if (Facility->Reason != kFacilityCallForwarded) {
        if ((Facility->Options & kFacH245) != 0 &&
            _QN_ExpectH245(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &Facility->H245Address) < 0)
            return -1;
        if ((Facility->Options & kFacFast) != 0 &&
            FastStart(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, Facility->FastStart) < 0)
            return -1;
        return 0;
    }
    if ((Facility->Options & kFacAlt) == 0)
        return 0;
    return _QN_ExpectCallforwarding(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &Facility->AlternativeAddress);
}

// Handles the message body first, then any H.245 messages tunnelled in the same PDU. A failure in
// the body returns -1 before the tunnelled ones are reached; a body without a case still lets them
// be handled.
int _QN_ProcessQ931(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                    int32_t DataOffset, const QN_H323_Q931 *Q931)
{
    const auto &body = Q931->UUIE.Pdu.Body;
    int r = 0;
    switch (body.Choice) {
    case QN_H323_BODY_SETUP:
        QN_StatsInc(QN_STATS_IDX_DpMatchH323Setup);
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Q.931 signal: setup\n");
        r = _QN_ProcessSetup(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &body.Setup);
        break;
    case QN_H323_BODY_CALL_PROCEEDING:
        QN_StatsInc(QN_STATS_IDX_DpMatchH323CallProceeding);
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Q.931 signal: callProceeding\n");
        r = _QN_ProcessCallProceeding(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &body.CallProceeding);
        break;
    case QN_H323_BODY_CONNECT:
        QN_StatsInc(QN_STATS_IDX_DpMatchH323Connect);
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Q.931 signal: connect\n");
        r = _QN_ProcessConnect(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &body.Connect);
        break;
    case QN_H323_BODY_ALERTING:
        QN_StatsInc(QN_STATS_IDX_DpMatchH323Alerting);
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Q.931 signal: alerting\n");
        r = _QN_ProcessAlerting(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &body.Alerting);
        break;
    case QN_H323_BODY_RELEASE_COMPLETE:
        QN_StatsInc(QN_STATS_IDX_DpMatchH323ReleaseComplete);
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Q.931 signal: releaseComplete\n");
        // The call is over, so the H.245 helpers of both directions are removed.
        QN_H245UnregistNatHelperforDualFlow(Flow);
        break;
    case QN_H323_BODY_FACILITY:
        QN_StatsInc(QN_STATS_IDX_DpMatchH323Facility);
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Q.931 signal: facility\n");
        r = _QN_ProcessFacility(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &body.Facility);
        break;
    case QN_H323_BODY_PROGRESS:
        QN_StatsInc(QN_STATS_IDX_DpMatchH323Progress);
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Q.931 signal: progress\n");
        r = _QN_ProcessProgress(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &body.Progress);
        break;
    default:
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Q.931 signal %d\n", body.Choice);
        break;
    }
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Q.931 signal process result: %d", r);
    if (r < 0)
        return -1;
    if ((Q931->UUIE.Pdu.Options & QN_H323_PDU_H245_CONTROL) != 0) {
        uint32_t n = Q931->UUIE.Pdu.H245Control.Count;
        // Limited to the array's capacity, as with the fastStart list.
        n = n < QN_H323_H245_CONTROL_CAP ? n : QN_H323_H245_CONTROL_CAP;
        for (uint32_t i = 0; i < n; i++) {
            int h =
                _QN_ProcessH245(Packet, Flow, IpHdrLen, Data, DataLen, DataOffset, &Q931->UUIE.Pdu.H245Control.Item[i]);
            QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Q.931 signal PDU_h245Control result: %d\n", h);
            if (h < 0)
                return -1;
        }
    }
    return 0;
}

// Runs when a forwarded call meets its expectation; like _QN_NatQ931Expect, it sets the default
// timeout only after the flow pair was built with result 0.
int _QN_NatCallforwardingExpect(QN_DP_KEY *Key, QN_EXP_FLOW *Exp, QN_DUAL_FLOW *DualFlow, uint32_t PacketLen)
{
    int r = QN_ExpFlow2DualFlowFollowMaster(Key, Exp, DualFlow, PacketLen);
    if (r == 0)
        QN_NatModifyDualFlowTimeOut(&DualFlow->Flow[0], QN_GetFlowDefaultTimeOut());
    return r;
}

// Entry point for call signalling, with the same loop and results as the H.245 handler. It does
// not look at FIN or RST; the H.245 helpers are removed on releaseComplete instead.
int QN_H323PayLoadNatQ931Handle(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow)
{
    QN_StatsInc(QN_STATS_IDX_DpMatchH323Q931NatAlg);
    QN_FLOW *rev = QN_Flow2RevFlow(Flow);
    if (!TrafficBothWays(Flow, rev)) {
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Until there's been traffic both ways, don't look in packets.\n");
        return 0;
    }
    QN_ENV_PACKET &e = Packet->EnvPacket;
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Pktlen = %u\n", e.DataLen);
    uint32_t ipHdrLen = (uint32_t)(e.L4Offset - e.L3Offset);
    uint8_t *data = nullptr;
    int32_t len = 0, off = 0;
    int ret = 0;
    QN_H323_Q931 *q = &QN_H323Records()->Q931;
    while (_QN_GetTpktData(Packet, ipHdrLen, Flow, &data, &len, &off) == 1) {
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "TPKT len=%d \n", len);
        int r = QN_H323DecodeQ931(data, (size_t)len, q);
        if (r < 0) {
            QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "Decoding error: %s\n",
                        r == H323_ERROR_BOUND ? "out of bound" : "out of range");
            ret = -1;
            break;
        }
        // A failure leaves the remaining units of the segment unexamined, while changes already
        // made stay in the packet.
        if (_QN_ProcessQ931(Packet, Flow, ipHdrLen, data, (uint32_t)len, off, q) < 0) {
            QN_LOG_H323(QN_LOG_LEVEL_ERROR, "Cannot process Q.931 message\n");
            ret = -2;
            break;
        }
    }
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "return %d\n", ret);
    return ret;
}
