#include "cpe-agent/src/services/conn_conf.h"

#include <errno.h>
#include <string.h>

#include <openssl/crypto.h>

#include "cpe-agent/src/base/agent_addr_conv.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/services/link_conf.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_sqlite.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"

// A value into a narrower field; refused with the message (-75) when it does not fit.
#define CONN_FIT(Value, Field, Max, Text)                                                                              \
    do {                                                                                                               \
        if ((Value) > (Max)) {                                                                                         \
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, Text, (Value));                                                           \
            return -EOVERFLOW;                                                                                         \
        }                                                                                                              \
        (Field) = static_cast<decltype(Field)>(Value);                                                                 \
    } while (0)
#define CONN_FIT_U8(Value, Field, Text) CONN_FIT(Value, Field, UINT8_MAX, Text)
#define CONN_FIT_U16(Value, Field, Text) CONN_FIT(Value, Field, UINT16_MAX, Text)
// One of the two key's texts.
#define KEY_LOG(Cipher, Level, CipherText, HmacText, ...)                                                              \
    do {                                                                                                               \
        if (Cipher)                                                                                                    \
            QN_AGENT_LOG(Level, CipherText, ##__VA_ARGS__);                                                            \
        else                                                                                                           \
            QN_AGENT_LOG(Level, HmacText, ##__VA_ARGS__);                                                              \
    } while (0)

namespace {

// The key store and its ciphers belong to the key-management module.
int DecryptSM4ECBByKeyId(uint32_t KeyId, const uint8_t *In, uint32_t Len, uint8_t *Out, uint32_t *OutLen)
{
    return g_AgentCoreHooks.DecryptSM4ECBByKeyId != nullptr
               ? g_AgentCoreHooks.DecryptSM4ECBByKeyId(KeyId, In, Len, Out, OutLen)
               : -ENOSYS;
}

int HashOutStr(const uint8_t *Data, uint32_t Len, char *Out, uint32_t OutSize)
{
    return g_AgentCoreHooks.HashOutStr != nullptr ? g_AgentCoreHooks.HashOutStr(Data, Len, Out, OutSize) : -ENOSYS;
}

int KeyIdByKid(uint64_t KId, uint32_t *KeyId)
{
    return g_AgentCoreHooks.KeyIdByKid != nullptr ? g_AgentCoreHooks.KeyIdByKid(KId, KeyId) : -ENOSYS;
}

constexpr uint32_t kWorkBufLen = 128;

void SetFlag16(uint16_t *Flags, uint16_t Mask, bool On)
{
    *Flags = static_cast<uint16_t>(On ? (*Flags | Mask) : (*Flags & ~Mask));
}

void SetFlag8(uint8_t *Flags, uint8_t Mask, bool On)
{
    *Flags = static_cast<uint8_t>(On ? (*Flags | Mask) : (*Flags & ~Mask));
}

// One key text of the current form against its plain length: the supplied byte count, or a
// negative code. A text longer than the field would overrun it and is refused before decoding.
QN_ERR_T KeyText(const char *Text, uint8_t Target, uint32_t Room, uint8_t *Field, bool Cipher)
{
    uint32_t n = static_cast<uint32_t>(strlen(Text) / 2);
    const char *what = Cipher ? "cipher" : "hmac";
    if (n > Room) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Connection %s key text too long: key len = %u, max = %u\n", what, n, Room);
        return -EOVERFLOW;
    }
    if (n > Target)
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                     "Receive %s key with padding, continue processing, key len = %u, target len = %u\n", what, n,
                     Target);
    else if (n < Target) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not enough %s key bytes provided: key len = %u, target len = %u\n", what, n,
                     Target);
        return -EINVAL;
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Receive %s key with no padding, key len = %u\n", what, n);
    }
    QN_ERR_T rc = QN_ConnKeyTextDecode(Text, n, Field);
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Connection %s key text is not hexadecimal\n", what);
    return rc < 0 ? rc : static_cast<QN_ERR_T>(n);
}

