// DNS message analysis. The message is outside input: every offset is compared with the
// payload length before the byte behind it is read.
#include "qnconn/acsname/qn_dns.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <iterator>

#include "qnconn/acsname/acs_name_log.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_mempool.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_time.h"

int g_DnsDomainCacheId = -1;
int g_DnsDomainIpCacheId = -1;
int g_AcsNameMemModId = -1;

namespace {

inline uint16_t Rd16(const uint8_t *P)
{
    return static_cast<uint16_t>((P[0] << 8) | P[1]);
}

inline uint32_t Rd32(const uint8_t *P)
{
    return (static_cast<uint32_t>(P[0]) << 24) | (static_cast<uint32_t>(P[1]) << 16) |
           (static_cast<uint32_t>(P[2]) << 8) | P[3];
}

inline bool IsPointer(uint8_t B)
{
    return (B & 0xC0) == 0xC0;
}

struct Counts {
    uint16_t Qd, An, Ns, Ar;
    bool Reply;
};

Counts ReadCounts(const QN_DNS_HEADER *Header)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(Header);
    return Counts{Rd16(p + 4), Rd16(p + 6), Rd16(p + 8), Rd16(p + 10), (p[2] & 0x80) != 0};
}

// A question where it stands: its length, QTYPE and QCLASS.
int _QN_DnsGetQueryRecodeInfo(const uint8_t *Data, size_t Len, uint16_t *QType, uint16_t *QClass, size_t *RecordLen)
{
    size_t nameLen = 0;
    if (_QN_DnsGetNameSectionLen(Data, Len, &nameLen) != 0)
        return -EINVAL;
    if (nameLen + 4 > Len) {
        QN_ACS_INFO("Invalid DNS packet: QueriesSection data is too short, DataLen:%zu, name section len:%zu.\n", Len,
                    nameLen);
        return -EINVAL;
    }
    *QType = Rd16(Data + nameLen);
    *QClass = Rd16(Data + nameLen + 2);
    *RecordLen = nameLen + 4;
    return 0;
}

// The owner name of a resource record where it stands. Unlike a query name it may be the root
// (an EDNS OPT record in the additional section, a referral to the root servers).
int OwnerNameLen(const uint8_t *Data, size_t Len, size_t *NameLen)
{
    if (Len != 0 && Data[0] == 0) {
        *NameLen = 1;
        return 0;
    }
    return _QN_DnsGetNameSectionLen(Data, Len, NameLen);
}

// A resource record where it stands: its length, its fixed part and its data. A record may end
// the message, also with no data (RDLENGTH 0, as an OPT record has).
int _QN_DnsGetAnswerRecodeInfo(const uint8_t *Data, size_t Len, size_t *RecordLen, const uint8_t **Fixed,
                               const uint8_t **RData, size_t *RDLen)
{
    size_t nameLen = 0;
    if (OwnerNameLen(Data, Len, &nameLen) != 0)
        return -EINVAL;
    if (nameLen + 10 > Len) {
        QN_ACS_INFO("Invalid DNS packet: AnswerSection data is too short, DataLen:%zu, name section len:%zu.\n", Len,
                    nameLen);
        return -EINVAL;
    }
    size_t rdLen = Rd16(Data + nameLen + 8);
    if (nameLen + 10 + rdLen > Len) {
        QN_ACS_INFO("Invalid DNS packet: AnswerSection data is too short, DataLen:%zu, name section len:%zu, record "
                    "data len:%zu.\n",
                    Len, nameLen, rdLen);
        return -EINVAL;
    }
    *Fixed = Data + nameLen;
    *RData = Data + nameLen + 10;
    *RDLen = rdLen;
    *RecordLen = nameLen + 10 + rdLen;
    return 0;
}

// Count questions (Question true) or resource records from Section; their total length.
int SectionWalk(const uint8_t *Section, size_t Len, uint32_t Count, bool Question, size_t *SectionLen)
{
    if (Len == 0)
        return -EINVAL;
    size_t pos = 0;
    for (uint32_t k = 0; k < Count; k++) {
        if (pos == Len)
            return -EINVAL;
        size_t nameLen = 0;
        int ret = Question ? _QN_DnsGetNameSectionLen(Section + pos, Len - pos, &nameLen)
                           : OwnerNameLen(Section + pos, Len - pos, &nameLen);
        if (ret != 0)
            return -EINVAL;
        if (Question) {
            pos += nameLen + 4;
        } else {
            if (pos + nameLen + 10 > Len)
                return -EINVAL;
            pos += nameLen + 10 + Rd16(Section + pos + nameLen + 8);
        }
        if (pos > Len)
            return -EINVAL;
    }
    *SectionLen = pos;
    return 0;
}

