// Per-connection crypto: the module start with its feature flags, the contexts of the suites,
// the suite 1 payload encryption, and the key slots of the pre-shared-key suites.
#include "qnconn/conn/qn_conn_crypto.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <new>

#include "qnconn/base/module_standin.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_cfg.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_esp.h"
#include "qnconn/conn/qn_conn_event.h"
#include "qnconn/conn/qn_conn_obj.h"
#include "securityengine/CryptoCard/qn_se_adapter.h"
#include "tessel/common/qn_log.h"

// Keeps two key slots per connection and lets a new pre-shared key replace the old one without
// stopping traffic. QN_ConnCryptoCreate fills slot 0 and makes it the working slot. A later key
// goes through QN_ConnCryptoKeyTmfCreate and QN_ConnCryptoKeyTmfInstall into the other slot, and
// QN_ConnCryptoSaSync swaps the roles once the peer reports that key's timestamp. Slot changes are
// made under the context's spin lock, while the packet path takes no lock: it reads the working
// index and an atomic pointer, so replaced transforms are freed through RCU.
std::atomic<uint32_t> g_CryptCard{0};
QN_PSK_KEY_UPDATE_STATS g_PskKeyUpdateStats = {};

namespace {

std::atomic<uint32_t> g_CryptoInited{0};

// Runs after the grace period and steps back from the embedded Rcu member to the object that holds
// it, which can then be freed directly.
void SaCipherFreeCb(QN_RCU_HEAD *Head)
{
    QN_ConnCryptoSACipherFree(reinterpret_cast<QN_CONN_CRYPTO_SA_CIPHER *>(reinterpret_cast<char *>(Head) -
                                                                           offsetof(QN_CONN_CRYPTO_SA_CIPHER, Rcu)));
}

void SaHmacFreeCb(QN_RCU_HEAD *Head)
{
    QN_ConnCryptoSAHmacFree(reinterpret_cast<QN_CONN_CRYPTO_SA_HMAC *>(reinterpret_cast<char *>(Head) -
                                                                       offsetof(QN_CONN_CRYPTO_SA_HMAC, Rcu)));
}

// One row of properties per suite, indexed by the suite number, so rows must stay in suite order.
// QN_ConnCryptoCreate copies a row into the context.
struct SuiteParam {
    bool Esp;
    // Flag bits that are ORed into the context's Flags as they stand. Nonzero also sends
    // QN_ConnCryptoCreate down the branch that refuses the suite.
    uint8_t Ike;
    uint32_t Algo;
    uint32_t Hmac;
    // Becomes BlockSize in the context. For suite 1 this and Trailer are replaced by the block
    // size the allocated cipher reports.
    uint8_t Boundary;
    uint8_t Digest;
    uint8_t Icv;
    uint8_t EspHdr;
    uint8_t Trailer;
};

// Suites 2 to 7.
const SuiteParam kSuite[8] = {
    {false, 0, 0, 0, 0, 0, 0, 0, 0},
    {false, 0, 0, 0, 16, 0, 0, 0, 16},
    {true, 0, QN_CRYPTO_ALG_TYPE_AES, QN_CRYPTO_HMAC_TYPE_SHA1_96, 16, 20, 12, 24, 32},
    {true, 0, QN_CRYPTO_ALG_TYPE_AES, QN_CRYPTO_HMAC_TYPE_SHA256_128, 32, 32, 16, 24, 52},
    {true, 0, QN_CRYPTO_ALG_TYPE_SM4, QN_CRYPTO_HMAC_TYPE_SM3, 16, 32, 32, 24, 52},
    {true, 2, QN_CRYPTO_ALG_TYPE_SM4, QN_CRYPTO_HMAC_TYPE_SM3, 16, 32, 32, 24, 52},
    {true, 2, QN_CRYPTO_ALG_TYPE_AES, QN_CRYPTO_HMAC_TYPE_SHA256_128, 32, 32, 16, 24, 52},
    {true, 4, QN_CRYPTO_ALG_TYPE_AES, QN_CRYPTO_HMAC_TYPE_SHA256_128, 32, 32, 16, 24, 52},
};

// Slot in use, 0 or 1, taken from one bit of Flags. The other slot is this value XOR 1, so a
// single atomic flip of Flags moves users of the index to the other key.
uint8_t WorkIdx(const QN_CONN_CRYPTO *C)
{
    return (C->Flags.load(std::memory_order_acquire) & QN_CONN_CRYPTO_F_WORK_IDX) != 0 ? 1 : 0;
}

} // namespace

