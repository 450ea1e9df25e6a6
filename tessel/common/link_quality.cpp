#include "tessel/common/link_quality.h"

uint32_t QN_Diff32(uint32_t Start, uint32_t End)
{
    return End - Start;
}

BOOL QN_LossRate(uint32_t SendCnt, uint32_t *LastSendCnt, uint32_t RecvCnt, uint32_t *LastRecvCnt,
                 uint16_t *SmoothedLossRate, uint16_t *CurLossRate)
{
    if (SmoothedLossRate == nullptr || LastSendCnt == nullptr || LastRecvCnt == nullptr)
        return FALSE;
    uint32_t sent = QN_Diff32(*LastSendCnt, SendCnt);
    // A count below the last one is a peer that started anew: the sample starts again from here,
    // instead of reading four billion packets as sent and a quarter of them as lost.
    if (sent > 0x80000000U) {
        *LastSendCnt = SendCnt;
        *LastRecvCnt = RecvCnt;
        return FALSE;
    }
    if (sent < QN_LOSS_RATE_MIN_SENT)
        return FALSE;
    uint32_t received = QN_Diff32(*LastRecvCnt, RecvCnt);
    uint32_t lost = sent - (received < sent ? received : sent);
    // 64-bit product: more than 536870 lost packets would overflow 32 bits.
    uint64_t cur = (uint64_t)lost * QN_LOSS_RATE_FULL / sent;
    if (cur > QN_LOSS_RATE_CAP)
        cur = QN_LOSS_RATE_CAP;
    *SmoothedLossRate = (uint16_t)(((uint32_t)*SmoothedLossRate * 7 + (uint32_t)cur) >> 3);
    if (CurLossRate != nullptr)
        *CurLossRate = (uint16_t)cur;
    *LastSendCnt = SendCnt;
    *LastRecvCnt = RecvCnt;
    return TRUE;
}

uint16_t QN_DualLossRate(uint16_t RxLossRate, uint16_t TxLossRate, uint16_t *DualLossRate)
{
    // Rates above 100 % are meaningless; take them as 100 %.
    uint32_t rx = RxLossRate > QN_LOSS_RATE_FULL ? QN_LOSS_RATE_FULL : RxLossRate;
    uint32_t tx = TxLossRate > QN_LOSS_RATE_FULL ? QN_LOSS_RATE_FULL : TxLossRate;
    uint32_t full = QN_LOSS_RATE_FULL;
    uint16_t dual = (uint16_t)((full * full - (full - rx) * (full - tx)) / full);
    if (DualLossRate != nullptr)
        *DualLossRate = dual;
    return dual;
}

BOOL QN_LatencyJitter(uint32_t RecvTimeMS, uint32_t SendTimeMS, uint16_t *SmoothedLatency, uint16_t *CurLatency,
                      uint16_t *SmoothedJitter, uint16_t *CurJitter)
{
    if (SmoothedLatency == nullptr || SmoothedJitter == nullptr)
        return FALSE;
    // A reply later than 8191 ms does not fit 16 bits of 1/8 ms: it saturates instead of
    // wrapping to a small latency.
    uint64_t eighths = (uint64_t)QN_Diff32(SendTimeMS, RecvTimeMS) * 8;
    uint32_t cur = eighths > 0xffff ? 0xffff : (uint32_t)eighths;
    if (cur == 0)
        cur = 8;

    BOOL explosion = FALSE;
    uint32_t curJitter = 0;
    uint32_t l = *SmoothedLatency;
    if (l == 0) {
        *SmoothedLatency = (uint16_t)cur;
        *SmoothedJitter = 0;
    } else {
        uint32_t j = *SmoothedJitter;
        curJitter = cur > l ? cur - l : l - cur;
        uint32_t newJitter = (j * 7 + curJitter) >> 3;
        *SmoothedJitter = (uint16_t)((j != 0 && newJitter > 2 * j) ? 2 * j : newJitter);

        uint32_t newLatency = (l * 7 + cur) >> 3;
        if (newLatency > 128 && l <= 64)
            newLatency = 128;
        else if (newLatency > 2 * l && l >= 64)
            newLatency = 2 * l;

        if (cur > newLatency) {
            uint32_t rise = cur - newLatency;
            if ((rise > 128 && newLatency <= 515) || (rise > newLatency / 4 && newLatency >= 512))
                explosion = TRUE;
        }
        *SmoothedLatency = (uint16_t)newLatency;
    }
    if (CurJitter != nullptr)
        *CurJitter = (uint16_t)curJitter;
    if (CurLatency != nullptr)
        *CurLatency = (uint16_t)cur;
    return explosion;
}
