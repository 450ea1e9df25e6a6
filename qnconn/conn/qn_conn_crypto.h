// The crypto context of a tunnel connection: the suite, two key slots (so keys can be renewed
// while traffic flows) and their cipher and HMAC objects, published under RCU. Suite 1 encrypts
// each payload in ECB here; the ESP suites 2 to 4 keep their keys for the engine's ESP; the IKE
// suites 5 to 7 cannot be built (no key agreement exists).
#ifndef QN_CONN_CRYPTO_H
#define QN_CONN_CRYPTO_H

#include <stdint.h>

#include <atomic>

#include "qnconn/conn/qn_esp_replay.h"
#include "tessel/common/crypto_shim.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_rcu.h"

#define QN_CRYPTO_SUITE_NONE 0U
#define QN_CRYPTO_SUITE_OLD_CAPSULATE 1U
#define QN_CRYPTO_SUITE_IPSEC_PSK_AES128_HMAC_SHA1_96 2U
#define QN_CRYPTO_SUITE_IPSEC_PSK_AES256_HMAC_SHA256_128 3U
#define QN_CRYPTO_SUITE_IPSEC_PSK_SM4_HMAC_SM3 4U
#define QN_CRYPTO_SUITE_IPSEC_IKE_SM2_SM4_HMAC_SM3 5U
#define QN_CRYPTO_SUITE_IPSEC_IKE_RSA_AES128_HMAC_SHA1_96 6U
#define QN_CRYPTO_SUITE_IPSEC_IKEV2_PQC_MLKEM_AES256_SHA256_128 7U
#define _QN_CRYPTO_SUITE_MAX 8U

#define QN_ERR_QNCONN_ALLOC_NOMEM_FAILED (-11227)
#define QN_ERR_CRYPTO_BAD_KEYLEN (-11301)
#define QN_ERR_CRYPTO_NOMEM (-11302)
#define QN_ERR_CRYPTO_UNKNOW_SUITE (-11305)
#define QN_ERR_CRYPTO_ALLOC_CIPHER_FAILED (-11308)
#define QN_ERR_CRYPTO_SET_CIPHER_KEY_FAILED (-11310)
#define QN_ERR_CRYPTO_IKE_INIT_FAILED (-11314)

// Flags bits.
#define QN_CONN_CRYPTO_F_ESP 0x01U
#define QN_CONN_CRYPTO_F_IKE_MASK 0x06U
#define QN_CONN_CRYPTO_F_WORK_IDX 0x08U
#define QN_CONN_CRYPTO_F_NEGO_IDX 0x10U
#define QN_CONN_CRYPTO_F_IKE_PREPARED 0x80U
// State bits.
#define QN_CONN_CRYPTO_S_RELEASED 0x01U
#define QN_CONN_CRYPTO_S_IKE_CLEAR 0x02U
#define QN_CONN_CRYPTO_S_KEY_UPDATE 0x04U
#define QN_CONN_CRYPTO_S_LOCK_INITED 0x08U

typedef struct _QN_CONN_CRYPTO_SA_CIPHER {
    QN_RCU_HEAD Rcu = {};
    uint8_t Flags = 0;
    QN_CRYPTO_CIPHER Tfm = {};
} QN_CONN_CRYPTO_SA_CIPHER;

typedef struct _QN_CONN_CRYPTO_SA_HMAC {
    QN_RCU_HEAD Rcu = {};
    uint8_t Flags = 0;
    QN_CRYPTO_HMAC Tfm = {};
} QN_CONN_CRYPTO_SA_HMAC;

typedef struct _QN_CONN_CRYPTO_KEY {
    uint8_t State = 0; // 0 empty, 2 installed, 3 in use, 4 previous
    uint8_t CipherKey[QN_CONF_CRYPTO_CIPHER_KEY_LEN] = {};
    uint8_t HmacKey[QN_CONF_CRYPTO_HMAC_KEY_LEN] = {};
    uint32_t KeyTimestamp = 0; // network order
    std::atomic<uint32_t> SeqNo{0};
    QN_ESP_REPLAY_WIN Replay; // ESP receive window of this key
} QN_CONN_CRYPTO_KEY;

typedef struct _QN_CONN_CRYPTO {
    QN_CONN_CRYPTO_SA_CIPHER *SaCipher[2] = {nullptr, nullptr};
    QN_CONN_CRYPTO_SA_HMAC *SaHmac[2] = {nullptr, nullptr};
    uint8_t CipherKeyLen = 0;
    uint8_t HmacKeyLen = 0;
    uint8_t BlockSize = 0;
    uint8_t AsymPubKeyLen = 0;
    std::atomic<uint8_t> Flags{0};
    std::atomic<uint8_t> State{0};
    uint32_t CryptoSuite = 0;
    uint32_t EncryptAlgo = 0;
    uint32_t HmacAlgo = 0;
    uint32_t Method = 0;
    uint8_t EspHdrLen = 0;
    uint8_t TrailerBound = 0;
    uint8_t DigestLen = 0;
    uint8_t IcvLen = 0;
    QN_SPINLOCK_T Lock = {};
    QN_CONN_CRYPTO_KEY Key[2];
} QN_CONN_CRYPTO;

int QN_ConnCryptoModInit(void);
void QN_ConnCryptoModExit(void);
// 0, or a negative code with the context released. ModId is not consulted; Spi is kept for the
// IKE suites, which never complete.
int QN_ConnCryptoCreate(uint32_t ModId, QN_CONN_CRYPTO *Crypto, const QN_CONF_CRYPTO *Conf, uint32_t Passive,
                        uint32_t Spi);