int _QN_DnsGetQueriesSectionLen(const uint8_t *Section, size_t Len, uint32_t Count, size_t *SectionLen)
{
    return SectionWalk(Section, Len, Count, true, SectionLen);
}

int _QN_DnsGetSectionLen(const uint8_t *Section, size_t Len, uint32_t Count, size_t *SectionLen)
{
    return SectionWalk(Section, Len, Count, false, SectionLen);
}

// The addresses and CNAME targets of one section, records in packet order.
int _QN_DnsGetIpAndCnameFromResponse(const uint8_t *Packet, size_t PacketLen, const uint8_t *Section, size_t Len,
                                     uint32_t Count, QN_DNS_DOMAIN_IP *Ips, QN_DNS_CNAME_DOMAINS *Cnames)
{
    int status = 0;
    size_t used = 0;
    uint32_t n = Cnames->CnameNum < QN_DNS_MAX_CNAME_NUM ? Cnames->CnameNum : QN_DNS_MAX_CNAME_NUM;
    uint64_t now = 0;
    for (uint32_t k = 0; k < Count && Ips->IpNum < QN_DNS_MAX_IP_NUM; k++) {
        size_t recLen = 0, rdLen = 0;
        const uint8_t *fixed = nullptr, *rdata = nullptr;
        int ret = _QN_DnsGetAnswerRecodeInfo(Section + used, Len - used, &recLen, &fixed, &rdata, &rdLen);
        if (ret != 0)
            return ret;
        status = 0;
        used += recLen;
        uint16_t type = Rd16(fixed);
        uint32_t ttl = Rd32(fixed + 4);
        if (type == QN_DNS_TYPE_A || type == QN_DNS_TYPE_AAAA) {
            bool v4 = type == QN_DNS_TYPE_A;
            if (rdLen != (v4 ? 4U : 16U)) {
                if (v4)
                    QN_ACS_INFO("Invalid DNS packet: Ipv4 answers record data len is error. Record data len:%zu\n",
                                rdLen);
                else
                    QN_ACS_INFO("Invalid DNS packet: Ipv6 answers record data len is error. Record data len:%zu\n",
                                rdLen);
                return -EINVAL;
            }
            QN_IP_TYPE_ADDR &ip = Ips->Ip[Ips->IpNum];
            memset(&ip, 0, sizeof(ip));
            ip.AddrType = v4 ? QN_IN_ADDR_TYPE_IPV4 : QN_IN_ADDR_TYPE_IPV6;
            memcpy(&ip.Addr, rdata, rdLen);
            Ips->Ttl[Ips->IpNum] = ttl;
            Ips->IpNum++;
            if (v4)
                Ips->HasTypeA = 1;
            else
                Ips->HasType4A = 1;
        } else if (type == QN_DNS_TYPE_CNAME) {
            if (n >= QN_DNS_MAX_CNAME_NUM) {
                QN_ACS_WARN("The number of CNAME has reached the maximum limit.\n");
                continue;
            }
            QN_DNS_CNAME_DOMAIN &c = Cnames->Cname[n];
            ret = _QN_DnsGetName(Packet, PacketLen, static_cast<size_t>(rdata - Packet), c.Domain, sizeof(c.Domain));
            if (ret != 0) {
                QN_ACS_WARN("Invalid DNS Request: Read Cname error.\n");
                status = ret;
                continue;
            }
            if (now == 0)
                now = QN_GetCurrentTime();
            c.ExpireTime = QN_GetTimeAfterSecs(now, ttl);
            c.Flags |= QN_DNS_CNAME_VALID;
            n++;
        }
    }
    Cnames->CnameNum = n;
    return status;
}

} // namespace

int _QN_DnsQueryTypeIsValid(uint16_t QType)
{
    // 41 to 52 are known as a range.
    static const uint16_t kKnown[] = {1,  2,  5,  6,  12, 15, 16, 17,  18,  24,  25,  28,  29,  33,  35,    36,   37,
                                      39, 55, 59, 60, 61, 64, 65, 249, 250, 251, 252, 255, 256, 257, 32768, 32769};
    if (QType >= 41 && QType <= 52)
        return 1;
    return std::binary_search(std::begin(kKnown), std::end(kKnown), QType) ? 1 : 0;
}

