// A tunnel connection from the controller (TunnelRttItem) into the connection record the
// datapath reads, with its crypto part (keys, possibly enciphered under a key-management key
// and checked by their SM3 digests) and SLA thresholds.
#ifndef QN_CONN_CONF_H
#define QN_CONN_CONF_H

#include "cpe-agent/src/base/msg_buffer.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/qn_types.h"

#define QN_CRYPTO_SUITE_NONE 0
#define QN_CRYPTO_SUITE_OLD_CAPSULATE 1
#define QN_CRYPTO_SUITE_IPSEC_IKE_SM2_SM4_HMAC_SM3 5
#define QN_KM_ENCRYPT_METHOD_SM4 1
#define QN_KM_DIGEST_METHOD_SM3_HASH 1
// An SM3 digest as text.
#define QN_KM_DIGEST_TEXT_LEN 64

// Fills the zeroed record: 0, -75 (a value that does not fit), -22 (a missing or invalid item)
// or a failed service's code. The record must not be sent after a failure. The switch is
// written only from historyPersistent (with persistence on) and cleared by a key update.
QN_ERR_T QN_PbToConfConn(const TunnelRttItem *ConnPb, QN_CONF_CONN *ConnConf, BOOL *IsHistoryPersistentPtr);
QN_ERR_T QN_PbToConfConnSlaCfg(const Sla *SlaPb, QN_CONN_SLA_CFG *SlaConf);
QN_ERR_T _QN_PbToConfConnCryptoConf(const TunnelRttItem *ConnPb, QN_CONF_CRYPTO *Crypto);
QN_ERR_T _QN_InnerPbToConfConnCryptoConf(const CryptoConf *CryptoPb, QN_CONF_CRYPTO *Crypto);
QN_ERR_T _QN_InnerPbtoConfConnKmKeyEncryption(const CryptoConf *CryptoPb, uint32_t CipherKeyLen, uint32_t HmacKeyLen,
                                              QN_CONF_CRYPTO *Crypto);
QN_ERR_T _QN_InnerPbToConfConnEncryptionConf(const EncryptionParams *EncPb, QN_CONF_CRYPTO *Crypto);
// A hexadecimal key text of 2 x Bytes characters (an odd last one ignored) into Out: 0, or
// -22 for a character that is not a hexadecimal digit.
QN_ERR_T QN_ConnKeyTextDecode(const char *Text, uint32_t Bytes, uint8_t *Out);

#endif
