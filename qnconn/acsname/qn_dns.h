// The DNS analysis of the access names (RFC 1035 messages): the cheap validity check of the key
// parser, the analysis of a request (first question's name and type) and of a reply (answer or
// referral addresses with their TTLs, CNAME targets with their expiry), and the records and
// pools these results live in.
//
// Every function takes the message from its 12-byte header on, with the length the payload
// really has, and reads no byte outside it: names are followed through at most 256 compression
// pointers, labels are at most 63 and names at most 255 characters. Nothing is allocated and no
// state is kept between messages; the result records are the caller's. Results: 0, -EINVAL for
// a malformed or unsuitable message, -EFAULT when a name does not fit its copy.
#ifndef QN_DNS_H
#define QN_DNS_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/include/qn_inet_addr.h"

#define QN_DNS_HEADER_LEN 12U
#define QN_DNS_DOMAIN_LEN 256U
#define QN_DNS_MAX_IP_NUM 64U
#define QN_DNS_MAX_CNAME_NUM 8U
#define QN_DNS_MAX_JUMPS 256U
#define QN_DNS_DOMAIN_BLOCK_SIZE 280U
#define QN_DNS_POOL_BLOCKS 256U

// The message header, network byte order.
typedef struct _QN_DNS_HEADER {
    uint16_t Id;
    uint8_t Flags1; // QR (top bit, 1 for a reply), Opcode, AA, TC, RD
    uint8_t Flags2; // RA, Z, AD, CD, RCODE
    uint16_t QdCount;
    uint16_t AnCount;
    uint16_t NsCount;
    uint16_t ArCount;
} QN_DNS_HEADER;
static_assert(sizeof(QN_DNS_HEADER) == QN_DNS_HEADER_LEN, "QN_DNS_HEADER layout");

// The fixed part of a resource record after its owner name, network byte order.
typedef struct __attribute__((packed)) _QN_R_DATA {
    uint16_t Type;
    uint16_t Class;
    uint32_t Ttl;
    uint16_t DataLen;
} QN_R_DATA;
static_assert(sizeof(QN_R_DATA) == 10, "QN_R_DATA layout");

#define QN_DNS_TYPE_A 1U
#define QN_DNS_TYPE_CNAME 5U
#define QN_DNS_TYPE_MX 15U
#define QN_DNS_TYPE_AAAA 28U
#define QN_DNS_TYPE_SRV 33U
#define QN_DNS_TYPE_SVCB 64U
#define QN_DNS_TYPE_HTTPS 65U

#define QN_DNS_DOMAIN_VALID 0x1U

// The query name of a request.
typedef struct _QN_DNS_DOMAIN_INFO {
    uint8_t Flags;                  // QN_DNS_DOMAIN_VALID: Domain holds the query name
    char Domain[QN_DNS_DOMAIN_LEN]; // dotted, letters as they stand in the message
    uint32_t HasTypeA;              // 1 for QTYPE A
    uint32_t HasType4A;             // 1 for QTYPE AAAA
} QN_DNS_DOMAIN_INFO;

// The addresses of one reply section (pool "qn_domainip").
typedef struct _QN_DNS_DOMAIN_IP {
    char Domain[QN_DNS_DOMAIN_LEN]; // the query name
    QN_IP_TYPE_ADDR Ip[QN_DNS_MAX_IP_NUM];
    uint32_t Ttl[QN_DNS_MAX_IP_NUM]; // seconds, host order
    uint32_t HasTypeA;
    uint32_t HasType4A;
    uint32_t IpNum;
} QN_DNS_DOMAIN_IP;

#define QN_DNS_CNAME_VALID 0x1U

typedef struct _QN_DNS_CNAME_DOMAIN {
    uint8_t Flags;       // QN_DNS_CNAME_VALID
    uint64_t ExpireTime; // QN_GetCurrentTime() scale: parse time plus the record's TTL
    char Domain[QN_DNS_DOMAIN_LEN];
} QN_DNS_CNAME_DOMAIN;

typedef struct _QN_DNS_CNAME_DOMAINS {
    uint32_t CnameNum;
    QN_DNS_CNAME_DOMAIN Cname[QN_DNS_MAX_CNAME_NUM];
} QN_DNS_CNAME_DOMAINS;

// Pool ids of "qn_domain" and "qn_domainip"; -1 while the pool does not exist.
extern int g_DnsDomainCacheId;
extern int g_DnsDomainIpCacheId;
// The access names' memory module ("AcsName"); -1 before the module starts.
extern int g_AcsNameMemModId;

// 0 when the payload may be a DNS message (header, a question, room for the counted records).
int QN_AcsNameCheckDnsPacketValid(const QN_DNS_HEADER *Header, size_t PayloadLen);
// The first question; for A, AAAA, SRV, SVCB, HTTPS and CNAME its name goes into DomainInfo.
int QN_DnsRequestAnalysis(const QN_DNS_HEADER *Header, size_t PayloadLen, QN_DNS_DOMAIN_INFO *DomainInfo);
// For a reply to A, AAAA or CNAME: the answer addresses, or without answers the referral's
// glue addresses, and the CNAME targets. The records come zeroed from the caller.
int QN_DnsReplyAnalysis(const QN_DNS_HEADER *Header, size_t PayloadLen, QN_DNS_DOMAIN_IP *AnswerIps,
                        QN_DNS_DOMAIN_IP *ReferralIps, QN_DNS_CNAME_DOMAINS *Cnames);

// Zeroed result records; the frees ignore null.
QN_DNS_DOMAIN_IP *QN_DnsDomainIpAlloc(void);
void QN_DnsDomainIpFree(QN_DNS_DOMAIN_IP *Ptr);
QN_DNS_CNAME_DOMAINS *QN_DnsCnameDomainsAlloc(void);
void QN_DnsCnameDomainsFree(QN_DNS_CNAME_DOMAINS *Ptr);
void *QN_DnsDomainsAlloc(void);
void QN_DnsDomainsFree(void *Ptr);

// The two pools, made and removed by the access-name start and stop.
int QN_AcsNameDnsCacheInit(void);
void QN_AcsNameDnsCacheExit(void);

// The steps, open to tests: a name read from Pos (compression followed) into Buf, and the
// length of a name where it stands.
int _QN_DnsGetName(const uint8_t *Packet, size_t PacketLen, size_t Pos, char *Buf, size_t BufLen);
int _QN_DnsGetNameSectionLen(const uint8_t *Data, size_t Len, size_t *NameLen);
int _QN_DnsQueryTypeIsValid(uint16_t QType);

#endif