int _QN_DnsGetName(const uint8_t *Packet, size_t PacketLen, size_t Pos, char *Buf, size_t BufLen)
{
    if (Pos >= PacketLen)
        return -EINVAL;
    size_t off = Pos;
    size_t out = 0;
    uint32_t jumps = QN_DNS_MAX_JUMPS;
    uint8_t b = Packet[off];
    while (b != 0) {
        if (IsPointer(b)) {
            if (jumps == 0) {
                QN_ACS_INFO("Invalid DNS packet: The number of labels exceeds %d.\n", QN_DNS_MAX_JUMPS);
                return -EINVAL;
            }
            jumps--;
            if (off + 2 > PacketLen) {
                QN_ACS_INFO("Invalid DNS packet: offset exceeds payload len. offset:%zu, Payload len:%zu\n", off + 2,
                            PacketLen);
                return -EINVAL;
            }
            size_t next = (static_cast<size_t>(b & 0x3F) << 8) + Packet[off + 1];
            if (next >= PacketLen) {
                QN_ACS_INFO("Invalid DNS packet: Pointer offset error. offset:%zu, Payload len:%zu, "
                            "NameSectionOffset:%zu\n",
                            next + 2, PacketLen, Pos);
                return -EINVAL;
            }
            off = next;
            b = Packet[off];
            continue;
        }
        if (b >= 64) {
            QN_ACS_INFO("Invalid DNS packet: Name label is too long, name label len:%u.\n", b);
            return -EINVAL;
        }
        if (out + b > 255) {
            QN_ACS_INFO("Invalid DNS packet: Domain length exceeds 256.\n");
            return -EINVAL;
        }
        if (out != 0) {
            if (out + 1 >= BufLen)
                return -EINVAL;
            Buf[out++] = '.';
        }
        if (off + b + 1 >= PacketLen) {
            QN_ACS_INFO("Invalid DNS packet: offset exceeds payload len. offset:%zu, Payload len:%zu\n", off + b + 1,
                        PacketLen);
            return -EINVAL;
        }
        if (out + b >= BufLen)
            return -EINVAL;
        memcpy(Buf + out, Packet + off + 1, b);
        out += b;
        off += static_cast<size_t>(b) + 1;
        b = Packet[off];
    }
    if (out == 0)
        return -EINVAL;
    Buf[out] = '\0';
    return 0;
}

int _QN_DnsGetNameSectionLen(const uint8_t *Data, size_t Len, size_t *NameLen)
{
    if (Len == 0 || Data[0] == 0)
        return -EINVAL;
    size_t i = 0;
    bool pointer = false;
    while (i < Len && Data[i] != 0) {
        uint8_t b = Data[i];
        if (IsPointer(b)) {
            pointer = true;
            break;
        }
        if (b >= 64) {
            QN_ACS_INFO("Invalid DNS packet: Name label is too long, name label len:%u.\n", b);
            return -EINVAL;
        }
        i += static_cast<size_t>(b) + 1;
    }
    size_t len = pointer ? i + 2 : i + 1;
    if (len > Len) {
        QN_ACS_INFO("Invalid DNS packet: Name section len is longer than data len. Name section len:%u, Data "
                    "len:%zu.\n",
                    static_cast<unsigned>(len), Len);
        return -EINVAL;
    }
    *NameLen = len;
    return 0;
}

int QN_AcsNameCheckDnsPacketValid(const QN_DNS_HEADER *Header, size_t PayloadLen)
{
    if (Header == nullptr || PayloadLen <= 11) {
        QN_ACS_INFO("AcsName, Invalid DNS Packet: Payload length is %zu but DNS Header length is %zu.\n", PayloadLen,
                    static_cast<size_t>(QN_DNS_HEADER_LEN));
        return -EINVAL;
    }
    Counts c = ReadCounts(Header);
    if (!c.Reply && c.An != 0) {
        QN_ACS_INFO("AcsName, Invalid RRs for DNS Request. Answer RRs: %d.\n", c.An);
        return -EINVAL;
    }
    uint64_t room = PayloadLen - QN_DNS_HEADER_LEN;
    if (c.Qd == 0 || static_cast<uint64_t>(c.Qd) * 5 > room) {
        QN_ACS_INFO("AcsName, Invalid Questions for DNS Reply: %d.\n", c.Qd);
        return -EINVAL;
    }
    uint64_t need = static_cast<uint64_t>(c.Qd) * 5 + (static_cast<uint64_t>(c.An) + c.Ns + c.Ar) * 10;
    if (need > room) {
        QN_ACS_INFO("AcsName, Invalid Resource Records for DNS Reply. Questions: %d    Answer RRs: %d    Authority "
                    "RRs: %d    Additional RRs: %d.\n",
                    c.Qd, c.An, c.Ns, c.Ar);
        return -EINVAL;
    }
    return 0;
}