int QN_ConnCryptoModInit(void)
{
    int ret = QN_ModuleStandinStart("QN_ConnCryptoModInit");
    if (ret != 0)
        return ret;
    QN_DatapathFeatureEnable(QN_DP_FEA_CRYPTO_OLD_CAPSULATE);
    QN_DatapathFeatureEnable(QN_DATAPATH_FEATURE_QNCONN_CRYPTO_ALG_AES256);
    QN_DatapathFeatureEnable(QN_DP_FEA_CRYPTO_IPSEC_USERSPACE_IS_ENABLE);
    QN_DatapathFeatureEnable(QN_DP_FEA_CRYPTO_IPSEC_PSK_KEY_UPDATE);
    // The two AES suites with HMAC are announced only when the support check passes, unlike the
    // features above, which are enabled unconditionally.
    for (QN_DATAPATH_FEATURE f :
         {QN_DP_FEA_CRYPTO_IPSEC_PSK_AES128_HMAC_SHA1_96, QN_DP_FEA_CRYPTO_IPSEC_PSK_AES256_HMAC_SHA256_128})
        if (QN_CryptoSuiteIsSupported(f))
            QN_DatapathFeatureEnable(f);
    ret = QN_IPSecAsynModInit();
    if (ret != 0) {
        QN_ModuleStandinStop("QN_ConnCryptoModInit");
        return ret;
    }
    if (QN_SECipherAdapterInit(1, 0) < 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
               "SE Cipher Adapter Init failed, as for now we take this as feature unsupport condition, not a critical "
               "mistake..\n");
    } else {
        // A card selected by the controller is served by the engine's own cores here.
        if (g_CryptCard.load() == 1) {
            QN_SECipherAlgoTypeUnSet(QN_SE_ALGO_TYPE_CARD);
        }
        // Asked after the card type may have been unset above, so with g_CryptCard at 1 the SM4
        // suite depends on the software type alone.
        if (QN_SECipherAlgoTypeSupport(QN_SE_ALGO_TYPE_CARD) != 0 ||
            QN_SECipherAlgoTypeSupport(QN_SE_ALGO_TYPE_SOFT) != 0) {
            QN_DatapathFeatureEnable(QN_DP_FEA_CRYPTO_IPSEC_PSK_SM4_HMAC_SM3);
        }
    }
    g_CryptoInited.store(1);
    // Comes last, when the async module and the adapter attempt are both done, so asynchronous
    // work does not start on a half-initialised module.
    QN_IPSecAsynEnable(true);
    return 0;
}

void QN_ConnCryptoModExit(void)
{
    g_CryptoInited.store(0);
    // Async processing is switched off before the adapter and the async module it belongs to are
    // taken down.
    QN_IPSecAsynEnable(false);
    QN_SECipherAdapterExit();
    QN_IPSecAsynModDestroy();
    // Waits for the read sections already running before the module is reported as stopped.
    QN_SynchronizeRcu();
    QN_ModuleStandinStop("QN_ConnCryptoModInit");
}

// Builds a keyed cipher that nobody else can see yet. Suite 1 takes its algorithm from the record
// and uses ECB; the pre-shared-key suites fix the algorithm themselves and use CBC. Out is written
// only on success, and the caller then owns the object.
int QN_ConnCryptoSACipherCreate(const QN_CONF_CRYPTO *Conf, QN_CONN_CRYPTO_SA_CIPHER **Out)
{
    if (Conf == nullptr || Out == nullptr)
        return QN_ERR_CRYPTO_NOMEM;
    uint32_t algo, method;
    switch (Conf->CryptoSuite) {
    case QN_CRYPTO_SUITE_OLD_CAPSULATE:
        algo = Conf->EncryptAlgo;
        method = QN_CRYPTO_METHOD_ECB;
        break;
    case QN_CRYPTO_SUITE_IPSEC_PSK_AES128_HMAC_SHA1_96:
    case QN_CRYPTO_SUITE_IPSEC_PSK_AES256_HMAC_SHA256_128:
        algo = QN_CRYPTO_ALG_TYPE_AES;
        method = QN_CRYPTO_METHOD_CBC;
        break;
    case QN_CRYPTO_SUITE_IPSEC_PSK_SM4_HMAC_SM3:
        algo = QN_CRYPTO_ALG_TYPE_SM4;
        method = QN_CRYPTO_METHOD_CBC;
        break;
    default:
        return QN_ERR_CRYPTO_UNKNOW_SUITE;
    }
    QN_CONN_CRYPTO_SA_CIPHER *sa = new (std::nothrow) QN_CONN_CRYPTO_SA_CIPHER();
    if (sa == nullptr) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Failed to malloc saCipher");
        return QN_ERR_QNCONN_ALLOC_NOMEM_FAILED;
    }
    if (QN_CryptoCipherAlloc(&sa->Tfm, algo, method) != 0) {
        QN_ConnCryptoSACipherFree(sa);
        return QN_ERR_CRYPTO_ALLOC_CIPHER_FAILED;
    }
    // Bit 0 records that Tfm holds an allocated cipher. It is set before the key, so a failed key
    // setup also releases the cipher, while a failed allocation frees only the wrapper.
    sa->Flags |= 1;
    if (QN_CryptoCipherSetKey(&sa->Tfm, Conf->CipherKey, Conf->CipherKeyLen) != 0) {
        QN_ConnCryptoSACipherFree(sa);
        return QN_ERR_CRYPTO_SET_CIPHER_KEY_FAILED;
    }
    *Out = sa;
    return 0;
}