void QN_ConnCryptoRelease(QN_CONN_CRYPTO *Crypto);
int QN_ConnCryptoSACipherCreate(const QN_CONF_CRYPTO *Conf, QN_CONN_CRYPTO_SA_CIPHER **Out);
int QN_ConnCryptoHmacCreate(const QN_CONF_CRYPTO *Conf, QN_CONN_CRYPTO_SA_HMAC **Out);
void QN_ConnCryptoSACipherFree(QN_CONN_CRYPTO_SA_CIPHER *Sa);
void QN_ConnCryptoSAHmacFree(QN_CONN_CRYPTO_SA_HMAC *Sa);
void QN_ConnCryptoSACipherFree_RCU(QN_CONN_CRYPTO_SA_CIPHER *Sa);
void QN_ConnCryptoSAHmacFree_RCU(QN_CONN_CRYPTO_SA_HMAC *Sa);
// Suite 1, inside a read section: 0 or a negative code (-22 for a bad packet, length or pad).
int QN_ConnCryptoEncrypt(QN_CONN_CRYPTO *Crypto, QN_OPAQUE_PACKET *Pkt);
int QN_ConnCryptoDecrypt(QN_CONN_CRYPTO *Crypto, QN_OPAQUE_PACKET *Pkt);
// Whether the tunnel layer itself encrypts (suite 1 with a cipher), and the ESP flag.
static inline bool QN_ConnCryptoIsOldCapsulate(const QN_CONN_CRYPTO *Crypto)
{
    return Crypto != nullptr && (Crypto->Flags.load(std::memory_order_relaxed) & QN_CONN_CRYPTO_F_ESP) == 0 &&
           Crypto->EncryptAlgo != 0;
}
static inline bool QN_ConnCryptoIsEsp(const QN_CONN_CRYPTO *Crypto)
{
    return Crypto != nullptr && (Crypto->Flags.load(std::memory_order_relaxed) & QN_CONN_CRYPTO_F_ESP) != 0;
}
static inline uint8_t QN_ConnCryptoStateOf(const QN_CONN_CRYPTO *Crypto)
{
    return Crypto->State.load(std::memory_order_acquire);
}
static inline bool QN_ConnCryptoKeyUpdateOf(const QN_CONN_CRYPTO *Crypto)
{
    return (QN_ConnCryptoStateOf(Crypto) & QN_CONN_CRYPTO_S_KEY_UPDATE) != 0;
}
void QN_ConnCryptoSetKeyUpdate(QN_CONN_CRYPTO *Crypto, bool On);

struct _QN_CONN;
// The peer shows its key stamps (network order): switches to the installed key when the peer
// has it, and tells the agent. Called by the parameter extension's parse.
void QN_ConnCryptoSaSync(struct _QN_CONN *Conn, uint32_t PeerWork, uint32_t PeerNego);
// What key updates of the pre-shared-key suites refused or dropped, counted where each step
// refuses (any thread, relaxed); the tunnel layer's statistics text shows them by these names.
typedef struct _QN_PSK_KEY_UPDATE_STATS {
    std::atomic<uint64_t> psk_key_update_invalid_suite;
    std::atomic<uint64_t> psk_key_update_tmf_alloc_failed;
    std::atomic<uint64_t> psk_key_update_not_enabled;
    std::atomic<uint64_t> psk_key_update_dismatch;
    std::atomic<uint64_t> psk_key_update_obsolete_drop;
} QN_PSK_KEY_UPDATE_STATS;
extern QN_PSK_KEY_UPDATE_STATS g_PskKeyUpdateStats;

// The first step of a key update, before the connection is looked up: 0 for a record of a PSK
// suite (2 to 4), else QN_ERR_QNCONN_CONF_INVALID (-11219), counted.
int QN_ConnCryptoKeyUpdateSuiteCheck(const QN_CONF_CRYPTO *Conf);
// Installs a newer key of a PSK suite into the alternate slot (key update): 0 (also when the key
// is not newer than both slots: dropped and counted), the transforms' failure code, -11221
// (QN_ERR_QNCONN_UPDATE_NOT_ALLOWED) when the context (none counts too) allows no key update, or
// -11219 (QN_ERR_QNCONN_CONF_INVALID) when the record's suite or key lengths are not the
// context's. Each refusal is counted.
int QN_ConnCryptoKeyInstall(QN_CONN_CRYPTO *Crypto, const QN_CONF_CRYPTO *Conf);
// The same in its two steps, for a caller that makes the transforms before it looks up the
// connection: a record whose keys make none is refused as such whether or not the connection
// exists. Create answers 0, or the transforms' failure code (counted) with nothing left to free;
// Install takes the transforms over (published or freed) and answers as above.
typedef struct _QN_CONN_CRYPTO_KEY_TMF {
    QN_CONN_CRYPTO_SA_CIPHER *Cipher;
    QN_CONN_CRYPTO_SA_HMAC *Hmac;
} QN_CONN_CRYPTO_KEY_TMF;
int QN_ConnCryptoKeyTmfCreate(const QN_CONF_CRYPTO *Conf, QN_CONN_CRYPTO_KEY_TMF *Tmf);
void QN_ConnCryptoKeyTmfFree(QN_CONN_CRYPTO_KEY_TMF *Tmf);
int QN_ConnCryptoKeyTmfInstall(QN_CONN_CRYPTO *Crypto, const QN_CONF_CRYPTO *Conf, QN_CONN_CRYPTO_KEY_TMF *Tmf);

#endif