int QN_DnsRequestAnalysis(const QN_DNS_HEADER *Header, size_t PayloadLen, QN_DNS_DOMAIN_INFO *DomainInfo)
{
    QN_ACS_INFO("AcsName, Start parsing dns request packet.\n");
    if (Header == nullptr || DomainInfo == nullptr || PayloadLen < QN_DNS_HEADER_LEN)
        return -EINVAL;
    const uint8_t *pkt = reinterpret_cast<const uint8_t *>(Header);
    if (ReadCounts(Header).Qd == 0) {
        QN_ACS_INFO("The number of dns query records is 0.\n");
        return -EINVAL;
    }
    uint16_t qtype = 0, qclass = 0;
    size_t recLen = 0;
    if (_QN_DnsGetQueryRecodeInfo(pkt + QN_DNS_HEADER_LEN, PayloadLen - QN_DNS_HEADER_LEN, &qtype, &qclass, &recLen) !=
        0) {
        QN_ACS_INFO("Invalid DNS Request: Parse query record failed.\n");
        return -EINVAL;
    }
    if (!_QN_DnsQueryTypeIsValid(qtype)) {
        QN_ACS_INFO("Invalid QType in DNS Request: %d\n", qtype);
        return -EINVAL;
    }
    switch (qtype) {
    case QN_DNS_TYPE_A:
    case QN_DNS_TYPE_AAAA:
    case QN_DNS_TYPE_SRV:
    case QN_DNS_TYPE_SVCB:
    case QN_DNS_TYPE_HTTPS:
    case QN_DNS_TYPE_CNAME: {
        int ret = _QN_DnsGetName(pkt, PayloadLen, QN_DNS_HEADER_LEN, DomainInfo->Domain, sizeof(DomainInfo->Domain));
        if (ret != 0) {
            QN_ACS_WARN("Invalid DNS Request: Read domain error.\n");
            return ret;
        }
        DomainInfo->Flags |= QN_DNS_DOMAIN_VALID;
        if (qtype == QN_DNS_TYPE_A)
            DomainInfo->HasTypeA = 1;
        else if (qtype == QN_DNS_TYPE_AAAA)
            DomainInfo->HasType4A = 1;
        return 0;
    }
    default:
        return 0;
    }
}

int QN_DnsReplyAnalysis(const QN_DNS_HEADER *Header, size_t PayloadLen, QN_DNS_DOMAIN_IP *AnswerIps,
                        QN_DNS_DOMAIN_IP *ReferralIps, QN_DNS_CNAME_DOMAINS *Cnames)
{
    QN_ACS_INFO("AcsName, Start parsing dns reply packet.\n");
    if (Header == nullptr || AnswerIps == nullptr || ReferralIps == nullptr || Cnames == nullptr ||
        PayloadLen < QN_DNS_HEADER_LEN)
        return -EINVAL;
    const uint8_t *pkt = reinterpret_cast<const uint8_t *>(Header);
    Counts c = ReadCounts(Header);
    if (c.Qd == 0 || (c.An == 0 && c.Ns == 0 && c.Ar == 0))
        return -EINVAL;
    const uint8_t *questions = pkt + QN_DNS_HEADER_LEN;
    size_t rest = PayloadLen - QN_DNS_HEADER_LEN;
    uint16_t qtype = 0, qclass = 0;
    size_t recLen = 0;
    if (_QN_DnsGetQueryRecodeInfo(questions, rest, &qtype, &qclass, &recLen) != 0) {
        QN_ACS_INFO("Invalid DNS Request: Parse query record failed.\n");
        return -EINVAL;
    }
    if (!_QN_DnsQueryTypeIsValid(qtype)) {
        QN_ACS_INFO("Invalid QType in DNS Reply: %d\n", qtype);
        return -EINVAL;
    }
    if (qtype != QN_DNS_TYPE_A && qtype != QN_DNS_TYPE_AAAA && qtype != QN_DNS_TYPE_CNAME)
        return 0;
    int ret = _QN_DnsGetName(pkt, PayloadLen, QN_DNS_HEADER_LEN, AnswerIps->Domain, sizeof(AnswerIps->Domain));
    if (ret != 0) {
        QN_ACS_WARN("Invalid DNS Reply: Read domain error.\n");
        return ret;
    }
    uint32_t copied = QN_SafeStrCopy(ReferralIps->Domain, sizeof(ReferralIps->Domain), AnswerIps->Domain);
    if (copied >= sizeof(ReferralIps->Domain)) {
        QN_ACS_WARN("Copy DnsDomainName error, len:%zu\n", static_cast<size_t>(copied));
        return -EFAULT;
    }
    size_t qLen = 0;
    ret = _QN_DnsGetQueriesSectionLen(questions, rest, c.Qd, &qLen);
    if (ret != 0) {
        QN_ACS_INFO("Invalid DNS Reply: Query section error.\n");
        return ret;
    }
    const uint8_t *answers = questions + qLen;
    rest -= qLen;
    if (c.An != 0) {
        ret = _QN_DnsGetIpAndCnameFromResponse(pkt, PayloadLen, answers, rest, c.An, AnswerIps, Cnames);
        if (ret != 0)
            QN_ACS_INFO("Invalid DNS packet: Failed to get ip or domain from answers\n");
        return ret;
    }
    if (c.Ns != 0 && c.Ar != 0) {
        size_t nsLen = 0;
        ret = _QN_DnsGetSectionLen(answers, rest, c.Ns, &nsLen);
        if (ret != 0) {
            QN_ACS_INFO("Invalid DNS Reply: Authority section error.\n");
            return ret;
        }
        ret =
            _QN_DnsGetIpAndCnameFromResponse(pkt, PayloadLen, answers + nsLen, rest - nsLen, c.Ar, ReferralIps, Cnames);
        if (ret != 0)
            QN_ACS_INFO("Invalid DNS packet: Failed to get ip or domain from answers\n");
        return ret;
    }
    QN_ACS_INFO("Invalid DNS packet: Failed to get ip from answers\n");
    return -EINVAL;
}

