// The H.323 gateway's shared core (see qn_nat_h323.h).
#include "qnconn/nat/qn_nat_h323.h"

#include <netinet/in.h>
#include <string.h>

#include "qnconn/base/dp_stats.h"
#include "qnconn/nat/qn_nat_ftp.h"
#include "qnconn/nat/qn_payload_nat.h"
#include "tessel/common/qn_log.h"

#define QN_LOG_PREFIX_NAT_H323 "<%s:%s:nat_h323>%s[%s:%d] "
#define QN_LOG_H323(Level, Format, ...)                                                                                \
    QN_LOG_EX(QN_LOG_MOD_DATAPATH, Level, QN_LOG_TAG_DATAPATH, "", QN_LOG_PREFIX_NAT_H323, Format, ##__VA_ARGS__)

uint32_t g_H323IpCheckBypass = 1;

QN_H323_RECORDS *QN_H323Records(void)
{
    static thread_local QN_H323_RECORDS s_Records;
    return &s_Records;
}

namespace {

bool AddrInside(uint32_t MsgLen, uint32_t Position)
{
    return Position <= MsgLen && MsgLen - Position >= 6;
}

uint32_t Read32(const uint8_t *P)
{
    uint32_t v;
    memcpy(&v, P, 4);
    return v;
}

} // namespace

uint8_t *_QN_GetUdpData(QN_OPAQUE_PACKET *Packet, int32_t *Len)
{
    QN_ENV_PACKET &e = Packet->EnvPacket;
    uint8_t *data = e.Buf + e.L4Offset + 8;
    *Len = data <= e.Tail ? static_cast<int32_t>(e.Tail - data) : 0;
    return data;
}

int _QN_GetTpktData(QN_OPAQUE_PACKET *Packet, uint32_t IpHdrLen, QN_FLOW *Flow, uint8_t **Data, int32_t *DataLen,
                    int32_t *DataOffset)
{
    (void)IpHdrLen; // the payload is located from the TCP header; its length from the tail
    QN_ENV_PACKET &e = Packet->EnvPacket;
    QN_FLOW_NAT_DATA *nd = QN_FlowNatData(Flow);
    uint8_t *l4 = e.Buf + e.L4Offset;
    int32_t tcpLen = e.Tail >= l4 + 20 ? (l4[12] >> 4) * 4 : 20;
    uint8_t *payload = l4 + tcpLen;
    int32_t total = payload < e.Tail ? static_cast<int32_t>(e.Tail - payload) : 0;
    if (total <= 0) {
        nd->H323TpktLen = 0;
        return 0;
    }
    int32_t at;
    if (*Data == nullptr) {
        if (total < 4 || payload[0] != 0x03 || payload[1] != 0x00) {
            if (nd->H323TpktLen == 0)
                return 0; // not TPKT
            QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "previous packet indicated separate TPKT Data of %hu bytes\n",
                        nd->H323TpktLen);
            if (total >= nd->H323TpktLen) {
                *Data = payload;
                *DataLen = nd->H323TpktLen;
                *DataOffset = 0;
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
        at = *DataOffset + *DataLen;
        if (at < 0 || at > total || total - at < 5 || payload[at] != 0x03 || payload[at + 1] != 0x00) {
            nd->H323TpktLen = 0;
            return 0;
        }
    }
    int32_t len = payload[at + 2] << 8 | payload[at + 3];
    if (len <= 3) {
        nd->H323TpktLen = 0;
        return 0;
    }
    if (len <= total - at) {
        *Data = payload + at + 4;
        *DataLen = len - 4;
        *DataOffset = at + 4;
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "TPKT tpktLen: %d, tcpDataLen: %d\n", len, total);
        nd->H323TpktLen = 0;
        return 1;
    }
    if (total - at == 4) {
        QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "separate TPKT header indicates there will be TPKT Data of %hu bytes\n",
                    static_cast<uint16_t>(len - 4));
        nd->H323TpktLen = static_cast<uint16_t>(len - 4);
        return 0;
    }
    QN_StatsInc(QN_STATS_IDX_DpMatchH323TCPFragmented);
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "incomplete TPKT tpktLen: %d, tcpDataLen: %d (fragmented?)\n", len, total);
    nd->H323TpktLen = 0;
    return 0;
}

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

int _QN_SetAddr(QN_OPAQUE_PACKET *Packet, uint32_t IpHdrLen, const uint8_t *Data, uint32_t DataLen, int32_t DataOffset,
                uint32_t Position, uint32_t Addr, uint16_t Port)
{
    (void)IpHdrLen;
    if (!AddrInside(DataLen, Position))
        return -1;
    QN_ENV_PACKET &e = Packet->EnvPacket;
    uint8_t *l4 = e.Buf + e.L4Offset;
    uint8_t *at;
    if (e.Buf[e.L3Offset + 9] == IPPROTO_TCP)
        at = l4 + (l4[12] >> 4) * 4 + DataOffset + Position;
    else
        at = l4 + 8 + DataOffset + Position;
    // The message was handed out from this packet: its octets must be the ones written.
    if (at != Data + Position || at + 6 > e.Tail)
        return -1;
    uint8_t six[6];
    memcpy(six, &Addr, 4);
    six[4] = static_cast<uint8_t>(Port >> 8);
    six[5] = static_cast<uint8_t>(Port);
    uint8_t *tail = e.Tail;
    _QN_NatContentMangle(at, 6, reinterpret_cast<const char *>(six), 6, &tail, 0);
    Packet->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
    return 0;
}

int _QN_SetH225Addr(QN_OPAQUE_PACKET *Packet, uint32_t IpHdrLen, const uint8_t *Data, uint32_t DataLen,
                    int32_t DataOffset, const QN_H323_TRANSPORT_ADDRESS *Ta, uint32_t Addr, uint16_t Port)
{
    if (_QN_SetAddr(Packet, IpHdrLen, Data, DataLen, DataOffset, Ta->Ip, Addr, Port) != 0)
        return -1;
    QN_StatsInc(QN_STATS_IDX_DpMatchH323H225Nat);
    return 0;
}

int _QN_SetH245Addr(QN_OPAQUE_PACKET *Packet, uint32_t IpHdrLen, const uint8_t *Data, uint32_t DataLen,
                    int32_t DataOffset, const QN_H245_TRANSPORT_ADDRESS *Ta, uint32_t Addr, uint16_t Port)
{
    if (_QN_SetAddr(Packet, IpHdrLen, Data, DataLen, DataOffset, Ta->Network, Addr, Port) != 0)
        return -1;
    QN_StatsInc(QN_STATS_IDX_DpMatchH323H245Nat);
    QN_LOG_H323(QN_LOG_LEVEL_DEBUG, "SetH245Addr\n");
    return 0;
}
