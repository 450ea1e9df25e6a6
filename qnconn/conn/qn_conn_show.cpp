// Text forms of the tunnel layer's objects. The printers work on copies (host copies, link copies,
// connection copies), so no table lock is held while text is formatted.
#include "qnconn/conn/qn_conn_show.h"

#include <arpa/inet.h>
#include <string.h>

#include <new>

#include "qnconn/base/qn_err.h"
#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_cfg.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_obj.h"
#include "qnconn/conn/qn_conn_query.h"
#include "qnconn/netio/netio_tables.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_rcu.h"

// Turns hosts, links, tunnel flows and connections into text. The printers move a cursor through
// the caller's buffer with QN_SEPrintf and share a QN_TEXT_END, whose Cut flag tells at the end
// whether the text fitted. Connections take two steps: _QN_ConnInfoCopy_NL flattens a live
// connection into a QN_CONN_INFO, and ConnReport formats that copy. QN_ConnListDup makes such
// copies for the whole table, to be printed later by QN_ConnInfoToStr and released with
// QN_ConnListDupFree, while QN_ConnEntryToStr_NL does both steps at once for one connection.
std::atomic<uint64_t> g_LoadTs{0};

namespace {

const char *Name(const char *const *Names, size_t Count, uint32_t Index, const char *Other)
{
    // Codes come straight from stored fields, so one past the end of its table gets the fallback
    // text instead of an access outside the array.
    return Index < Count ? Names[Index] : Other;
}

// These tables are indexed by the numeric code, so a name's position is its meaning: link state 2
// prints UP and connection mode 4 prints RAW. Add a name at the index of its code and do not
// reorder.
const char *const kLinkStateNames[] = {"INIT", "DOWN", "UP", "NONE"};
const char *const kLinkModeNames[] = {"UDP", "RAW"};
const char *const kLinkTypeNames[] = {"P2P", "C2P", "C2C"};
const char *const kConnModeNames[] = {"Normal", "Transparent", "Obsolete", "LargeL2", "RAW"};
// In this and the next two tables index 0 is an empty text, so an algorithm that is not set leaves
// a gap in the crypto line and no word.
const char *const kCipherNames[] = {"", "AES", "DES", "3DES", "SM4"};
const char *const kHmacNames[] = {"", "MD5", "SHA1-96", "SHA256-128", "SM3"};
// The indexes must agree with the AsymAlgo values that _QN_CryptoToCryptoInfo assigns: 1 for RSA,
// 2 for SM2 and 3 for PQC-MLKEM.
const char *const kAsymNames[] = {"", "RSA", "SM2", "PQC-MLKEM"};
const char *const kCipherMethodNames[] = {"ECB", "CBC"};
const char *const kSaStateNames[] = {"Idle", "Negotiating", "Negotiate_finished", "Working", "TimeWait"};
const char *const kLttStateNames[] = {"Idle", "Creating", "Created"};

// Valid for real arrays only; given a pointer it would divide the pointer's size and yield a wrong
// count.
#define N_OF(a) (sizeof(a) / sizeof((a)[0]))

// The 16 bytes as eight "%02x%02x" groups joined by ":".
char *Ip6Groups(char *P, QN_TEXT_END &End, const uint8_t *B)
{
    // Zeros are not shortened: the loopback address prints as seven groups of 0000 and a last
    // group of 0001. The bytes are taken in memory order, so they must be in network order.
    for (int i = 0; i < 8; i++)
        P = QN_SEPrintf(P, End, "%s%02x%02x", i == 0 ? "" : ":", B[2 * i], B[2 * i + 1]);
    return P;
}

// Lower-case hexadecimal of Len bytes into Out (room for 2 x Len + 1).
void Hex(const uint8_t *B, size_t Len, char *Out, size_t Room)
{
    // The terminator is written before the loop, so a length of 0 gives an empty string. Bytes
    // 0x0a and 0xff become "0aff". Room must be at least 1.
    char *p = Out;
    char *end = Out + Room;
    *p = '\0';
    for (size_t i = 0; i < Len; i++)
        p = QN_SEPrintf(p, end, "%02hhx", B[i]);
}

} // namespace

