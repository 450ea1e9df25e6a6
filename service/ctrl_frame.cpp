#include "service/ctrl_frame.h"

#include <string.h>

QN_CFG_TLV_CHECK QN_CfgTlvCheck(const uint8_t *Buf, size_t Held, size_t *FrameLen)
{
    if (FrameLen != nullptr)
        *FrameLen = 0;
    if (Held == 0 || Buf == nullptr)
        return QN_CFG_TLV_EMPTY;
    if (Held < QN_CFG_TLV_HDR_LEN)
        return QN_CFG_TLV_PARTIAL;
    uint16_t length;
    memcpy(&length, Buf + 2, sizeof(length));
    if (length > QN_CFG_TLV_PAYLOAD_MAX)
        return QN_CFG_TLV_TOO_LONG;
    size_t whole = QN_CFG_TLV_HDR_LEN + length;
    if (Held < whole)
        return QN_CFG_TLV_PARTIAL;
    if (FrameLen != nullptr)
        *FrameLen = whole;
    return QN_CFG_TLV_COMPLETE;
}

void QN_CfgTlvPutHdr(uint8_t *Buf, uint8_t Flags, uint8_t Type, uint16_t Length)
{
    Buf[0] = Flags;
    Buf[1] = Type;
    memcpy(Buf + 2, &Length, sizeof(Length));
}