// Builds the keyed HMAC of a pre-shared-key suite. A return of 0 does not imply an object: the SM3
// suite succeeds without touching Out, so the caller must set its pointer to null beforehand, as
// QN_ConnCryptoKeyTmfCreate does.
int QN_ConnCryptoHmacCreate(const QN_CONF_CRYPTO *Conf, QN_CONN_CRYPTO_SA_HMAC **Out)
{
    if (Out == nullptr || Conf == nullptr)
        return QN_ERR_CRYPTO_NOMEM;
    uint32_t type;
    switch (Conf->CryptoSuite) {
    case QN_CRYPTO_SUITE_IPSEC_PSK_AES128_HMAC_SHA1_96:
        type = QN_CRYPTO_HMAC_TYPE_SHA1_96;
        break;
    case QN_CRYPTO_SUITE_IPSEC_PSK_AES256_HMAC_SHA256_128:
        type = QN_CRYPTO_HMAC_TYPE_SHA256_128;
        break;
    case QN_CRYPTO_SUITE_IPSEC_PSK_SM4_HMAC_SM3:
        return 0;
    default:
        return QN_ERR_CRYPTO_UNKNOW_SUITE;
    }
    QN_CONN_CRYPTO_SA_HMAC *sa = new (std::nothrow) QN_CONN_CRYPTO_SA_HMAC();
    if (sa == nullptr) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Failed to malloc saHmac");
        return QN_ERR_QNCONN_ALLOC_NOMEM_FAILED;
    }
    QN_CryptoInit(&sa->Tfm);
    if (QN_CryptoHmacCreate(&sa->Tfm, type, Conf->HmacKey, Conf->HmacKeyLen) != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "QN_CryptoHmacAlloc failed, tfm=%p, keylen=%d, ret=%d",
               static_cast<void *>(&sa->Tfm), Conf->HmacKeyLen, -QN_ERR_CRYPTO_ALLOC_HMAC_FAILED);
        QN_ConnCryptoSAHmacFree(sa);
        return -QN_ERR_CRYPTO_ALLOC_HMAC_FAILED;
    }
    // Set only after a successful create, so the error path above deletes the wrapper without
    // releasing a transform that was not made.
    sa->Flags |= 1;
    *Out = sa;
    return 0;
}

// Frees at once. Use it only for an object that was never published in a slot, or after a grace
// period; a published one goes through the _RCU variant. Null is accepted.
void QN_ConnCryptoSACipherFree(QN_CONN_CRYPTO_SA_CIPHER *Sa)
{
    if (Sa == nullptr)
        return;
    if ((Sa->Flags & 1) != 0)
        QN_CryptoCipherFree(&Sa->Tfm);
    delete Sa;
}

void QN_ConnCryptoSAHmacFree(QN_CONN_CRYPTO_SA_HMAC *Sa)
{
    if (Sa == nullptr)
        return;
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "Free SAHMAC %p", static_cast<void *>(Sa));
    if ((Sa->Flags & 1) != 0)
        QN_CryptoHmacFree(&Sa->Tfm);
    delete Sa;
}

// For a cipher that has been taken out of its slot: a packet that loaded the pointer earlier may
// still be using it, so the free waits for the grace period. The object must already be
// unreachable for new readers.
void QN_ConnCryptoSACipherFree_RCU(QN_CONN_CRYPTO_SA_CIPHER *Sa)
{
    if (Sa != nullptr)
        QN_CallRcu(&Sa->Rcu, SaCipherFreeCb);
}

void QN_ConnCryptoSAHmacFree_RCU(QN_CONN_CRYPTO_SA_HMAC *Sa)
{
    if (Sa != nullptr)
        QN_CallRcu(&Sa->Rcu, SaHmacFreeCb);
}