// Appends one row for a host to the text already in Buf. Unusable arguments return 0, the same as
// success, unlike in the link printer.
int QN_HostInfoToStr_NL(const QN_HOST_INFO_COPY *Host, char *Buf, int32_t Size)
{
    if (Host == nullptr || Buf == nullptr || Size <= 0)
        return 0;
    QN_TEXT_END end = QN_TextEnd(Buf, static_cast<size_t>(Size));
    // Buf must hold a terminated string on entry, even if it is empty, because the row starts at
    // its end. The limit of Size - 1 keeps the cursor inside the buffer when no terminator is
    // found: with Size 16 it stands at most at index 15.
    char *p = Buf + strnlen(Buf, static_cast<size_t>(Size - 1));
    // The column before the interface count is inverted: it prints 1 when ConfigFlag is 0.
    p = QN_SEPrintf(p, end, "%10d  %8d  %7d/%-6d  %7d  %d", static_cast<int>(Host->CustomerId),
                    static_cast<int>(Host->SiteId), Host->ConnRefCnt, Host->UpConnCnt, (Host->ConfigFlag == 0) ? 1 : 0,
                    Host->IfNum);
    bool visited = false;
    // The bracket opens at the first entry, before its addresses are looked at. An entry with
    // neither family is then skipped, but visited is already set, so the closing bracket is
    // printed to match.
    for (const QN_HOST_IF_COPY &e : Host->Ifs) {
        if (!visited)
            p = QN_SEPrintf(p, end, "(");
        visited = true;
        const bool v4 = (e.Flags & QN_HOST_IF_HAS_IPV4) != 0;
        const bool v6 = (e.Flags & QN_HOST_IF_HAS_IPV6) != 0;
        if (!v4 && !v6)
            continue;
        p = QN_SEPrintf(p, end, " [%u.%u]", e.VpnId, e.SiteIpId);
        if (v4) {
            const uint8_t *b = reinterpret_cast<const uint8_t *>(&e.Ip4Addr);
            p = QN_SEPrintf(p, end, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        }
        if (v6) {
            // An entry with both families prints as one item, with the IPv4 address, a dash and
            // the IPv6 groups.
            if (v4)
                p = QN_SEPrintf(p, end, "-");
            p = Ip6Groups(p, end, e.Ip6Addr.In6.U6Addr8);
        }
    }
    if (visited)
        p = QN_SEPrintf(p, end, " )");
    QN_SEPrintf(p, end, "\n");
    // A host's interface entries have no bound: a row that did not fit says so.
    return end.Cut ? QN_ERR_QNCONN_CONVERT_TO_STR_FAILED : 0;
}

// Writes the report of one link from the start of Buf, overwriting what was there. The result is 0
// when all of it fitted and the conversion error otherwise.
int QN_LinkEntryToStr_NL(const QN_LINK_INFO *Link, char *Buf, int32_t Size)
{
    if (Link == nullptr || Buf == nullptr || Size <= 0)
        return QN_ERR_QNCONN_CONVERT_TO_STR_FAILED;
    const QN_CONF_LINK *c = &Link->LinkConf;
    const QN_STATS_LINK *s = &Link->LinkStats;
    QN_TEXT_END end = QN_TextEnd(Buf, static_cast<size_t>(Size));
    char *p = Buf;
    *p = '\0';
    char k[32];
    QN_SNPrintf(k, sizeof(k), "{%u}", QN_ConfLinkId(c));
    char ifName[256] = "unknown";
    // The outgoing interface is found through the WAN id and the local VPN id. A negative id ends
    // the test before it is cast to 16 bits, and either failure sets the name to "unknown" again,
    // whatever a failed name lookup left in the array.
    const int ifId = QN_WanGetPhyIfId(c->WanId, c->LocalVpnId);
    if (ifId < 0 || QN_IfGetName(static_cast<uint16_t>(ifId), ifName, sizeof(ifName)) != 0)
        QN_SafeStrCopy(ifName, sizeof(ifName), "unknown");
    p = QN_SEPrintf(p, end, "Link {%u}\n", QN_ConfLinkId(c));
    p = QN_SEPrintf(p, end, "**Config**\n");
    p = QN_SEPrintf(p, end, "%s State: %s\n", k, Name(kLinkStateNames, N_OF(kLinkStateNames), Link->State, "NONE"));
    p = QN_SEPrintf(p, end, "%s WanId: %u\n", k, c->WanId);
    p = QN_SEPrintf(p, end, "%s LocalVpnId: %u\n", k, c->LocalVpnId);
    p = QN_SEPrintf(p, end, "%s LocalOutIf: %s\n", k, ifName);
    p = QN_SEPrintf(p, end, "%s PeerWanId: %u\n", k, c->PeerSiteIpId);
    p = QN_SEPrintf(p, end, "%s PeerVpnId: %u\n", k, c->PeerVpnId);
    p = QN_SEPrintf(p, end, "%s PeerHostId: %u\n", k, c->PeerSiteId);
    // Both families are read through the same 16-byte view; for IPv4 only the first four bytes are
    // printed. The IPV6 flag of the configuration decides which reading applies.
    const uint8_t *l = Link->LocalIp.In6.In6.U6Addr8;
    const uint8_t *r = Link->PeerIp.In6.In6.U6Addr8;
    if ((c->Flags & QN_CONF_LINK_IPV6) == 0) {
        p = QN_SEPrintf(p, end, "%s Link-Tuple: %u.%u.%u.%u:%u ==> %u.%u.%u.%u:%u\n", k, l[0], l[1], l[2], l[3],
                        c->LocalSitePort, r[0], r[1], r[2], r[3], c->PeerSitePort);
    } else {
        p = QN_SEPrintf(p, end, "%s Link-Tuple: ", k);
        p = Ip6Groups(p, end, l);
        p = QN_SEPrintf(p, end, "[%u] ==> ", c->LocalSitePort);
        p = Ip6Groups(p, end, r);
        p = QN_SEPrintf(p, end, "[%u]\n", c->PeerSitePort);
    }
    p = QN_SEPrintf(p, end, "%s LastReplyRx Ts: %u\n", k, Link->LastReplyRxTicks);
    p = QN_SEPrintf(p, end, "%s LastRequestTx Ts: %u\n", k, Link->LastRequestTxTicks);
    // Mode 2 passes the text converter; it has no name of its own.
    p = QN_SEPrintf(p, end, "%s Mode: %s\n", k, Name(kLinkModeNames, N_OF(kLinkModeNames), c->Mode, "UNKNOWN"));
    p = QN_SEPrintf(p, end, "%s Role: %s\n", k, (c->Flags & QN_CONF_LINK_ROLE) ? "Responder" : "Initiator");
    p = QN_SEPrintf(p, end, "%s Type: %s\n", k,
                    Name(kLinkTypeNames, N_OF(kLinkTypeNames), QN_ConfLinkType(c), "UNKNOWN"));
    p = QN_SEPrintf(p, end, "%s Simulate: %u\n", k, (c->Flags & QN_CONF_LINK_SIMU) ? 1U : 0U);
    p = QN_SEPrintf(p, end, "%s ProtoVer: %u\n", k, c->ProtoVersion);
    p = QN_SEPrintf(p, end, "%s Flags: %s %s %s\n", k, (c->Flags & QN_CONF_LINK_PERSISTENT) ? "Persistent" : "",
                    (c->Flags & QN_CONF_LINK_IPV6) ? "IPv6" : "IPv4", (c->Flags & QN_CONF_LINK_LEASED) ? "Leased" : "");
    p = QN_SEPrintf(p, end, "%s Mtu: %u\n", k, Link->Mtu);
    p = QN_SEPrintf(p, end, "%s Keepalive(int/to): %u,%u\n", k, c->KeepaliveInterval, c->KeepaliveTimeout);
    p = QN_SEPrintf(p, end, "**Statistic**\n");
    // Jitter, round trip and loss are kept in eighths, so the shift by 3 gives whole units and
    // drops the fraction: a stored 83 prints as 10.
    p = QN_SEPrintf(p, end, "%s Jitter(sm/rt): %u,%u\n", k, s->Jitter >> 3, s->RealTimeJitter >> 3);
    p = QN_SEPrintf(p, end, "%s Rtt(sm/rt): %u,%u\n", k, s->Latency >> 3, s->RealTimeLatency >> 3);
    p = QN_SEPrintf(p, end, "%s SRttThresh: %d\n", k, c->Thresh);
    p = QN_SEPrintf(p, end, "%s Rcv Loss(sm/rt): %u,%u\n", k, s->RcvLossRate >> 3, s->RealTimeRcvLossRate >> 3);
    p = QN_SEPrintf(p, end, "%s Send Loss(sm/rt): %u,%u\n", k, s->SndLossRate >> 3, s->RealTimeSndLossRate >> 3);
    p = QN_SEPrintf(p, end, "%s Data(txbytes/rxbytes/txpkts/rxpkts): %lu,%lu,%u,%u\n", k,
                    static_cast<unsigned long>(s->SendBytes), static_cast<unsigned long>(s->RecvBytes), s->SendPkts,
                    s->RecvPkts);
    p = QN_SEPrintf(p, end, "%s Ctrl(txpkts/rxpkts): %u,%u\n", k, s->SendCtrls, s->RecvCtrls);
    p = QN_SEPrintf(p, end, "  \n");
    return end.Cut ? QN_ERR_QNCONN_CONVERT_TO_STR_FAILED : 0;
}

int QN_LttFlowStatsToStr(const ORV_TCP_FLOW_STATS *Stats, const ORV_TCP_FLOW_STATS_INTERNAL *Internal,
                         const QN_5TUPLE *Tuple, char *Buf, int32_t Size)
{
    if (Stats == nullptr || Internal == nullptr || Tuple == nullptr || Buf == nullptr || Size <= 0)
        return -EINVAL;
    // The address type is checked before Buf is written, so a flow of unknown type leaves the
    // caller's text as it was. IPv4 and IPv6 are the two types accepted.
    if (Tuple->IpType != QN_IN_ADDR_TYPE_IPV4 && Tuple->IpType != QN_IN_ADDR_TYPE_IPV6)
        return QN_ERR_UNKNOW_IPTYPE;
    QN_TEXT_END end = QN_TextEnd(Buf, static_cast<size_t>(Size));
    char *p = Buf;
    *p = '\0';
    const uint8_t *s = Tuple->SrcIp.In6.In6.U6Addr8;
    const uint8_t *d = Tuple->DstIp.In6.In6.U6Addr8;
    if (Tuple->IpType == QN_IN_ADDR_TYPE_IPV4) {
        p = QN_SEPrintf(p, end, "%u.%u.%u.%u:%u %u.%u.%u.%u:%u", s[0], s[1], s[2], s[3], Tuple->SrcPort, d[0], d[1],
                        d[2], d[3], Tuple->DstPort);
    } else {
        p = Ip6Groups(p, end, s);
        p = QN_SEPrintf(p, end, "[%u] ", Tuple->SrcPort);
        p = Ip6Groups(p, end, d);
        p = QN_SEPrintf(p, end, "[%u]", Tuple->DstPort);
    }
    const ORV_TCP_FLOW_STATS_INTERNAL *i = Internal;
    // The row has no labels: a reader knows a value by its column alone. A new value must be added
    // to the format and to the arguments at the same position, and whatever prints the column
    // headings must follow.
    QN_SEPrintf(p, end,
                "\t %lu,%lu\t %u\t %u\t %u,%u\t %u\t %lu,%lu %u,%u\t %u\t %u\t %u\t %u,%u,%u,%u\t %u,%u,%u,%u\t %u\t "
                "%u,%u\t %u\t %u\t %u,%u,%u\n",
                static_cast<unsigned long>(Stats->StartTimeMS), static_cast<unsigned long>(Stats->LifeTimeMS),
                Stats->HandshakeMS, Stats->SRttMS, Stats->TxFactor, Stats->LossFactor, Stats->RxReorderCnt,
                static_cast<unsigned long>(Stats->TxDataBytes), static_cast<unsigned long>(Stats->RxDataBytes), i->CWnd,
                i->RWnd, i->SmBpms, i->MinRtt, i->InFlightBytes, i->L2WInQLen, i->L2WOutQLen, i->W2LInQLen,
                i->W2LOutQLen, i->RecEnterNormals, i->RecEnterCongests, i->RecLeaveNormals, i->RecLeaveCongests,
                i->RtoCnt, i->PoolLowDiscards[0], i->PoolLowDiscards[1], i->MemLowDiscards,
                static_cast<unsigned>(i->ExpnInc), static_cast<unsigned>(i->IsCongest),
                static_cast<unsigned>(i->IsReordered), static_cast<unsigned>(i->IsConservative));
    return end.Cut ? QN_ERR_QNCONN_CONVERT_TO_STR_FAILED : 0;
}

// ---- connections ----

void _QN_CryptoToCryptoInfo(const QN_CONN_CRYPTO *Crypto, QN_CRYPTO_INFO *Info)
{
    // Clearing first makes the null case complete: a connection without crypto keeps suite 0,
    // which ConnReport prints as "Crypto: None".
    memset(Info, 0, sizeof(*Info));
    if (Crypto == nullptr)
        return;
    Info->CipherKeyLen = Crypto->CipherKeyLen;
    Info->HmacKeyLen = Crypto->HmacKeyLen;
    Info->AsymPubKeyLen = 0; // no key agreement runs: no peer public key is held
    // The ESP bit is translated to the report's own bit, while the IKE mode bits are copied where
    // they stand. So the crypto flags and the report flags must keep the IKE mode at the same bit
    // positions.
    const uint8_t cf = Crypto->Flags.load(std::memory_order_relaxed);
    uint8_t f = 0;
    if (cf & QN_CONN_CRYPTO_F_ESP)
        f |= QN_CRYPTO_INFO_IPSEC;
    f |= cf & QN_CONN_CRYPTO_F_IKE_MASK;
    if (Crypto->State.load(std::memory_order_relaxed) & QN_CONN_CRYPTO_S_KEY_UPDATE)
        f |= QN_CRYPTO_INFO_PSK_UPDATE;
    Info->Flags = f;
    Info->CryptoSuite = Crypto->CryptoSuite;
    Info->EncryptAlgo = Crypto->EncryptAlgo;
    Info->HmacAlgo = Crypto->HmacAlgo;
    Info->CipherMethod = Crypto->Method;
    // The asymmetric algorithm is not read from the crypto object but derived from its suite. A
    // suite that is not listed gives 0, which prints as an empty name.
    switch (Crypto->CryptoSuite) {
    case QN_CRYPTO_SUITE_IPSEC_IKE_SM2_SM4_HMAC_SM3:
        Info->AsymAlgo = 2;
        break;
    case QN_CRYPTO_SUITE_IPSEC_IKE_RSA_AES128_HMAC_SHA1_96:
        Info->AsymAlgo = 1;
        break;
    case QN_CRYPTO_SUITE_IPSEC_IKEV2_PQC_MLKEM_AES256_SHA256_128:
        Info->AsymAlgo = 3;
        break;
    default:
        Info->AsymAlgo = 0;
        break;
    }
    // Each key slot is one SA: its state and its SPI (the key's stamp). The key bytes stay.
    for (int i = 0; i < 2; i++) {
        Info->Sa[i].State = Crypto->Key[i].State;
        Info->Sa[i].PskSpi = Crypto->Key[i].KeyTimestamp;
    }
}

// Copies a live connection into a report record. The caller must keep the connection from being
// freed meanwhile, for example with a read section. Fields are read one by one while traffic goes
// on, so counters in one copy may be from slightly different moments.
void _QN_ConnInfoCopy_NL(const QN_CONN *Conn, QN_CONN_INFO *Info)
{
    Info->VpnId = Conn->VpnId;
    Info->ConnId = Conn->Id;
    // The buddy id is passed on only for a duplicated connection; the report then uses a nonzero
    // id as the sign for "Dup" and for its Buddy line.
    Info->BuddyConnId = QN_ConnIsDupConn_NL(Conn) ? Conn->BuddyConnId.load(std::memory_order_relaxed) : 0;
    const uint8_t mode = QN_ConnModeOf(Conn);
    const uint8_t state = QN_ConnStateOf(Conn);
    // Mode, state and protocol version share one 16-bit word. State and version are cut to three
    // bits before shifting, so an out-of-range value cannot spill into the neighbouring field.
    uint16_t w = static_cast<uint16_t>((mode & QN_CONN_INFO_MODE_MASK) | ((state & 7U) << QN_CONN_INFO_STATE_SHIFT) |
                                       ((Conn->ProtoVersion & 7U) << QN_CONN_INFO_PROTO_SHIFT));
    if (QN_ConnIsMaster(Conn))
        w |= QN_CONN_INFO_MASTER;
    if (Conn->Passive)
        w |= QN_CONN_INFO_PASSIVE;
    if (Conn->C2P)
        w |= QN_CONN_INFO_C2P;
    // The probe exchange takes IPv6 flows away when the peer does not carry them.
    if (Conn->V6Uflow && Conn->V6Cap.load())
        w |= QN_CONN_INFO_V6UFLOW;
    if (Conn->L2OnlyEncapIpHdr)
        w |= QN_CONN_INFO_L2ONLY;
    if (Conn->ReportPmtuIgnored)
        w |= QN_CONN_INFO_REPORT_PMTU_IGNORED;
    Info->ModeWord = w;
    uint8_t f = 0;
    if (Conn->ClearDFFlag)
        f |= QN_CONN_INFO_F_CLEAR_DF;
    if (Conn->Flags & QN_CONN_F_PERSISTENT)
        f |= QN_CONN_INFO_F_PERSISTENT;
    // Minimum usage, like backup below, counts as set when either the connection's own member or
    // its flag bit says so.
    if (Conn->MinUsage || (Conn->Flags & QN_CONN_F_MIN_USAGE))
        f |= QN_CONN_INFO_F_MIN_USAGE;
    if (Conn->Backup || (Conn->Flags & QN_CONN_F_BACKUP))
        f |= QN_CONN_INFO_F_BACKUP;
    if (Conn->Flags & QN_CONN_F_LTT_DEL_EOP_RESET)
        f |= QN_CONN_INFO_F_LTT_DEL_EOP_RESET;
    if (Conn->LttSet != nullptr)
        f |= QN_CONN_INFO_F_HAS_ENGINE_LTT;
    const uint8_t stf = Conn->StateFlags.load(std::memory_order_relaxed);
    if (stf & QN_CONN_SF_PATH_CHANGE)
        f |= QN_CONN_INFO_F_PATH_CHANGE;
    if (stf & QN_CONN_SF_LTT_RECOVER)
        f |= QN_CONN_INFO_F_LTT_RECOVER;
    Info->Flags = f;
    Info->Timestamp = Conn->TimeStamp;
    // Path ids are signed in the connection and unsigned in the copy. The bits are kept, so -1
    // becomes 4294967295 here, and the live report turns it back into -1 by reading it as signed.
    for (int i = 0; i < 6; i++) {
        Info->Path[i] = static_cast<uint32_t>(Conn->Path[i]);
        Info->NewPath[i] = static_cast<uint32_t>(Conn->NewPath[i]);
    }
    Info->SessionId = Conn->SessionId;
    Info->MinTxKBytes = Conn->MinTxKBps;
    Info->CfgMtu = Conn->CfgMtu;
    Info->QNConnMtu = Conn->QNConnMtu.load(std::memory_order_relaxed);
    Info->InitRtt = Conn->InitRtt;
    Info->KeepaliveInterval = Conn->KeepaliveInterval;
    Info->KeepaliveTimeout = Conn->KeepaliveTimeout;
    Info->ProbeTimeout = Conn->ProbeTimeout;
    Info->KeepaliveRcvTicks = Conn->KeepaliveRcvTicks.load(std::memory_order_relaxed);
    Info->KeepaliveSndTicks = Conn->KeepaliveSndTicks.load(std::memory_order_relaxed);
    Info->ShaperId = Conn->ShaperId;
    Info->PolicyId = Conn->PolicyId;
    Info->LanId = Conn->LanId;
    Info->Tos = Conn->Tos;
    Info->WanId = Conn->WanId;
    _QN_CryptoToCryptoInfo(Conn->Crypto, &Info->Crypto);
    Info->SlaCfg = Conn->SlaCfg;
    Info->SlaStats = Conn->SlaStats;
    // The statistics are cleared and then filled member by member, so one that has no source here
    // reads 0 and not leftover memory.
    memset(&Info->Stats, 0, sizeof(Info->Stats));
    Info->Stats.RxPackets = Conn->Stats.RxPackets;
    Info->Stats.TxPackets = Conn->Stats.TxPackets;
    Info->Stats.RxBytes = Conn->Stats.RxBytes;
    Info->Stats.TxBytes = Conn->Stats.TxBytes;
    Info->Stats.UserRxPackets = Conn->Stats.UserRxPackets;
    Info->Stats.UserTxPackets = Conn->Stats.UserTxPackets;
    Info->Stats.UserRxBytes = Conn->Stats.UserRxBytes;
    Info->Stats.UserTxBytes = Conn->Stats.UserTxBytes;
    Info->Stats.DupLaterDropBytes = QN_ConnDupLaterDropBytes(&Conn->Stats);
    // Maps each drop reason to its report member by position, so the list must follow the
    // numbering of the QN_CONN_DROP_* values. When a reason is added, add its member too: a
    // missing initializer would be a null member pointer, which the loop below would use.
    uint32_t QN_CONN_STATS_INFO::*const drops[QN_CONN_DROP_MAX] = {
        &QN_CONN_STATS_INFO::PktDrop_ConnNotReady,  &QN_CONN_STATS_INFO::PktDrop_NoLink,
        &QN_CONN_STATS_INFO::PktDrop_NoLsw,         &QN_CONN_STATS_INFO::PktDrop_TxContFailed,
        &QN_CONN_STATS_INFO::PktDrop_TxHookFailed,  &QN_CONN_STATS_INFO::PktDrop_RxHookFailed,
        &QN_CONN_STATS_INFO::PktDrop_EncryptErr,    &QN_CONN_STATS_INFO::PktDrop_DecryptErr,
        &QN_CONN_STATS_INFO::PktDrop_NoEngineOrWan, &QN_CONN_STATS_INFO::PktDrop_EngineRxFailed,
        &QN_CONN_STATS_INFO::PktDrop_NoMasterConn};
    for (uint32_t i = 0; i < QN_CONN_DROP_MAX; i++)
        Info->Stats.*drops[i] = Conn->PktDrop[i].load(std::memory_order_relaxed);
    Info->Stats.PmtuIgnoredCount = Conn->PmtuIgnoredCnt.load(std::memory_order_relaxed);
    // The engine part is emptied before LttSet is tested, so a connection without tunnels gets
    // zeros and an empty list, even when Info was used before.
    memset(&Info->EngineLtt, 0, sizeof(Info->EngineLtt));
    Info->Ltt.clear();
    QN_ENG_LTT_CFG *set = Conn->LttSet;
    if (set == nullptr)
        return;
    QN_ENGINE_LTT_INFO *e = &Info->EngineLtt;
    e->LocalIp4 = set->LocalIp4;
    e->PeerIp4 = set->PeerIp4;
    memcpy(e->LocalIp6, set->LocalIp6, 16);
    memcpy(e->PeerIp6, set->PeerIp6, 16);
    e->LttBaseMtu = set->Mtu;
    e->Flags = static_cast<uint16_t>((QN_ConnLttIsMaxTxMode(set) ? QN_ENGINE_LTT_INFO_MAX_TX_MODE : 0) |
                                     (QN_ConnLttIsIpv6(set) ? QN_ENGINE_LTT_INFO_IPV6 : 0) |
                                     ((set->Flags & QN_ENG_LTT_CFG_FLAG_CREATING) ? QN_ENGINE_LTT_INFO_CREATING : 0));
    e->TcpTunNum = set->TcpTunNum;
    e->UdpTunNum = set->UdpTunNum;
    // Entries hold the TCP tunnels first and the UDP tunnels after them, and ConnReport relies on
    // that order to tell them apart. The second loop bound keeps the index inside the array if the
    // two counts add up to more than it holds.
    const uint32_t n = static_cast<uint32_t>(set->TcpTunNum) + set->UdpTunNum;
    for (uint32_t i = 0; i < n && i < QN_CONN_LTT_MAX; i++) {
        QN_LTT_INFO t;
        memset(&t, 0, sizeof(t));
        t.LttTid = set->Entry[i].LttTid;
        const QN_LTT_TUN_INFO &en = set->Entry[i];
        const QN_CONN_LTT_COUNTERS &ct = QN_ConnLttCounters(set)[i];
        t.AltPort = en.BackPort;
        t.SrcPort = en.SrcPort;
        t.DstPort = en.DstPort;
        t.EngineId = en.EngineId;
        // State bits as they are; RTO, long zero window and recovering one bit lower (no master bit).
        const uint8_t f = __atomic_load_n(&en.Flags, __ATOMIC_RELAXED);
        // Bits 4, 5 and 6 move to 3, 4 and 5, where ConnReport picks them out. A source value of
        // 0x50 shifts to 0x28, so the three digits print as (101).
        t.Flags = static_cast<uint8_t>((f & QN_ENG_LTT_STATE_MASK) | ((f >> 1) & 0x38U));
        // An entry without an effective MTU of its own, marked by 0, reports the base MTU of the
        // set.
        t.EffectiveMtu = en.EffectiveMtu != 0 ? en.EffectiveMtu : set->Mtu;
        // The slots are received packets, sent packets, received bytes and sent bytes, and the
        // control counters use the same order. ConnReport prints the bytes first, so it reads
        // slots 2, 3, 0 and 1.
        t.LttStatistic[0] = ct.RxPackets;
        t.LttStatistic[1] = ct.TxPackets;
        t.LttStatistic[2] = ct.RxBytes;
        t.LttStatistic[3] = ct.TxBytes;
        t.LttCtrlStatistic[0] = ct.RxCtrlPackets;
        t.LttCtrlStatistic[1] = ct.TxCtrlPackets;
        t.LttCtrlStatistic[2] = ct.RxCtrlBytes;
        t.LttCtrlStatistic[3] = ct.TxCtrlBytes;
        t.SmoothSRtt = ct.Sla.ConnSmoothSRtt;
        t.SRtt = ct.Sla.ConnSRtt;
        t.SmoothJitter = ct.Sla.ConnSmoothJitter;
        t.Jitter = ct.Sla.ConnJitter;
        t.SmoothLossRate = ct.Sla.ConnSmoothLossRate;
        t.LossRate = ct.Sla.ConnLossRate;
        t.PeerSmoothLossRate = ct.Sla.ConnPeerSmoothLossRate;
        t.PeerLossRate = ct.Sla.ConnPeerLossRate;
        // Growing the list may throw std::bad_alloc; QN_ConnListDup catches it around its call of
        // this function.
        Info->Ltt.push_back(t);
    }
}

// Returns a list that the caller owns and gives back with QN_ConnListDupFree, or null when the
// list object itself cannot be allocated. If memory runs out later, the callback logs the
// connection, returns false to the walk, and the list as built so far is still returned.
QN_CONN_INFO_LIST *QN_ConnListDup(void)
{
    QN_CONN_INFO_LIST *list = new (std::nothrow) QN_CONN_INFO_LIST();
    if (list == nullptr) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Alloc memory[%zu] for conn list failed!\n",
               sizeof(QN_CONN_INFO_LIST));
        return nullptr;
    }
    // The walk holds the list still; each connection is read through the id table inside one
    // read section, so none is freed while it is copied.
    QN_ConnWalk([list](const QN_CONN_DUMP_VIEW &View) {
        const uint32_t id = View.Info.Config.IdWord;
        bool ok = true;
        QN_RcuReadLock();
        // The walk supplies only the id; the connection is looked up again. One that is not found
        // adds no entry and is not a failure.
        const QN_CONN *c = QN_ConnLookupById_RCU(id);
        if (c != nullptr) {
            try {
                // The entry is created in the list first and filled in place, which saves a second
                // copy of a large record. The exception must be caught here so that the read
                // section is still closed below.
                list->emplace_back();
                _QN_ConnInfoCopy_NL(c, &list->back());
            } catch (const std::bad_alloc &) {
                ok = false;
            }
        }
        QN_RcuReadUnlock();
        // The message is written after the read section has ended, from the id alone, because the
        // connection may be gone by then.
        if (!ok)
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
                   "Alloc memory[%zu] for conn info failed, curr conn[%u:%u:%u]!\n", sizeof(QN_CONN_INFO),
                   QN_CONN_ID_NETID(id), QN_CONN_ID_LABEL(id), QN_CONN_ID_VNI(id));
        return ok;
    });
    return list;
}

