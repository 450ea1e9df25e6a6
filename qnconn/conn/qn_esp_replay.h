// The receive window of one ESP key slot (RFC 4303 section 3.4.3): 65,536 sequence numbers below
// the highest one seen. A number seen before, or older than the window, is refused. The window
// lives beside the slot's keys and is cleared whenever the slot gets a new key or the
// connection starts over, so that a peer counting again from 1 gets through.
//
// Its depth is that of the engine tunnels the packets ride: a packet is numbered when it enters
// its tunnel's stream, and one lost on the way is sent again by the tunnel while the packets
// behind it arrive and are opened at once. The packet sent again is as old as everything its
// connection's tunnels have queued since (up to 8,192 packets each, with the records waiting for
// encryption); a window of 1,024 refused it, and the inner connection, whose sender keeps no
// copy of what the tunnel took, waited behind that hole for good. 8 KiB per key slot.
#ifndef QN_ESP_REPLAY_H
#define QN_ESP_REPLAY_H

#include <stdint.h>

#include <atomic>

#define QN_ESP_REPLAY_WIN_SIZE 65536U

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