// Decrypts the first Supplied bytes of Field in place up to Plain bytes and checks the digest.
QN_ERR_T KmKey(uint32_t KeyId, uint8_t *Field, uint32_t Supplied, uint32_t Plain, uint32_t Max, const char *Digest,
               bool Cipher)
{
    uint8_t work[kWorkBufLen] = {};
    uint32_t cap = sizeof(work);
    int rc = DecryptSM4ECBByKeyId(KeyId, Field, Supplied, work, &cap);
    if (rc != 0) {
        KEY_LOG(Cipher, QN_LOG_LEVEL_ERROR, "Cipher key decrypt failed(ret = %d).\n",
                "Hmac key decrypt failed(ret = %d).\n", rc);
        OPENSSL_cleanse(work, sizeof(work));
        return rc;
    }
    if (Plain > Max) {
        KEY_LOG(Cipher, QN_LOG_LEVEL_ERROR, "Cipher key too long, length = %u, max = %u\n",
                "Hmac key too long, length = %u, max = %u\n", Plain, Max);
        OPENSSL_cleanse(work, sizeof(work));
        return -EINVAL;
    }
    memcpy(Field, work, Plain);
    OPENSSL_cleanse(work, sizeof(work));
    if (Digest == nullptr || Digest[0] == '\0')
        return 0;
    char hash[kWorkBufLen] = {};
    rc = HashOutStr(Field, Plain, hash, sizeof(hash));
    if (rc != 0) {
        KEY_LOG(Cipher, QN_LOG_LEVEL_ERROR, "Cipher key hash failed(ret = %d).\n", "Hmac key hash failed(ret = %d).\n",
                rc);
        return rc;
    }
    // The whole digest must match: a prefix would let a one-character digest pass.
    if (strlen(Digest) != QN_KM_DIGEST_TEXT_LEN || QN_SafeStrCmp(Digest, hash, QN_KM_DIGEST_TEXT_LEN + 1) != 0) {
        KEY_LOG(Cipher, QN_LOG_LEVEL_INFO, "cipherkeydigest mismatch(cipherkeydigest = %s outHashStr = %s).\n",
                "hmackeydigest mismatch(cipherkeydigest = %s outHashStr = %s).\n", Digest, hash);
        return -EINVAL;
    }
    return 0;
}

} // namespace

QN_ERR_T QN_ConnKeyTextDecode(const char *Text, uint32_t Bytes, uint8_t *Out)
{
    for (uint32_t i = 0; i < Bytes; i++) {
        int hi = _QN_SafeStrHexDigitValue(Text[2 * i]), lo = _QN_SafeStrHexDigitValue(Text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return -EINVAL;
        Out[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return 0;
}

QN_ERR_T QN_PbToConfConnSlaCfg(const Sla *SlaPb, QN_CONN_SLA_CFG *SlaConf)
{
    CONN_FIT_U16(SlaPb->latencylow, SlaConf->ConnSRttLow, "Connection sla latency low(%u) is overflow\n");
    CONN_FIT_U16(SlaPb->latencyhigh, SlaConf->ConnSRttHigh, "Connection sla latency high(%u) is overflow\n");
    SlaConf->ConnOutBWLow = SlaPb->bwlow;
    SlaConf->ConnOutBWHigh = SlaPb->bwhigh;
    CONN_FIT_U16(SlaPb->jitterlow, SlaConf->ConnJitterLow, "Connection sla jitter low(%u) is overflow\n");
    CONN_FIT_U16(SlaPb->jitterhigh, SlaConf->ConnJitterHigh, "Connection sla jitter high(%u) is overflow\n");
    if (SlaPb->has_packetlosslow)
        CONN_FIT_U16(SlaPb->packetlosslow, SlaConf->ConnLossRateLow,
                     "Connection sla packet loss low(%u) is overflow\n");
    if (SlaPb->has_packetlosshigh)
        CONN_FIT_U16(SlaPb->packetlosshigh, SlaConf->ConnLossRateHigh,
                     "Connection sla packet loss high(%u) is overflow\n");
    return 0;
}

QN_ERR_T _QN_InnerPbtoConfConnKmKeyEncryption(const CryptoConf *CryptoPb, uint32_t CipherKeyLen, uint32_t HmacKeyLen,
                                              QN_CONF_CRYPTO *Crypto)
{
    const KMKeyEncryption *km = CryptoPb->keyencryptinfo;
    if (km->encryptmethod != QN_KM_ENCRYPT_METHOD_SM4) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Connection encryptmethod(%u) is invalid\n", km->encryptmethod);
        return -EINVAL;
    }
    if (km->digestmethod != QN_KM_DIGEST_METHOD_SM3_HASH) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Connection digestmethod(%u) is invalid\n", km->digestmethod);
        return -EINVAL;
    }
    if (km->encryptkid <= 256) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Connection encryptkid(%lu) is invalid\n",
                     static_cast<unsigned long>(km->encryptkid));
        return -EINVAL;
    }
    uint32_t keyId = 0;
    int rc = KeyIdByKid(km->encryptkid, &keyId);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QNCtrl_KMKeyInfoGetKeyIdByKid failed(ret = %d encryptkid= %lu).\n", rc,
                     static_cast<unsigned long>(km->encryptkid));
        return rc;
    }
    rc = KmKey(keyId, Crypto->CipherKey, CipherKeyLen, Crypto->CipherKeyLen, QN_CONF_CRYPTO_CIPHER_KEY_LEN,
               km->cipherkeydigest, true);
    if (rc != 0)
        return rc;
    return KmKey(keyId, Crypto->HmacKey, HmacKeyLen, Crypto->HmacKeyLen, QN_CONF_CRYPTO_HMAC_KEY_LEN, km->hmackeydigest,
                 false);
}