void QN_ConnListDupFree(QN_CONN_INFO_LIST *List)
{
    // Accepts the null that QN_ConnListDup returns on failure, since deleting a null pointer does
    // nothing.
    delete List;
}

namespace {

// The connection report. Live selects the forms of the report made straight from a live
// connection (signed path ids, the older crypto headings).
int ConnReport(const QN_CONN_INFO *Info, char *Buf, int32_t Size, bool Live)
{
    // On success the result is the length of the text without its terminator, not 0 as in the link
    // printer. Null pointers, a size below 1 and text that did not fit give the conversion error.
    if (Info == nullptr || Buf == nullptr || Size <= 0)
        return QN_ERR_QNCONN_CONVERT_TO_STR_FAILED;
    QN_TEXT_END end = QN_TextEnd(Buf, static_cast<size_t>(Size));
    char *p = Buf;
    *p = '\0';
    const uint32_t id = Info->ConnId;
    char k[32];
    // The bracketed id is built once and put in front of the detail lines, so a line can still be
    // tied to its connection when many reports follow each other.
    QN_SNPrintf(k, sizeof(k), "{%u:%u:%u}", QN_CONN_ID_NETID(id), QN_CONN_ID_LABEL(id), QN_CONN_ID_VNI(id));
    const uint16_t w = Info->ModeWord;
    const bool master = (w & QN_CONN_INFO_MASTER) != 0;
    // The engine block holds zeros when there are no tunnels, so its flags and base MTU are used
    // only behind this test. A connection without tunnels is therefore labelled IPv4.
    const bool hasLtt = (Info->Flags & QN_CONN_INFO_F_HAS_ENGINE_LTT) != 0;
    const QN_ENGINE_LTT_INFO *e = &Info->EngineLtt;
    const uint8_t f = Info->Flags;

    p = QN_SEPrintf(p, end, "Conn %s [%u]\n", k, id);
    p = QN_SEPrintf(p, end, "**Config**\n");
    p = QN_SEPrintf(p, end, "%s Vpn: %u\n", k, Info->VpnId);
    p = QN_SEPrintf(p, end, "%s Mode: %s\n", k,
                    Name(kConnModeNames, N_OF(kConnModeNames), w & QN_CONN_INFO_MODE_MASK, "UNKNOWN"));
    p = QN_SEPrintf(p, end, "%s State: %s\n", k,
                    QN_ConnStateName((w & QN_CONN_INFO_STATE_MASK) >> QN_CONN_INFO_STATE_SHIFT));
    p = QN_SEPrintf(p, end, "%s ProtoVer: %u\n", k, (w & QN_CONN_INFO_PROTO_MASK) >> QN_CONN_INFO_PROTO_SHIFT);
    // Each flag has a fixed place, and an unset one prints as an empty string with its separating
    // space. Format and arguments must grow together, as the names are matched by order alone.
    p = QN_SEPrintf(
        p, end, "%s Flags: %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s\n", k, master ? "Master " : "Slave ",
        (w & QN_CONN_INFO_PASSIVE) ? "Passive " : "", (w & QN_CONN_INFO_C2P) ? "C2P " : "C2C ",
        (hasLtt && (e->Flags & QN_ENGINE_LTT_INFO_IPV6)) ? "IPv6 " : "IPv4 ", Info->BuddyConnId != 0 ? "Dup " : "",
        (f & QN_CONN_INFO_F_PATH_CHANGE) ? "PathChange " : "",
        (hasLtt && (e->Flags & QN_ENGINE_LTT_INFO_MAX_TX_MODE)) ? "MaxTxMode " : "",
        (f & QN_CONN_INFO_F_PERSISTENT) ? "Persistent " : "", (w & QN_CONN_INFO_L2ONLY) ? "L2OnlyEncapIpHdr " : "",
        (f & QN_CONN_INFO_F_MIN_USAGE) ? "MinUsage " : "", (f & QN_CONN_INFO_F_BACKUP) ? "Backup " : "",
        (w & QN_CONN_INFO_V6UFLOW) ? "v6Uflow " : "", (f & QN_CONN_INFO_F_LTT_RECOVER) ? "LttRecover " : "",
        (f & QN_CONN_INFO_F_LTT_DEL_EOP_RESET) ? "LttDelEopReset " : "",
        (f & QN_CONN_INFO_F_CLEAR_DF) ? "ClearDFFlag " : "");
    if (Info->BuddyConnId != 0) {
        const uint32_t b = Info->BuddyConnId;
        p = QN_SEPrintf(p, end, "%s Buddy: {%u:%u:%u}\n", k, QN_CONN_ID_NETID(b), QN_CONN_ID_LABEL(b),
                        QN_CONN_ID_VNI(b));
    }
    p = QN_SEPrintf(p, end, "%s SessionId: %u\n", k, Info->SessionId);
    p = QN_SEPrintf(p, end, "%s Timestamp: %lu\n", k, static_cast<unsigned long>(Info->Timestamp));
    const uint32_t *a = Info->Path;
    if (Live) {
        const int32_t *d = reinterpret_cast<const int32_t *>(a);
        p = QN_SEPrintf(p, end, "%s Path: %d,%d,%d,%d,%d,%d\n", k, d[0], d[1], d[2], d[3], d[4], d[5]);
    } else {
        p = QN_SEPrintf(p, end, "%s Path: %u,%u,%u,%u,%u,%u\n", k, a[0], a[1], a[2], a[3], a[4], a[5]);
    }
    // The new path is shown only while a path change is flagged; outside a change the copy still
    // carries its values but the report leaves them out.
    if (f & QN_CONN_INFO_F_PATH_CHANGE) {
        a = Info->NewPath;
        if (Live) {
            const int32_t *d = reinterpret_cast<const int32_t *>(a);
            p = QN_SEPrintf(p, end, "%s NewPath: %d,%d,%d,%d,%d,%d\n", k, d[0], d[1], d[2], d[3], d[4], d[5]);
        } else {
            p = QN_SEPrintf(p, end, "%s NewPath: %u,%u,%u,%u,%u,%u\n", k, a[0], a[1], a[2], a[3], a[4], a[5]);
        }
    }
    p = QN_SEPrintf(p, end, "%s CfgMtu/QNConnMtu/LttBaseMtu: %u,%u,%u\n", k, Info->CfgMtu, Info->QNConnMtu,
                    hasLtt ? e->LttBaseMtu : 0U);
    p = QN_SEPrintf(p, end, "%s PolicyId: %u\n", k, Info->PolicyId);
    p = QN_SEPrintf(p, end, "%s Tos: %u\n", k, Info->Tos);
    p = QN_SEPrintf(p, end, "%s WanId: %u\n", k, Info->WanId);
    p = QN_SEPrintf(p, end, "%s ShaperId: %u\n", k, Info->ShaperId);
    p = QN_SEPrintf(p, end, "%s LanId: %u\n", k, Info->LanId);
    if (hasLtt) {
        p = QN_SEPrintf(p, end, "%s tcptun/udptun: %d,%d\n", k, e->TcpTunNum, e->UdpTunNum);
        char l6[QN_IP6_ADDR_STR_LEN];
        char r6[QN_IP6_ADDR_STR_LEN];
        // The addresses are copied into a real QN_IN6_ADDR and not cast, so the formatter gets a
        // properly aligned object whatever the source array's alignment is.
        QN_IN6_ADDR a6;
        memcpy(&a6, e->LocalIp6, 16);
        QN_SafeStrFormatIp6Addr(l6, sizeof(l6), &a6);
        memcpy(&a6, e->PeerIp6, 16);
        QN_SafeStrFormatIp6Addr(r6, sizeof(r6), &a6);
        const uint8_t *l4 = reinterpret_cast<const uint8_t *>(&e->LocalIp4);
        const uint8_t *r4 = reinterpret_cast<const uint8_t *>(&e->PeerIp4);
        p = QN_SEPrintf(p, end, "%s Ltt: %u.%u.%u.%u ==> %u.%u.%u.%u\t %s ==> %s\t%s\n", k, l4[0], l4[1], l4[2], l4[3],
                        r4[0], r4[1], r4[2], r4[3], l6, r6,
                        (e->Flags & QN_ENGINE_LTT_INFO_CREATING) ? "[Creating]" : "");
        // A slave's report stops at the tunnel summary; the lines for each tunnel are given for
        // the master only.
        if (master) {
            for (size_t i = 0; i < Info->Ltt.size(); i++) {
                const QN_LTT_INFO &t = Info->Ltt[i];
                // Numbering restarts for UDP: with two TCP tunnels, entry 1 prints as tcp[1] and
                // entry 2 as udp[0].
                const bool tcp = i < e->TcpTunNum;
                const size_t n = tcp ? i : i - e->TcpTunNum;
                p = QN_SEPrintf(p, end,
                                tcp ? "%s      tcp[%zu]: %u->%u(%u)   %d   %u   [%s](%d%d%d)   mtu:%u   \n"
                                    : "%s      udp[%zu]: %u->%u(%u)   %d   %u   [%s](%d%d%d)   mtu:%u   \n",
                                k, n, t.SrcPort, t.DstPort, t.AltPort, t.EngineId, t.LttTid,
                                Name(kLttStateNames, N_OF(kLttStateNames), t.Flags & 7U, "UNKNOWN"), (t.Flags >> 3) & 1,
                                (t.Flags >> 4) & 1, (t.Flags >> 5) & 1, t.EffectiveMtu);
                p = QN_SEPrintf(
                    p, end,
                    "%s              ltt(inbytes/outbytes/inpkts/outpkts):%lu,%lu,%lu,%lu "
                    "ctrl(inbytes/outbytes/inpkts/outpkts):%lu,%lu,%lu,%lu\n",
                    k, static_cast<unsigned long>(t.LttStatistic[2]), static_cast<unsigned long>(t.LttStatistic[3]),
                    static_cast<unsigned long>(t.LttStatistic[0]), static_cast<unsigned long>(t.LttStatistic[1]),
                    static_cast<unsigned long>(t.LttCtrlStatistic[2]),
                    static_cast<unsigned long>(t.LttCtrlStatistic[3]),
                    static_cast<unsigned long>(t.LttCtrlStatistic[0]),
                    static_cast<unsigned long>(t.LttCtrlStatistic[1]));
                // Loss is labelled from this side: the peer's loss rates are what was lost on the
                // way out and print as tx-loss, while the local rates print as rx-loss. The
                // connection totals further down follow the same rule.
                p = QN_SEPrintf(p, end,
                                "%s              latency(sm/rt):%u,%u jitter(sm/rt):%u,%u tx-loss(sm/rt):%u,%u "
                                "rx-loss(sm/rt):%u,%u\n",
                                k, t.SmoothSRtt >> 3, t.SRtt >> 3, t.SmoothJitter >> 3, t.Jitter >> 3,
                                t.PeerSmoothLossRate >> 3, t.PeerLossRate >> 3, t.SmoothLossRate >> 3, t.LossRate >> 3);
            }
        }
    }
    const QN_CRYPTO_INFO *c = &Info->Crypto;
    // The IKE mode picks the layout: 1 gives the IKEv1 form with the peer's identity and key, and
    // other values give the key slot form, where 2 adds "IKEv2" and the asymmetric name.
    const uint32_t ike = (c->Flags & QN_CRYPTO_INFO_IKE_MODE_MASK) >> QN_CRYPTO_INFO_IKE_MODE_SHIFT;
    const char *ipsec = (c->Flags & QN_CRYPTO_INFO_IPSEC) ? "IPSec " : "";
    const char *cipher = Name(kCipherNames, N_OF(kCipherNames), c->EncryptAlgo, "");
    const char *method = Name(kCipherMethodNames, N_OF(kCipherMethodNames), c->CipherMethod, "");
    const char *hmac = Name(kHmacNames, N_OF(kHmacNames), c->HmacAlgo, "");
    const char *asym = Name(kAsymNames, N_OF(kAsymNames), c->AsymAlgo, "");
    if (c->CryptoSuite == 0) {
        p = QN_SEPrintf(p, end, "%s Crypto: None\n", k);
    } else if (ike == 1) {
        // The wording and the space after the id differ between the two forms on purpose of the
        // Live switch, so keep both texts exactly as they are when editing.
        if (Live)
            p = QN_SEPrintf(p, end, "%s Crypto: IKE %s %s %s-%s %s \n", k, ipsec, asym, cipher, method, hmac);
        else
            p = QN_SEPrintf(p, end, "%sCrypto: IKEv1 %s %s %s-%s %s \n", k, ipsec, asym, cipher, method, hmac);
        // PeerUid may fill its array with no terminator, so it is copied into one extra byte that
        // is set to zero before it is printed as a string.
        char uid[sizeof(c->PeerUid) + 1];
        memcpy(uid, c->PeerUid, sizeof(c->PeerUid));
        uid[sizeof(c->PeerUid)] = '\0';
        p = QN_SEPrintf(p, end, "%s   PeerUID(%s)\n", k, uid);
        char pk[2 * sizeof(c->AsymPubKey) + 1];
        // The length is limited to the array before the hex conversion, which also bounds the text
        // to two digits per byte plus the terminator. The number printed in brackets is the length
        // as recorded.
        const size_t pkLen = c->AsymPubKeyLen < sizeof(c->AsymPubKey) ? c->AsymPubKeyLen : sizeof(c->AsymPubKey);
        Hex(c->AsymPubKey, pkLen, pk, sizeof(pk));
        p = QN_SEPrintf(p, end, "%s   PeerPK(0x%s)-(%u)\n", k, pk, c->AsymPubKeyLen);
        for (int i = 0; i < 2; i++)
            p = QN_SEPrintf(p, end, "%s      [%d] %s    spi(%u)\n", k, i,
                            Name(kSaStateNames, N_OF(kSaStateNames), c->Sa[i].State, "Unknown"),
                            ntohl(c->Sa[i].IkeSpi));
        p = QN_SEPrintf(p, end, "%s      IkeSaSyncEnable: %d\n", k, (c->Flags & QN_CRYPTO_INFO_IKE_SA_SYNC) ? 1 : 0);
    } else {
        p = QN_SEPrintf(p, end, Live ? "%sCrypto: %s%s%s %s-%s %s\n" : "%s Crypto: %s%s%s %s-%s %s\n", k,
                        ike == 2 ? "IKEv2 " : "", ipsec, ike == 2 ? asym : " ", cipher, method, hmac);
        // Key bytes stay inside the datapath: the report gives their lengths only.
        for (int i = 0; i < 2; i++)
            p = QN_SEPrintf(p, end, "%s      [%d] %s    spi(%u) CipherKey(***)-(%u) HmacKey(***)-(%u)\n", k, i,
                            Name(kSaStateNames, N_OF(kSaStateNames), c->Sa[i].State, "Unknown"), ntohl(c->Sa[i].PskSpi),
                            c->CipherKeyLen, c->HmacKeyLen);
        p = QN_SEPrintf(p, end, "%s      PskUpdateEnable: %d\n", k, (c->Flags & QN_CRYPTO_INFO_PSK_UPDATE) ? 1 : 0);
    }
    p = QN_SEPrintf(p, end, "%s Keepalive(int/to): %d,%d\n", k, Info->KeepaliveInterval, Info->KeepaliveTimeout);
    p = QN_SEPrintf(p, end, "%s Keepalive Ts(snd/rcv): %u,%u\n", k, Info->KeepaliveSndTicks, Info->KeepaliveRcvTicks);
    p = QN_SEPrintf(p, end, "%s InitRtt(ms): %u\n", k, Info->InitRtt);
    p = QN_SEPrintf(p, end, "%s Probetimeout(s): %u\n", k, Info->ProbeTimeout);
    p = QN_SEPrintf(p, end, "%s MinTxKBytes: %u\n", k, Info->MinTxKBytes);
    const QN_CONN_SLA_CFG *sc = &Info->SlaCfg;
    const uint16_t sf = Info->SlaStats.Flags;
    // The State group prints six threshold flags as 0 or 1: latency, jitter and dual loss from the
    // smoothed values, then the same three from the real-time values.
    p = QN_SEPrintf(p, end, "%s Sla: Cfg(%u,%u,%u,%u,%u,%u,%u,%u) State(%u,%u,%u,%u,%u,%u)\n", k, sc->ConnSRttLow,
                    sc->ConnSRttHigh, sc->ConnOutBWLow, sc->ConnOutBWHigh, sc->ConnJitterLow, sc->ConnJitterHigh,
                    sc->ConnLossRateLow, sc->ConnLossRateHigh, (sf & QN_CONN_SLA_SRTT_HIGH) ? 1U : 0U,
                    (sf & QN_CONN_SLA_JITTER_HIGH) ? 1U : 0U, (sf & QN_CONN_SLA_DUAL_LOSS_HIGH) ? 1U : 0U,
                    (sf & QN_CONN_SLA_RT_SRTT_HIGH) ? 1U : 0U, (sf & QN_CONN_SLA_RT_JITTER_HIGH) ? 1U : 0U,
                    (sf & QN_CONN_SLA_RT_DUAL_LOSS_HIGH) ? 1U : 0U);
    p = QN_SEPrintf(p, end, "%s ReportPmtuIgnored: %u\n", k, (w & QN_CONN_INFO_REPORT_PMTU_IGNORED) ? 1U : 0U);
    p = QN_SEPrintf(p, end, "**Statistic**\n");
    const QN_CONN_SLA_STATS *ss = &Info->SlaStats;
    p = QN_SEPrintf(p, end, "%s Latency(sm/rt): %u,%u\n", k, ss->ConnSmoothSRtt >> 3, ss->ConnSRtt >> 3);
    p = QN_SEPrintf(p, end, "%s Jitter(sm/rt): %u,%u\n", k, ss->ConnSmoothJitter >> 3, ss->ConnJitter >> 3);
    p = QN_SEPrintf(p, end, "%s Tx-Loss(sm/rt): %u,%u\n", k, ss->ConnPeerSmoothLossRate >> 3,
                    ss->ConnPeerLossRate >> 3);
    p = QN_SEPrintf(p, end, "%s Rx-Loss(sm/rt): %u,%u\n", k, ss->ConnSmoothLossRate >> 3, ss->ConnLossRate >> 3);
    p = QN_SEPrintf(p, end, "%s Dual-Loss(sm/rt): %u,%u\n", k, ss->ConnSmoothDualLossRate >> 3,
                    ss->ConnDualLossRate >> 3);
    const QN_CONN_STATS_INFO *st = &Info->Stats;
    p = QN_SEPrintf(p, end, "%s User(txbytes/rxbytes/txpkts/rxpkts): %lu,%lu,%lu,%lu\n", k,
                    static_cast<unsigned long>(st->UserTxBytes), static_cast<unsigned long>(st->UserRxBytes),
                    static_cast<unsigned long>(st->UserTxPackets), static_cast<unsigned long>(st->UserRxPackets));
    p = QN_SEPrintf(p, end, "%s Tunnel(txbytes/rxbytes/txpkts/rxpkts): %lu,%lu,%lu,%lu\n", k,
                    static_cast<unsigned long>(st->TxBytes), static_cast<unsigned long>(st->RxBytes),
                    static_cast<unsigned long>(st->TxPackets), static_cast<unsigned long>(st->RxPackets));
    if (st->DupLaterDropBytes != 0)
        p = QN_SEPrintf(p, end, "%s PktDrop_RedupliPkt: %lu\n", k, static_cast<unsigned long>(st->DupLaterDropBytes));
    // Pairs each counter with its own line format. Zero counters are skipped in the loop, so a
    // missing line means that nothing was counted and not that the value is unknown.
    const struct {
        const char *Fmt;
        uint32_t V;
    } drops[] = {
        {"%s PktDrop_ConnNotReady: %u\n", st->PktDrop_ConnNotReady},
        {"%s PktDrop_EncryptErr: %u\n", st->PktDrop_EncryptErr},
        {"%s PktDrop_NoLink: %u\n", st->PktDrop_NoLink},
        {"%s PktDrop_NoLsw: %u\n", st->PktDrop_NoLsw},
        {"%s PktDrop_TxContFailed: %u\n", st->PktDrop_TxContFailed},
        {"%s PktDrop_TxHookFailed: %u\n", st->PktDrop_TxHookFailed},
        {"%s PktDrop_RxHookFailed: %u\n", st->PktDrop_RxHookFailed},
        {"%s PktDrop_DecryptErr: %u\n", st->PktDrop_DecryptErr},
        {"%s PktDrop_NoEngineOrWan: %u\n", st->PktDrop_NoEngineOrWan},
        {"%s PktDrop_EngineRxFailed: %u\n", st->PktDrop_EngineRxFailed},
        {"%s PktDrop_NoMasterConn: %u\n", st->PktDrop_NoMasterConn},
        {"%s PmtuIgnoredCount: %u\n", st->PmtuIgnoredCount},
    };
    for (const auto &d : drops) {
        if (d.V != 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            // The compiler's format check is off here because the format comes from the table.
            // Each table entry must therefore take exactly one string and one uint32_t, in that
            // order.
            p = QN_SEPrintf(p, end, d.Fmt, k, d.V);
#pragma GCC diagnostic pop
        }
    }
    p = QN_SEPrintf(p, end, "  \n");
    // Checked once at the end, since Cut stays available after all the writes. A report that was
    // cut gives the error and never a length, so a caller cannot take part of a report for all of
    // it.
    if (end.Cut)
        return QN_ERR_QNCONN_CONVERT_TO_STR_FAILED;
    return static_cast<int>(p - Buf);
}

} // namespace