// Sets up a context from one record. Suite 0 succeeds with no transforms, suite 1 and the
// pre-shared-key suites get their key in slot 0, and suites with key agreement fail. Once the
// suite has been accepted, a failure releases the context here, and a second release by the caller
// does nothing.
int QN_ConnCryptoCreate(uint32_t ModId, QN_CONN_CRYPTO *Crypto, const QN_CONF_CRYPTO *Conf, uint32_t Passive,
                        uint32_t Spi)
{
    (void)ModId;
    (void)Passive;
    (void)Spi;
    // Keys never reach the log: their lengths do.
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG,
           "Creating Crypto(%p) CryptoSuite=%d EncryptAlgo=%d keylen=%d hmackeylen=%d\n", static_cast<void *>(Crypto),
           static_cast<int>(Conf->CryptoSuite), static_cast<int>(Conf->EncryptAlgo), Conf->CipherKeyLen,
           Conf->HmacKeyLen);
    // Must precede the copies below, which trust these lengths when writing into the fixed key
    // arrays of the slot.
    if (Conf->CipherKeyLen > QN_CONF_CRYPTO_CIPHER_KEY_LEN || Conf->HmacKeyLen > QN_CONF_CRYPTO_HMAC_KEY_LEN ||
        Conf->AsymPubKeyLen > QN_CONF_CRYPTO_ASYM_KEY_LEN)
        return QN_ERR_CRYPTO_BAD_KEYLEN;
    const uint32_t suite = Conf->CryptoSuite;
    // The suite number indexes kSuite further down, so it is bounded first. Nothing has been set
    // up yet, hence the plain return without a release.
    if (suite >= _QN_CRYPTO_SUITE_MAX)
        return QN_ERR_CRYPTO_UNKNOW_SUITE;
    Crypto->CryptoSuite = suite;
    if (suite == QN_CRYPTO_SUITE_NONE)
        return 0;
    const SuiteParam &p = kSuite[suite];
    Crypto->EncryptAlgo = suite == QN_CRYPTO_SUITE_OLD_CAPSULATE ? Conf->EncryptAlgo : p.Algo;
    Crypto->HmacAlgo = p.Hmac;
    Crypto->Method = suite == QN_CRYPTO_SUITE_OLD_CAPSULATE ? QN_CRYPTO_METHOD_ECB : QN_CRYPTO_METHOD_CBC;
    Crypto->BlockSize = p.Boundary;
    Crypto->DigestLen = p.Digest;
    Crypto->IcvLen = p.Icv;
    Crypto->EspHdrLen = p.EspHdr;
    Crypto->TrailerBound = p.Trailer;
    // Overwrites the whole flag byte, which clears the working index to slot 0. The fetch_or calls
    // below have to come after it or their bits would be lost.
    Crypto->Flags.store(static_cast<uint8_t>((p.Esp ? QN_CONN_CRYPTO_F_ESP : 0) | p.Ike));
    int ret = 0;
    if (p.Ike != 0) {
        // No key agreement exists in this system: an IKE suite never gets a context.
        Crypto->State.fetch_and(static_cast<uint8_t>(~QN_CONN_CRYPTO_S_IKE_CLEAR));
        Crypto->Flags.fetch_or(QN_CONN_CRYPTO_F_IKE_PREPARED);
        if (suite == QN_CRYPTO_SUITE_IPSEC_IKEV2_PQC_MLKEM_AES256_SHA256_128 && Conf->CipherKeyLen == 0)
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "invalid cert material, len = 0");
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "error assigning %s key aggrement context",
               suite == QN_CRYPTO_SUITE_IPSEC_IKEV2_PQC_MLKEM_AES256_SHA256_128 ? "ikev2" : "ikev1");
        ret = QN_ERR_CRYPTO_IKE_INIT_FAILED;
    } else {
        QN_SpinlockInit(&Crypto->Lock);
        // Tells QN_ConnCryptoRelease that the lock exists and must be taken and destroyed.
        // Contexts of suite 0 or of a refused suite never get this bit.
        Crypto->State.fetch_or(QN_CONN_CRYPTO_S_LOCK_INITED);
        // Working slot 0, alternate slot 1: a key update never lands on the key in use.
        Crypto->Flags.fetch_or(QN_CONN_CRYPTO_F_NEGO_IDX);
        Crypto->Key[0].SeqNo.store(0);
        // Timestamps are held in network byte order, the form in which the peer's values are
        // compared. A missing timestamp becomes 1, so the slot does not carry 0.
        Crypto->Key[0].KeyTimestamp = htonl(Conf->KeyTimestamp != 0 ? Conf->KeyTimestamp : 1);
        // State 3 marks the slot in use. An installed key waiting for the peer has 2, and a key
        // that has been replaced has 4.
        Crypto->Key[0].State = 3;
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "receive psk, cipher key len = %u, hmac key len = %u",
               Conf->CipherKeyLen, Conf->HmacKeyLen);
        Crypto->CipherKeyLen = Conf->CipherKeyLen;
        memcpy(Crypto->Key[0].CipherKey, Conf->CipherKey, Conf->CipherKeyLen);
        ret = QN_ConnCryptoSACipherCreate(Conf, &Crypto->SaCipher[0]);
        if (ret == 0) {
            Crypto->HmacKeyLen = Conf->HmacKeyLen;
            memcpy(Crypto->Key[0].HmacKey, Conf->HmacKey, Conf->HmacKeyLen);
            // SM3 suites keep a null SaHmac slot, and the algorithm NONE of suite 1 has to be
            // skipped because QN_ConnCryptoHmacCreate refuses that suite.
            if (Crypto->HmacAlgo != QN_CRYPTO_HMAC_TYPE_NONE && Crypto->HmacAlgo != QN_CRYPTO_HMAC_TYPE_SM3)
                ret = QN_ConnCryptoHmacCreate(Conf, &Crypto->SaHmac[0]);
        }
        if (ret == 0 && suite == QN_CRYPTO_SUITE_OLD_CAPSULATE) {
            // Suite 1 may name different algorithms, so the real block size is read from the
            // cipher. It drives the padding in QN_ConnCryptoEncrypt and the length checks in
            // QN_ConnCryptoDecrypt.
            Crypto->BlockSize = static_cast<uint8_t>(QN_CryptoCipherGetBlockSize(&Crypto->SaCipher[0]->Tfm));
            Crypto->EspHdrLen = 0;
            Crypto->TrailerBound = Crypto->BlockSize;
        }
    }
    if (ret != 0)
        QN_ConnCryptoRelease(Crypto);
    return ret;
}