QN_ERR_T _QN_InnerPbToConfConnCryptoConf(const CryptoConf *CryptoPb, QN_CONF_CRYPTO *Crypto)
{
    Crypto->CryptoSuite = CryptoPb->cryptosuite;
    if (CryptoPb->cryptosuite == QN_CRYPTO_SUITE_NONE)
        return 0;
    if (CryptoPb->has_cipherkeylen)
        CONN_FIT_U8(CryptoPb->cipherkeylen, Crypto->CipherKeyLen, "Connection cipher key length(%u) is overflow\n");
    if (CryptoPb->has_hmackeylen)
        CONN_FIT_U8(CryptoPb->hmackeylen, Crypto->HmacKeyLen, "Connection hmac key length(%u) is overflow\n");
    QN_ERR_T cipherN = 0, hmacN = 0;
    if (CryptoPb->cipherkey != nullptr &&
        (cipherN = KeyText(CryptoPb->cipherkey, Crypto->CipherKeyLen, QN_CONF_CRYPTO_CIPHER_KEY_LEN, Crypto->CipherKey,
                           true)) < 0)
        return cipherN;
    if (CryptoPb->hmackey != nullptr && (hmacN = KeyText(CryptoPb->hmackey, Crypto->HmacKeyLen,
                                                         QN_CONF_CRYPTO_HMAC_KEY_LEN, Crypto->HmacKey, false)) < 0)
        return hmacN;
    if (CryptoPb->keyencryptinfo != nullptr) {
        QN_ERR_T rc = _QN_InnerPbtoConfConnKmKeyEncryption(CryptoPb, static_cast<uint32_t>(cipherN),
                                                           static_cast<uint32_t>(hmacN), Crypto);
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Connection keyencryptinfo failed(ret = %d).\n", rc);
            return rc;
        }
    }
    if (CryptoPb->has_keytimestamp)
        Crypto->KeyTimestamp = CryptoPb->keytimestamp;
    return 0;
}

QN_ERR_T _QN_InnerPbToConfConnEncryptionConf(const EncryptionParams *EncPb, QN_CONF_CRYPTO *Crypto)
{
    Crypto->CryptoSuite = EncPb->algorithm != 0 ? QN_CRYPTO_SUITE_OLD_CAPSULATE : QN_CRYPTO_SUITE_NONE;
    CONN_FIT_U8(EncPb->algorithm, Crypto->EncryptAlgo, "Connection EncryptAlgo(%u) is overflow\n");
    if (EncPb->has_keylen)
        CONN_FIT_U8(EncPb->keylen, Crypto->CipherKeyLen, "Connection key length(%u) is overflow\n");
    if (EncPb->key == nullptr)
        return 0;
    if (Crypto->CipherKeyLen > QN_CONF_CRYPTO_CIPHER_KEY_LEN) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Connection key length(%u) is overflow\n", Crypto->CipherKeyLen);
        return -EOVERFLOW;
    }
    if (strlen(EncPb->key) != 2u * Crypto->CipherKeyLen ||
        QN_ConnKeyTextDecode(EncPb->key, Crypto->CipherKeyLen, Crypto->CipherKey) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Connection Key is invalid\n");
        return -EINVAL;
    }
    return 0;
}