int QN_ConnInfoToStr(const QN_CONN_INFO *Info, char *Buf, int32_t Size)
{
    return ConnReport(Info, Buf, Size, false);
}

int QN_ConnEntryToStr_NL(const QN_CONN *Conn, char *Buf, int32_t Size)
{
    if (Conn == nullptr)
        return QN_ERR_QNCONN_CONVERT_TO_STR_FAILED;
    // The copy lives on the stack, and its tunnel list is released on return. The caller must keep
    // Conn alive until the copy is done; the formatting afterwards touches only the copy.
    QN_CONN_INFO info;
    _QN_ConnInfoCopy_NL(Conn, &info);
    return ConnReport(&info, Buf, Size, true);
}

void QN_DumpQNConnHdr_V1(const uint8_t *Hdr, const char *Func, int Line)
{
    if (Hdr == nullptr)
        return;
    // Needs eight readable bytes at Hdr. Multi-byte fields are copied out with memcpy because a
    // packet header need not be aligned.
    uint16_t low = 0;
    memcpy(&low, Hdr + 2, 2);
    uint32_t cid = 0;
    memcpy(&cid, Hdr + 4, 4);
    cid = ntohl(cid);
    // The first byte carries the flags: dir in bit 0, ctl in bit 1, len in bits 2 and 3, and link
    // in bit 4. A value of 0x12 prints link=1 ctl=1 len=0 dir=0.
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
           "[%s:%d] qnConHdr=%p flags(link=%u ctl=%u len=%u dir=%u) pktid=%u, Conn{%u:%u:%u}\n", Func, Line,
           static_cast<const void *>(Hdr), (Hdr[0] >> 4) & 1U, (Hdr[0] >> 1) & 1U, (Hdr[0] >> 2) & 3U, Hdr[0] & 1U,
           (static_cast<uint32_t>(Hdr[1]) << 16) | low, QN_CONN_ID_NETID(cid), QN_CONN_ID_LABEL(cid),
           QN_CONN_ID_VNI(cid));
}

void QN_DumpQNConnHdr_V2(const uint8_t *Hdr, const char *Func, int Line)
{
    if (Hdr == nullptr)
        return;
    // Needs twelve readable bytes, as the connection id sits at offset 8 in this layout. The word
    // at offset 4 is used without a byte swap: on a little-endian host its low byte is Hdr[4],
    // printed as nextHdr, and the shift by 8 leaves the 24-bit link id from the three bytes after
    // it.
    uint32_t w = 0;
    memcpy(&w, Hdr + 4, 4);
    uint32_t cid = 0;
    memcpy(&cid, Hdr + 8, 4);
    cid = ntohl(cid);
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
           "[%s:%d] qnConHdr=%p flags(dir=%u) totHdrLen=%u, hashIdx=%u, nextHdr=%u, linkId=%u, Conn{%u:%u:%u}\n", Func,
           Line, static_cast<const void *>(Hdr), (Hdr[0] >> 4) & 1U, Hdr[1], Hdr[3], Hdr[4], w >> 8,
           QN_CONN_ID_NETID(cid), QN_CONN_ID_LABEL(cid), QN_CONN_ID_VNI(cid));
}
