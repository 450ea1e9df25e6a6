// ESP in transport mode (RFC 4303) on the packets of the engine's own tunnels, for the
// pre-shared-key suites 2 to 4. The engine hands a tunnel packet to the encap or decap hook and
// gets it back, protected or opened, through the callback it registered; a dropped packet comes
// back as null. The work inside the hook leaves each packet on a completion list; the engine's
// worker drains the lists later (QN_CryptoPktListProcess), so the engine is never re-entered
// from inside its own call.
#ifndef QN_CONN_ESP_H
#define QN_CONN_ESP_H

#include <stdint.h>

#include <atomic>

#include "securityengine/CryptoAlgo/qn_crypto_sm4_hmac.h"
#include "tessel/common/opaque_packet.h"

#define QN_ERR_CRYPTO_FAILED (-11304)
#define QN_ERR_CRYPTO_IPSEC_NOT_SUPPORT_NOIP (-11306)
#define QN_ERR_CRYPTO_IPSEC_NOT_ESP (-11307)

#define QN_CRYPTO_PKT_POOL_SIZE 1024U
// Headers in front of the ESP header that a decapsulation moves.
#define QN_IPSEC_HDR_MOVE_MAX 128U

// Offsets count from the packet's Buf.
typedef struct _QN_IPSEC_PKT_STRUCT {
    uint16_t esphdrOfs;
    uint16_t ivOfs;
    uint16_t padOfs;
    uint16_t digestOfs;
    uint16_t plainOfs;
    uint16_t plainlen;
    uint16_t AuthDataOfs;
    uint16_t AuthDataLen;
    uint8_t ivlen;
    uint8_t padLen;
    uint8_t TrunDigestLen;
    uint8_t Flags; // bit 0 ESP header, 1 IV, 2 cipher text, 3 padding, 4 ICV in the completion
    uint8_t Digest[64];
    uint8_t RxDigest[64];
} QN_IPSEC_PKT_STRUCT;

typedef struct _QN_CRYPTO_PKT {
    uint8_t EngineId;
    uint32_t DigestChecked;
    uint32_t DigestDone;
    uint32_t IsEncap;
    uint32_t CardRet;
    uint32_t ConnId;
    uint32_t Tid;
    // Receive: the bytes the record's datagram counted as received on arrival (without its 14
    // bytes of frame), taken back from its connection's count when the record is refused.
    uint32_t RxBytes;
    // Receive: the connection that counted the record's datagram and the link it came in over
    // (qn_conn_data.h), or 0 when the engine made the record's packet.
    uint32_t ArrivalConnId;
    uint32_t ArrivalLinkId;
    void *EngineCtx;
    uint64_t TimeMs;
    QN_OPAQUE_PACKET *Packet;
    QN_CRYPTO_CB_PARAM_HYBRD CbParam;
    QN_IPSEC_PKT_STRUCT PktStruct;
    // SM4 suite, outbound: the cipher and HMAC keys taken with the sequence number, for the
    // encryption that waits to run with the rest of the batch (Sm4Pending) and is wiped after it.
    uint8_t Sm4Pending;
    uint8_t SeKey[QN_CRYPTO_SM4_HMAC_KEY_LEN];
    struct _QN_CRYPTO_PKT *Next;
} QN_CRYPTO_PKT;

// The engine's completion callbacks: the packet (null when it was dropped) and the context the
// engine gave with the submission.
typedef void (*QN_ASYN_CRYPT_CB_FN)(QN_OPAQUE_PACKET *Pkt, void *Ctx);

