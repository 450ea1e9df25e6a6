#include "cpe-agent/src/base/msg_frame.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "tessel/common/checksum.h"

uint16_t _QN_MsgHeaderV3Checksum(const void *Header, uint32_t HeaderLen)
{
    if (Header == nullptr || HeaderLen != sizeof(QN_MSG_HEADER_V3))
        abort();
    return static_cast<uint16_t>(QN_CsumFold(QN_CsumPartial(Header, static_cast<int>(HeaderLen), 0)));
}

void QN_MsgHeaderV3ToNet(QN_MSG_HEADER_V3 *Hdr)
{
    Hdr->CustomerId = htonl(Hdr->CustomerId);
    Hdr->ClientId = htonl(Hdr->ClientId);
    Hdr->OrchId = htons(Hdr->OrchId);
    Hdr->Type = htons(Hdr->Type);
    Hdr->Len = htonl(Hdr->Len);
    Hdr->TransactionId = htonl(Hdr->TransactionId);
}

void QN_MsgHeaderV3ToHost(QN_MSG_HEADER_V3 *Hdr)
{
    Hdr->CustomerId = ntohl(Hdr->CustomerId);
    Hdr->ClientId = ntohl(Hdr->ClientId);
    Hdr->OrchId = ntohs(Hdr->OrchId);
    Hdr->Type = ntohs(Hdr->Type);
    Hdr->Len = ntohl(Hdr->Len);
    Hdr->TransactionId = ntohl(Hdr->TransactionId);
}

void QN_MsgHeaderV2ToNet(QN_MSG_HEADER_V2 *Hdr)
{
    Hdr->VerMagic = htons(Hdr->VerMagic);
    Hdr->OrchId = htons(Hdr->OrchId);
    Hdr->CustomerId = htonl(Hdr->CustomerId);
    Hdr->ClientId = htons(Hdr->ClientId);
    Hdr->Type = htons(Hdr->Type);
    Hdr->Len = htonl(Hdr->Len);
    Hdr->TransactionId = htonl(Hdr->TransactionId);
}

void QN_MsgHeaderV2ToHost(QN_MSG_HEADER_V2 *Hdr)
{
    Hdr->VerMagic = ntohs(Hdr->VerMagic);
    Hdr->OrchId = ntohs(Hdr->OrchId);
    Hdr->CustomerId = ntohl(Hdr->CustomerId);
    Hdr->ClientId = ntohs(Hdr->ClientId);
    Hdr->Type = ntohs(Hdr->Type);
    Hdr->Len = ntohl(Hdr->Len);
    Hdr->TransactionId = ntohl(Hdr->TransactionId);
}