void QN_ConnCryptoRelease(QN_CONN_CRYPTO *Crypto)
{
    // The atomic fetch_or lets exactly one caller through, so a repeated or concurrent release
    // cannot free the transforms or destroy the lock twice.
    if (Crypto == nullptr || (Crypto->State.fetch_or(QN_CONN_CRYPTO_S_RELEASED) & QN_CONN_CRYPTO_S_RELEASED) != 0)
        return;
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "Releasing Crypto(0x%p)", static_cast<void *>(Crypto));
    const bool locked = (Crypto->State.load() & QN_CONN_CRYPTO_S_LOCK_INITED) != 0;
    if (locked)
        QN_SpinLock(&Crypto->Lock);
    for (int i = 0; i < 2; i++) {
        // The pointer is taken out of the slot before the deferred free is queued. New readers
        // find null and give up; those that already hold the pointer finish within the grace
        // period.
        QN_CONN_CRYPTO_SA_CIPHER *c = __atomic_exchange_n(&Crypto->SaCipher[i], nullptr, __ATOMIC_ACQ_REL);
        QN_ConnCryptoSACipherFree_RCU(c);
    }
    for (int i = 0; i < 2; i++) {
        QN_CONN_CRYPTO_SA_HMAC *h = __atomic_exchange_n(&Crypto->SaHmac[i], nullptr, __ATOMIC_ACQ_REL);
        QN_ConnCryptoSAHmacFree_RCU(h);
    }
    // Key material leaves memory with the context.
    for (auto &k : Crypto->Key) {
        memset(k.CipherKey, 0, sizeof(k.CipherKey));
        memset(k.HmacKey, 0, sizeof(k.HmacKey));
    }
    if (locked) {
        QN_SpinUnlock(&Crypto->Lock);
        QN_SpinlockDestroy(&Crypto->Lock);
    }
}