QN_DNS_DOMAIN_IP *QN_DnsDomainIpAlloc(void)
{
    return static_cast<QN_DNS_DOMAIN_IP *>(QN_MemPoolZeroAlloc(g_DnsDomainIpCacheId));
}

void QN_DnsDomainIpFree(QN_DNS_DOMAIN_IP *Ptr)
{
    if (Ptr != nullptr)
        QN_MemPoolFree(g_DnsDomainIpCacheId, Ptr);
}

QN_DNS_CNAME_DOMAINS *QN_DnsCnameDomainsAlloc(void)
{
    return static_cast<QN_DNS_CNAME_DOMAINS *>(
        QN_MemZeroAlloc_NoTrace(g_AcsNameMemModId, sizeof(QN_DNS_CNAME_DOMAINS), 0));
}

void QN_DnsCnameDomainsFree(QN_DNS_CNAME_DOMAINS *Ptr)
{
    if (Ptr != nullptr)
        QN_MemFree_NoTrace(g_AcsNameMemModId, Ptr);
}

void *QN_DnsDomainsAlloc(void)
{
    return QN_MemPoolZeroAlloc(g_DnsDomainCacheId);
}

void QN_DnsDomainsFree(void *Ptr)
{
    if (Ptr != nullptr)
        QN_MemPoolFree(g_DnsDomainCacheId, Ptr);
}

int QN_AcsNameDnsCacheInit(void)
{
    static const char kDomain[] = "qn_domain";
    static const char kDomainIp[] = "qn_domainip";
    int id = QN_MemPoolCreate(kDomain, sizeof(kDomain) - 1, QN_DNS_DOMAIN_BLOCK_SIZE, QN_DNS_POOL_BLOCKS, 0);
    if (id < 0) {
        QN_ACS_ERR("QN_MemPoolCreate for %s Error, %d\n", kDomain, id);
        return -EINVAL;
    }
    g_DnsDomainCacheId = id;
    id = QN_MemPoolCreate(kDomainIp, sizeof(kDomainIp) - 1, sizeof(QN_DNS_DOMAIN_IP), QN_DNS_POOL_BLOCKS, 0);
    if (id < 0) {
        QN_ACS_ERR("QN_MemPoolCreate for %s Error, %d\n", kDomainIp, id);
        QN_MemPoolDestroy(g_DnsDomainCacheId);
        g_DnsDomainCacheId = -1;
        return -EINVAL;
    }
    g_DnsDomainIpCacheId = id;
    return 0;
}

void QN_AcsNameDnsCacheExit(void)
{
    if (g_DnsDomainCacheId >= 0) {
        QN_MemPoolDestroy(g_DnsDomainCacheId);
        g_DnsDomainCacheId = -1;
    }
    if (g_DnsDomainIpCacheId >= 0) {
        QN_MemPoolDestroy(g_DnsDomainIpCacheId);
        g_DnsDomainIpCacheId = -1;
    }
}
