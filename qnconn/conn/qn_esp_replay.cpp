// The ESP receive window: a ring of QN_ESP_REPLAY_WIN_SIZE bits indexed by the sequence number's low bits.
#include "qnconn/conn/qn_esp_replay.h"

#include <string.h>

namespace {

struct WinGuard {
    explicit WinGuard(QN_ESP_REPLAY_WIN *W) : Win(W)
    {
        while (Win->Busy.exchange(1, std::memory_order_acquire) != 0) {
            while (Win->Busy.load(std::memory_order_relaxed) != 0) {
            }
        }
    }
    ~WinGuard() { Win->Busy.store(0, std::memory_order_release); }
    QN_ESP_REPLAY_WIN *Win;
};

inline void ClearBit(QN_ESP_REPLAY_WIN *W, uint32_t Seq)
{
    const uint32_t i = Seq % QN_ESP_REPLAY_WIN_SIZE;
    W->Bits[i / 64] &= ~(1ULL << (i % 64));
}

} // namespace

void QN_EspReplayReset(QN_ESP_REPLAY_WIN *Win)
{
    WinGuard g(Win);
    Win->Top = 0;
    memset(Win->Bits, 0, sizeof(Win->Bits));
}

QN_ESP_REPLAY_RESULT QN_EspReplayPeek(QN_ESP_REPLAY_WIN *Win, uint32_t Seq)
{
    if (Seq == 0)
        return QN_ESP_REPLAY_TOO_OLD;
    WinGuard g(Win);
    if (Seq > Win->Top)
        return QN_ESP_REPLAY_OK;
    if (Win->Top - Seq >= QN_ESP_REPLAY_WIN_SIZE)
        return QN_ESP_REPLAY_TOO_OLD;
    const uint32_t i = Seq % QN_ESP_REPLAY_WIN_SIZE;
    return (Win->Bits[i / 64] & (1ULL << (i % 64))) != 0 ? QN_ESP_REPLAY_SEEN : QN_ESP_REPLAY_OK;
}

QN_ESP_REPLAY_RESULT QN_EspReplayCheckAndUpdate(QN_ESP_REPLAY_WIN *Win, uint32_t Seq)
{
    if (Seq == 0)
        return QN_ESP_REPLAY_TOO_OLD;
    WinGuard g(Win);
    if (Seq > Win->Top) {
        const uint32_t ahead = Seq - Win->Top;
        if (ahead >= QN_ESP_REPLAY_WIN_SIZE) {
            memset(Win->Bits, 0, sizeof(Win->Bits));
        } else {
            for (uint32_t s = Win->Top + 1; s != Seq; s++)
                ClearBit(Win, s);
        }
        Win->Top = Seq;
    } else {
        if (Win->Top - Seq >= QN_ESP_REPLAY_WIN_SIZE)
            return QN_ESP_REPLAY_TOO_OLD;
        const uint32_t i = Seq % QN_ESP_REPLAY_WIN_SIZE;
        if ((Win->Bits[i / 64] & (1ULL << (i % 64))) != 0)
            return QN_ESP_REPLAY_SEEN;
    }
    const uint32_t i = Seq % QN_ESP_REPLAY_WIN_SIZE;
    Win->Bits[i / 64] |= 1ULL << (i % 64);
    return QN_ESP_REPLAY_OK;
}