// Pads the packet and encrypts it in place with ECB. The cipher is loaded once without the lock,
// so the caller has to be inside an RCU read section until the call returns. A missing cipher or
// buffer gives -EINVAL.
int QN_ConnCryptoEncrypt(QN_CONN_CRYPTO *Crypto, QN_OPAQUE_PACKET *Pkt)
{
    if (Crypto == nullptr || Crypto->EncryptAlgo == 0 || Pkt == nullptr || Pkt->EnvPacket.Buf == nullptr)
        return -EINVAL;
    QN_CONN_CRYPTO_SA_CIPHER *sa = __atomic_load_n(&Crypto->SaCipher[WorkIdx(Crypto)], __ATOMIC_ACQUIRE);
    const uint32_t b = Crypto->BlockSize;
    if (sa == nullptr || b == 0)
        return -EINVAL;
    QN_ENV_PACKET *e = &Pkt->EnvPacket;
    const uint32_t n = e->DataLen;
    // Rounds up to the next multiple of b strictly above n, so the pad is 1 to b bytes. With b =
    // 16, n = 30 gives 46 / 16 * 16 - 30 = 2, and n = 32 gives 48 - 32 = 16. The full extra block
    // on aligned data is needed because the receiver always reads a pad length from the last byte.
    const uint32_t pad = (n + b) / b * b - n;
    if (QN_PlatformOpaquePacketTailRoom(e) < pad) {
        const int r = QN_PlatformOpaquePacketExpandTailRoom(e, pad);
        if (r != 0)
            return r;
    }
    // Taken after the expansion, which can fail and leaves the packet without padding in that
    // case. As pad is at least 1, the write to its last byte stays inside the new tail.
    uint8_t *tail = QN_PlatformOpaquePacketPut(e, static_cast<int16_t>(pad));
    // The pad is zeros and its length: no stale buffer bytes leave the system.
    memset(tail, 0, pad);
    tail[pad - 1] = static_cast<uint8_t>(pad);
    Pkt->L2Len = static_cast<uint16_t>(Pkt->L2Len + pad);
    // One pass of the cipher over every block of the packet.
    return QN_CryptoCipherEncryptECB(&sa->Tfm, e->Data, e->Data, n + pad);
}

// Reverses QN_ConnCryptoEncrypt: decrypts in place, reads the pad length from the last byte and
// trims it. The same need for a read section applies. After a pad error the data has already been
// overwritten, so the packet cannot be tried again with another key.
int QN_ConnCryptoDecrypt(QN_CONN_CRYPTO *Crypto, QN_OPAQUE_PACKET *Pkt)
{
    if (Crypto == nullptr || Pkt == nullptr || Pkt->EnvPacket.Buf == nullptr)
        return -EINVAL;
    QN_CONN_CRYPTO_SA_CIPHER *sa = __atomic_load_n(&Crypto->SaCipher[WorkIdx(Crypto)], __ATOMIC_ACQUIRE);
    const uint32_t b = Crypto->BlockSize;
    QN_ENV_PACKET *e = &Pkt->EnvPacket;
    if (sa == nullptr || b == 0)
        return -EINVAL;
    // The sender always emits at least one whole block, so an empty or uneven length is refused
    // before the cipher runs. This also guarantees that the last byte read below exists.
    if (e->DataLen == 0 || e->DataLen % b != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "datalen=%d, blocksize=%d", e->DataLen, static_cast<int>(b));
        return -EINVAL;
    }
    const int r = QN_CryptoCipherDecryptECB(&sa->Tfm, e->Data, e->Data, e->DataLen);
    if (r != 0)
        return r;
    const uint8_t pad = e->Data[e->DataLen - 1];
    // Valid pads are 1 to b, and the data holds at least b bytes here, so the subtraction below
    // cannot go under zero.
    if (pad == 0 || pad > b) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "padlen=%d, ciperblocksize=%d", pad, static_cast<int>(b));
        return -EINVAL;
    }
    QN_PlatformOpaquePacketTrim(e, static_cast<uint16_t>(e->DataLen - pad));
    // L2Len is kept separately from DataLen and may be smaller than the pad, so it stops at 0
    // instead of wrapping around.
    Pkt->L2Len = Pkt->L2Len > pad ? static_cast<uint16_t>(Pkt->L2Len - pad) : 0;
    return 0;
}

// Opens or closes the context for new keys. QN_ConnCryptoKeyTmfInstall refuses a record while the
// bit is off; a key already waiting in the alternate slot is not affected.
void QN_ConnCryptoSetKeyUpdate(QN_CONN_CRYPTO *Crypto, bool On)
{
    if (On)
        Crypto->State.fetch_or(QN_CONN_CRYPTO_S_KEY_UPDATE);
    else
        Crypto->State.fetch_and(static_cast<uint8_t>(~QN_CONN_CRYPTO_S_KEY_UPDATE));
}

int QN_ConnCryptoKeyUpdateSuiteCheck(const QN_CONF_CRYPTO *Conf)
{
    switch (Conf->CryptoSuite) {
    case QN_CRYPTO_SUITE_IPSEC_PSK_AES128_HMAC_SHA1_96:
    case QN_CRYPTO_SUITE_IPSEC_PSK_AES256_HMAC_SHA256_128:
    case QN_CRYPTO_SUITE_IPSEC_PSK_SM4_HMAC_SM3:
        return 0;
    default:
        // Each refused record is counted here, so calling the check twice for one record counts it
        // twice.
        g_PskKeyUpdateStats.psk_key_update_invalid_suite.fetch_add(1, std::memory_order_relaxed);
        return QN_ERR_QNCONN_CONF_INVALID;
    }
}