QN_ERR_T _QN_PbToConfConnCryptoConf(const TunnelRttItem *ConnPb, QN_CONF_CRYPTO *Crypto)
{
    QN_ERR_T rc = 0;
    if (ConnPb->cryptoconf != nullptr)
        rc = _QN_InnerPbToConfConnCryptoConf(ConnPb->cryptoconf, Crypto);
    else if (ConnPb->encryptionparams != nullptr)
        rc = _QN_InnerPbToConfConnEncryptionConf(ConnPb->encryptionparams, Crypto);
    if (Crypto->CryptoSuite != QN_CRYPTO_SUITE_IPSEC_IKE_SM2_SM4_HMAC_SM3)
        return rc;
    if (ConnPb->peeruid == nullptr || ConnPb->peeruid[0] == '\0') {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Could not get peer UID\n");
        return -EINVAL;
    }
    QN_SafeStrCopy(Crypto->PeerUid, sizeof(Crypto->PeerUid), ConnPb->peeruid);
    return rc;
}

QN_ERR_T QN_PbToConfConn(const TunnelRttItem *ConnPb, QN_CONF_CONN *ConnConf, BOOL *IsHistoryPersistentPtr)
{
    QN_CONF_CONN &c = *ConnConf;
    c.IdWord = QN_ConfConnIdWord(ConnPb->label, ConnPb->vni, ConnPb->netid);
    if (ConnPb->has_wanid)
        c.WanId = ConnPb->wanid;
    if (ConnPb->has_vpnid)
        c.VpnId = ConnPb->vpnid;
    SetFlag16(&c.Flags, QN_CONF_CONN_C2P, ConnPb->has_tunneltype && ConnPb->tunneltype == 2);
    // Kept as peers rely on it: a connection's tunnel runs over IPv6 only for address type 2.
    SetFlag16(&c.Flags, QN_CONF_CONN_IPV6_LTT, ConnPb->has_netaddrtype && ConnPb->netaddrtype == 2);
    c.LocalIp4.IpType = 0;
    c.PeerIp4.IpType = 0;
    if (ConnPb->has_localip)
        c.LocalIp4.Ip = ConnPb->localip;
    if (ConnPb->has_remoteip)
        c.PeerIp4.Ip = ConnPb->remoteip;
    c.LocalIp6.IpType = 1;
    c.PeerIp6.IpType = 1;
    if (ConnPb->has_localipv6 && QN_GetIpv6AddrFromIpv6Pb(&ConnPb->localipv6, &c.LocalIp6.Ip6) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Get ipv6 addr from ipv6 protobuf failed\n");
    if (ConnPb->has_remoteipv6 && QN_GetIpv6AddrFromIpv6Pb(&ConnPb->remoteipv6, &c.PeerIp6.Ip6) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Get ipv6 addr from ipv6 protobuf failed\n");
    if (ConnPb->has_passive)
        SetFlag16(&c.Flags, QN_CONF_CONN_PASSIVE, ConnPb->passive != 0);
    if (ConnPb->n_path > QN_CONF_CONN_PATH_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Connection link number(%zu) is more than %zu\n", ConnPb->n_path,
                     static_cast<size_t>(QN_CONF_CONN_PATH_MAX));
        return -EOVERFLOW;
    }
    c.LinkNum = static_cast<uint8_t>(ConnPb->n_path);
    for (size_t i = 0; i < ConnPb->n_path; i++)
        c.Path[i] = static_cast<int32_t>(ConnPb->path[i]);
    if (ConnPb->has_pathtimestamp)
        c.TimeStamp = ConnPb->pathtimestamp;
    if (ConnPb->has_tcptunnelnum)
        CONN_FIT_U8(ConnPb->tcptunnelnum, c.TcpTunNum, "Connection tcp tunnel number(%u) is overflow\n");
    if (ConnPb->has_udptunnelnum)
        CONN_FIT_U8(ConnPb->udptunnelnum, c.UdpTunNum, "Connection udp tunnel number(%u) is overflow\n");
    if (ConnPb->has_kainterval)
        CONN_FIT_U8(ConnPb->kainterval, c.KeepaliveInterval, "Connection keepalive interval(%u) is overflow\n");
    if (ConnPb->has_katimeout)
        CONN_FIT_U8(ConnPb->katimeout, c.KeepaliveTimeout, "Connection keepalive timeout(%u) is overflow\n");
    QN_ERR_T rc = 0;
    if (ConnPb->cryptoconf != nullptr || ConnPb->encryptionparams != nullptr) {
        rc = _QN_PbToConfConnCryptoConf(ConnPb, &c.CryptoConf);
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "trans connection crypto config to data struct failed(%d:%s)\n", -rc,
                         strerror(-rc));
            return rc;
        }
    }
    if (ConnPb->sla != nullptr) {
        rc = QN_PbToConfConnSlaCfg(ConnPb->sla, &c.SlaCfg);
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "trans connection sla config to data struct failed(%d:%s)\n", -rc,
                         strerror(-rc));
            return rc;
        }
    }
    if (ConnPb->has_sessionid)
        c.SessionId = ConnPb->sessionid;
    if (ConnPb->has_mode)
        c.Mode = ConnPb->mode;
    if (ConnPb->has_buddy)
        c.BuddyConnId = ConnPb->buddy;
    if (ConnPb->has_masterflag)
        SetFlag16(&c.Flags, QN_CONF_CONN_MASTER, ConnPb->masterflag != 0);
    if (ConnPb->has_maxtxmodeflag)
        SetFlag16(&c.Flags, QN_CONF_CONN_MAX_TX_MODE, ConnPb->maxtxmodeflag != 0);
    if (ConnPb->has_mintxkbytes)
        c.MinTxKBps = ConnPb->mintxkbytes;
    if (ConnPb->has_lanid)
        c.LanId = ConnPb->lanid;
    if (ConnPb->has_protoversion)
        c.ProtoVersion = static_cast<uint8_t>(ConnPb->protoversion & 0xFFu);
    if (QN_IsOrchPersistentConfEnable()) {
        if (ConnPb->has_historypersistent)
            *IsHistoryPersistentPtr = ConnPb->historypersistent != 0 ? TRUE : FALSE;
        if (ConnPb->has_persistentflag)
            SetFlag16(&c.Flags, QN_CONF_CONN_PERSISTENT, ConnPb->persistentflag != 0);
    }
    if (ConnPb->has_l2onlyencapiphdrflag)
        SetFlag16(&c.Flags, QN_CONF_CONN_L2_ONLY_ENCAP_IP_HDR, ConnPb->l2onlyencapiphdrflag != 0);
    if (ConnPb->has_lttportseed)
        CONN_FIT_U8(ConnPb->lttportseed, c.PortSeed, "Connection ltt port seed (%u) is overflow\n");
    if (ConnPb->has_customerid)
        c.CustomerId = ConnPb->customerid;
    if (ConnPb->has_peerid)
        c.PeerHostId = ConnPb->peerid;
    if (ConnPb->has_mtu)
        c.CfgMtu = static_cast<uint16_t>(ConnPb->mtu & 0xFFFFu);
    const struct {
        protobuf_c_boolean Has, Value;
        uint16_t Mask;
    } flags[] = {
        {ConnPb->has_recreateflag, ConnPb->recreateflag, QN_CONF_CONN_RECREATE},
        {ConnPb->has_minusage, ConnPb->minusage, QN_CONF_CONN_MIN_USAGE},
        {ConnPb->has_backupflag, ConnPb->backupflag, QN_CONF_CONN_BACKUP},
        {ConnPb->has_simuserflowflag, ConnPb->simuserflowflag, QN_CONF_CONN_SIM_USER_FLOW},
        {ConnPb->has_lttdeleopresetflag, ConnPb->lttdeleopresetflag, QN_CONF_CONN_LTT_DEL_EOP_RESET},
    };
    for (const auto &f : flags) {
        if (f.Has)
            SetFlag16(&c.Flags, f.Mask, f.Value != 0);
    }
    if (ConnPb->has_cleardfflag)
        SetFlag8(&c.Flags2, QN_CONF_CONN_CLEAR_DF, ConnPb->cleardfflag != 0);
    if (ConnPb->has_updatekeyflag) {
        SetFlag8(&c.Flags3, QN_CONF_CONN_KEY_UPDATE, ConnPb->updatekeyflag != 0);
        // A key update never goes through the acknowledgement-driven persistence.
        if (ConnPb->updatekeyflag)
            *IsHistoryPersistentPtr = FALSE;
    }
    return rc;
}