// Counters of the ESP path (any thread, relaxed).
typedef struct _QN_IPSEC_STATS {
    std::atomic<uint64_t> encrypt_in_count;
    std::atomic<uint64_t> encrypt_out_count;
    std::atomic<uint64_t> decrypt_in_count;
    std::atomic<uint64_t> decrypt_out_count;
    std::atomic<uint64_t> syn_encrypt_card_in_count;
    std::atomic<uint64_t> syn_encrypt_card_out_count;
    std::atomic<uint64_t> syn_decrypt_card_in_count;
    std::atomic<uint64_t> syn_decrypt_card_out_count;
    std::atomic<uint64_t> encrypt_in_err_drop;
    std::atomic<uint64_t> encrypt_out_err_drop;
    std::atomic<uint64_t> decrypt_in_err_drop;
    std::atomic<uint64_t> decrypt_out_err_drop;
    std::atomic<uint64_t> encrypt_psk_tfm_invalid_drop;
    std::atomic<uint64_t> decrypt_psk_spi_invalid_drop;
    std::atomic<uint64_t> decrypt_psk_tfm_invalid_drop;
    std::atomic<uint64_t> ipsec_encap_error_drop;
    std::atomic<uint64_t> ipsec_encap_not_ippkt_drop;
    std::atomic<uint64_t> ipsec_encap_expand_head_drop;
    std::atomic<uint64_t> ipsec_encap_expand_tail_drop;
    std::atomic<uint64_t> encrypt_cbc_failed;
    std::atomic<uint64_t> ipsec_encap_cb_invalid_drop;
    std::atomic<uint64_t> ipsec_decap_error_drop;
    std::atomic<uint64_t> ipsec_decap_notesp_drop;
    std::atomic<uint64_t> ipsec_decap_expand_tail_drop;
    std::atomic<uint64_t> ipsec_decap_bad_len_drop; // lengths outside the data, headers over 128 bytes
    std::atomic<uint64_t> decrypt_cbc_failed;
    std::atomic<uint64_t> digest_verify_error_drop;
    std::atomic<uint64_t> ipsec_decap_cb_invalid_drop;
    std::atomic<uint64_t> digest_error_drop;
    std::atomic<uint64_t> decrypt_replay_drop;  // sequence number received before
    std::atomic<uint64_t> decrypt_seq_old_drop; // sequence number below the window
    std::atomic<uint64_t> crypto_no_conn_drop;
    std::atomic<uint64_t> crypto_linearize_fail;
    std::atomic<uint64_t> crypto_alloc_pkt_no_mem;
    std::atomic<uint64_t> asyn_pktlist_handle_latency_ge_1ms;
    std::atomic<uint64_t> asyn_pktlist_handle_latency_ge_2ms;
    std::atomic<uint64_t> asyn_pktlist_handle_latency_ge_5ms;
    std::atomic<uint64_t> asyn_pktlist_handle_latency_ge_10ms;
} QN_IPSEC_STATS;

extern QN_IPSEC_STATS g_IpsecStats;
void QN_IPSecStatsClear(void);

struct _ORV_OPAQUE_ENGINE;
// Engine hooks. A null engine takes the engine id from the packet.
void ORV_BaseAsyncCryptInit(struct _ORV_OPAQUE_ENGINE *Engine, QN_ASYN_CRYPT_CB_FN EncapCb,
                            QN_ASYN_CRYPT_CB_FN DecapCb);
void ORV_BaseAsyncCryptUninit(struct _ORV_OPAQUE_ENGINE *Engine);
void ORV_BaseAsyncCryptEncap(struct _ORV_OPAQUE_ENGINE *Engine, QN_OPAQUE_PACKET *Pkt, void *Ctx);
void ORV_BaseAsyncCryptDecap(struct _ORV_OPAQUE_ENGINE *Engine, QN_OPAQUE_PACKET *Pkt, void *Ctx);

// The submission half: takes the packet; every outcome reaches the engine's callback once.
void QN_IPSecAsynHandle(uint8_t EngineId, QN_OPAQUE_PACKET *Pkt, void *Ctx, uint32_t IsEncap);
// The completion half (the engine worker); nothing while connection crypto is stopped.
bool QN_CryptoPktListProcess(void); // whether any work was handed back
int QN_IPSecAsynModInit(void);
void QN_IPSecAsynModDestroy(void);
struct _QN_CONN_CRYPTO;
// Clears the receive windows of both key slots (a peer that starts over counts from 1 again);
// a null context is ignored.
void QN_ConnCryptoReplayReset(struct _QN_CONN_CRYPTO *Crypto);
// Records in flight (taken from the pool and not returned).
uint32_t QN_IPSecAsynInFlight(void);
// Whether completions are processed (set by the connection crypto start and stop).
void QN_IPSecAsynEnable(bool On);

#endif
