// The receive window of one ESP key slot (RFC 4303 section 3.4.3): 1024 sequence numbers below
// the highest one seen. A number seen before, or older than the window, is refused. The window
// lives beside the slot's keys and is cleared whenever the slot gets a new key or the
// connection starts over, so that a peer counting again from 1 gets through.
#ifndef QN_ESP_REPLAY_H
#define QN_ESP_REPLAY_H

#include <stdint.h>

#include <atomic>

#define QN_ESP_REPLAY_WIN_SIZE 1024U

typedef enum _QN_ESP_REPLAY_RESULT {
    QN_ESP_REPLAY_OK = 0,
    QN_ESP_REPLAY_SEEN = 1,    // received before
    QN_ESP_REPLAY_TOO_OLD = 2, // below the window (or 0, which no sender uses)
} QN_ESP_REPLAY_RESULT;

typedef struct _QN_ESP_REPLAY_WIN {
    std::atomic<uint8_t> Busy{0}; // a short spin: engines on several CPUs may share the slot
    uint32_t Top = 0;             // highest accepted number; 0 before the first
    uint64_t Bits[QN_ESP_REPLAY_WIN_SIZE / 64] = {};
} QN_ESP_REPLAY_WIN;

void QN_EspReplayReset(QN_ESP_REPLAY_WIN *Win);
// Checks Seq and, when it is new, records it. Called only after the packet's ICV matched.
// The same verdict without marking the number: what is too old or seen already is dropped before
// its ICV is computed, and only a packet whose ICV matched moves the window.
QN_ESP_REPLAY_RESULT QN_EspReplayPeek(QN_ESP_REPLAY_WIN *Win, uint32_t Seq);
QN_ESP_REPLAY_RESULT QN_EspReplayCheckAndUpdate(QN_ESP_REPLAY_WIN *Win, uint32_t Seq);

#endif