// Makes both transforms before any lock is taken, so allocation and key setup stay out of the
// locked section. It succeeds only for the three pre-shared-key suites, since
// QN_ConnCryptoHmacCreate rejects suite 1. On failure both pointers are null and nothing is left
// to free.
int QN_ConnCryptoKeyTmfCreate(const QN_CONF_CRYPTO *Conf, QN_CONN_CRYPTO_KEY_TMF *Tmf)
{
    Tmf->Cipher = nullptr;
    Tmf->Hmac = nullptr;
    int ret = QN_ConnCryptoSACipherCreate(Conf, &Tmf->Cipher);
    if (ret == 0)
        ret = QN_ConnCryptoHmacCreate(Conf, &Tmf->Hmac);
    if (ret != 0) {
        g_PskKeyUpdateStats.psk_key_update_tmf_alloc_failed.fetch_add(1, std::memory_order_relaxed);
        QN_ConnCryptoKeyTmfFree(Tmf);
    }
    return ret;
}

void QN_ConnCryptoKeyTmfFree(QN_CONN_CRYPTO_KEY_TMF *Tmf)
{
    QN_ConnCryptoSACipherFree(Tmf->Cipher);
    QN_ConnCryptoSAHmacFree(Tmf->Hmac);
    // Nulling the pointers makes a second call harmless.
    Tmf->Cipher = nullptr;
    Tmf->Hmac = nullptr;
}

int QN_ConnCryptoKeyInstall(QN_CONN_CRYPTO *Crypto, const QN_CONF_CRYPTO *Conf)
{
    // The new transforms first: a record whose keys make none is refused as such.
    QN_CONN_CRYPTO_KEY_TMF t;
    const int ret = QN_ConnCryptoKeyTmfCreate(Conf, &t);
    return ret != 0 ? ret : QN_ConnCryptoKeyTmfInstall(Crypto, Conf, &t);
}

// Puts prepared transforms into the alternate slot, where they wait for QN_ConnCryptoSaSync. It
// takes ownership of both on every path and empties Tmf, so the caller must not use them
// afterwards but may still call QN_ConnCryptoKeyTmfFree. A 0 result covers a stale key that was
// dropped as well as an installed one.
int QN_ConnCryptoKeyTmfInstall(QN_CONN_CRYPTO *Crypto, const QN_CONF_CRYPTO *Conf, QN_CONN_CRYPTO_KEY_TMF *Tmf)
{
    QN_CONN_CRYPTO_SA_CIPHER *c = Tmf->Cipher;
    QN_CONN_CRYPTO_SA_HMAC *h = Tmf->Hmac;
    Tmf->Cipher = nullptr;
    Tmf->Hmac = nullptr;
    int ret = 0;
    const uint8_t st = Crypto != nullptr ? Crypto->State.load() : 0;
    if (Crypto == nullptr || (st & QN_CONN_CRYPTO_S_RELEASED) != 0 || (st & QN_CONN_CRYPTO_S_LOCK_INITED) == 0 ||
        (st & QN_CONN_CRYPTO_S_KEY_UPDATE) == 0) {
        g_PskKeyUpdateStats.psk_key_update_not_enabled.fetch_add(1, std::memory_order_relaxed);
        ret = QN_ERR_QNCONN_UPDATE_NOT_ALLOWED;
    } else if (Conf->CryptoSuite != Crypto->CryptoSuite || Conf->CipherKeyLen != Crypto->CipherKeyLen ||
               Conf->HmacKeyLen != Crypto->HmacKeyLen) {
        g_PskKeyUpdateStats.psk_key_update_dismatch.fetch_add(1, std::memory_order_relaxed);
        ret = QN_ERR_QNCONN_CONF_INVALID;
    }
    if (ret != 0) {
        QN_ConnCryptoSACipherFree(c);
        QN_ConnCryptoSAHmacFree(h);
        return ret;
    }
    const uint32_t stamp = Conf->KeyTimestamp != 0 ? Conf->KeyTimestamp : 1;
    QN_SpinLock(&Crypto->Lock);
    // Chosen under the lock, so QN_ConnCryptoSaSync cannot swap the slots between this choice and
    // the writes below.
    const uint8_t nego = WorkIdx(Crypto) ^ 1U;
    // The key must be newer than both slots. With 5 and 9 stored, 7 and a repeated 9 are dropped
    // while 10 is installed. A record without a timestamp counts as 1 and so never replaces a key.
    const bool newer = stamp > ntohl(Crypto->Key[0].KeyTimestamp) && stamp > ntohl(Crypto->Key[1].KeyTimestamp);
    if (newer) {
        QN_CONN_CRYPTO_SA_CIPHER *oc = __atomic_exchange_n(&Crypto->SaCipher[nego], c, __ATOMIC_ACQ_REL);
        QN_CONN_CRYPTO_SA_HMAC *oh = __atomic_exchange_n(&Crypto->SaHmac[nego], h, __ATOMIC_ACQ_REL);
        // From here c and h are the pair that was displaced, possibly a key still waiting for the
        // peer. Having been published, it needs the deferred free below.
        c = oc;
        h = oh;
        QN_CONN_CRYPTO_KEY &k = Crypto->Key[nego];
        k.State = 2;
        memcpy(k.CipherKey, Conf->CipherKey, Conf->CipherKeyLen);
        memcpy(k.HmacKey, Conf->HmacKey, Conf->HmacKeyLen);
        k.KeyTimestamp = htonl(stamp);
        // The replay state belonged to the key that was in this slot before and must not judge
        // packets of the new one.
        QN_EspReplayReset(&k.Replay);
    }
    QN_SpinUnlock(&Crypto->Lock);
    if (newer) {
        QN_ConnCryptoSACipherFree_RCU(c);
        QN_ConnCryptoSAHmacFree_RCU(h);
    } else {
        // Never published: freed at once.
        g_PskKeyUpdateStats.psk_key_update_obsolete_drop.fetch_add(1, std::memory_order_relaxed);
        QN_ConnCryptoSACipherFree(c);
        QN_ConnCryptoSAHmacFree(h);
    }
    return 0;
}

// Compares the timestamps reported by the peer with the waiting key and makes that key the working
// one on a match. PeerWork and PeerNego are in network byte order, like the stored values.
void QN_ConnCryptoSaSync(QN_CONN *Conn, uint32_t PeerWork, uint32_t PeerNego)
{
    QN_CONN_CRYPTO *c = Conn->Crypto;
    if (c == nullptr || (c->State.load() & QN_CONN_CRYPTO_S_LOCK_INITED) == 0)
        return;
    QN_CON_CRYPTO_SA_NOTIFY n;
    memset(&n, 0, sizeof(n));
    bool notify = false;
    QN_SpinLock(&c->Lock);
    const uint8_t work = WorkIdx(c), nego = work ^ 1U;
    QN_CONN_CRYPTO_KEY &alt = c->Key[nego];
    // Holding the key in either of its slots shows that the peer can use it. With local work 100
    // and a waiting 200, a peer reporting nego 200 or work 200 triggers the swap. State 2 is
    // required so that repeated reports do not swap back: after the first one the alternate slot
    // is in state 4.
    if (alt.State == 2 && ((PeerNego != 0 && alt.KeyTimestamp == PeerNego) || alt.KeyTimestamp == PeerWork)) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO,
               "Conn{%u:%u:%u}: PSK keepalive trigger sa sync action, local work:%u remote work:%u, local nego:%u "
               "remote nego:%u, update then",
               QN_CONN_ID_NETID(Conn->Id), QN_CONN_ID_LABEL(Conn->Id), QN_CONN_ID_VNI(Conn->Id),
               ntohl(c->Key[work].KeyTimestamp), ntohl(PeerWork), ntohl(alt.KeyTimestamp), ntohl(PeerNego));
        // Both bits start out opposite and flip together, so they stay opposite and the working
        // index changes in one atomic step.
        c->Flags.fetch_xor(QN_CONN_CRYPTO_F_WORK_IDX | QN_CONN_CRYPTO_F_NEGO_IDX);
        alt.State = 3;
        c->Key[work].State = 4;
        n.Type = QN_CON_CRYPTO_SA_NOTIFY_KEY_UPDATED;
        n.ConnId = Conn->Id;
        n.BuddyConnId = Conn->BuddyConnId.load();
        n.CryptoSuite = c->CryptoSuite;
        n.CipherKeyLen = c->CipherKeyLen;
        n.HmacKeyLen = c->HmacKeyLen;
        // The keys are copied while the lock is held, because a later install could overwrite the
        // slot as soon as it is released.
        memcpy(n.CipherKey, alt.CipherKey, sizeof(n.CipherKey));
        memcpy(n.HmacKey, alt.HmacKey, sizeof(n.HmacKey));
        n.KeyTimestamp = ntohl(alt.KeyTimestamp);
        notify = true;
    }
    QN_SpinUnlock(&c->Lock);
    // Called with the lock released, so the notification does not extend the locked section or
    // take its own locks inside it.
    if (notify)
        (void)QN_ConnCryptoSANotify(&n);
    memset(&n, 0, sizeof(n));
}
