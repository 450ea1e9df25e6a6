#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyInfoPbToConf.h"

#include <errno.h>
#include <inttypes.h>
#include <string.h>

#include "cpe-agent/src/base/agent_addr_conv.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_safe_str.h"

QN_ERR_T QNCtrl_KMGroupKeyItmePbToConf(const KMGroupKeyItem *GroupKeyItem, QNCTRL_KMKEYINFO_GROUP_CONF *GroupConf)
{
    if (GroupKeyItem == nullptr || GroupConf == nullptr)
        return -EINVAL;
    if (GroupKeyItem->has_encryptmethod && GroupKeyItem->encryptmethod != QN_KM_ENCRYPT_METHOD_SM4) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid encrypt method(encryptmethod = %u).\n", GroupKeyItem->encryptmethod);
        return -EINVAL;
    }
    GroupConf->GroupId = GroupKeyItem->groupid;
    const size_t n = GroupKeyItem->keyitem != nullptr ? GroupKeyItem->n_keyitem : 0;
    if (n > QNCTRL_KMKEYINFO_KEY_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "too many keys(n_keyitem = %zu).\n", n);
        return -EINVAL;
    }
    GroupConf->KeyNum = static_cast<uint32_t>(n);
    // A key is named twice: by its sequence number (its KID, its key file) and by its place,
    // which every lookup by KID uses. Each key is put in the place its number names, so a group
    // listed out of order is held (and its file written) as if listed in order; a number outside
    // 1..n, or one given twice, would leave a place without its key, and the group is refused.
    bool placed[QNCTRL_KMKEYINFO_KEY_MAX] = {};
    for (size_t i = 0; i < n; i++) {
        const KMKeyItem *item = GroupKeyItem->keyitem[i];
        if (item == nullptr)
            return -EINVAL;
        const uint32_t seq = item->seqindex;
        if (seq < 1 || seq > n || placed[seq - 1]) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid key sequence(seqindex = %u at place %zu of %zu).\n", seq, i + 1,
                         n);
            return -EINVAL;
        }
        placed[seq - 1] = true;
        QNCTRL_KMKEYINFO_KEY_CONF &k = GroupConf->KeyConf[seq - 1];
        k.Seq = seq;
        const uint64_t kid = item->has_encryptkeyid ? item->encryptkeyid : 0;
        if (kid >= 1 && kid <= 256) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid encrypt key id(encryptkeyid = %" PRIu64 ").\n", kid);
            return -EINVAL;
        }
        k.EncryptKId = kid;
        // keyLen counts hexadecimal characters; the text must hold them, and the record holds
        // 128 bytes.
        const size_t textLen = item->key != nullptr ? strlen(item->key) : 0;
        if (item->keylen / 2 > QNCTRL_KMKEYINFO_KEY_VALUE_MAX || item->keylen > textLen) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid key length(keylen = %u, text %zu).\n", item->keylen, textLen);
            return -EINVAL;
        }
        k.KeyLen = item->keylen / 2;
        QN_ConvertKeyStrToHex(item->key, k.KeyLen, k.KeyValue);
        if (item->keydigest != nullptr) {
            const size_t dlen = strnlen(item->keydigest, QNCTRL_KMKEYINFO_DIGEST_MAX);
            if (dlen >= QNCTRL_KMKEYINFO_DIGEST_MAX) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid keydigest(keydigest = %.*s).\n",
                             QN_Utf8PrintLen(item->keydigest, 128), item->keydigest);
                return -EINVAL;
            }
            memcpy(k.KeyDigest, item->keydigest, dlen + 1);
        }
    }
    return 0;
}

QN_ERR_T QNCtrl_KMKeyInfoPbToConf(const KMKeyInfo *KeyInfoPb, QNCTRL_KMKEYINFO_GROUP_CONF *GroupConf)
{
    if (KeyInfoPb == nullptr || GroupConf == nullptr)
        return -EINVAL;
    if (KeyInfoPb->keytype != QN_KM_KEY_TYPE_COMM_KEY) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid key type(keytype = %u).\n", KeyInfoPb->keytype);
        return -EINVAL;
    }
    const size_t n = KeyInfoPb->groupkey != nullptr ? KeyInfoPb->n_groupkey : 0;
    if (n != 1) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "only supported one group key now(n_groupkey = %lu).\n",
                     static_cast<unsigned long>(n));
        return -EINVAL;
    }
    if (KeyInfoPb->groupkey[0] == nullptr)
        return -EINVAL;
    QN_ERR_T rc = QNCtrl_KMGroupKeyItmePbToConf(KeyInfoPb->groupkey[0], GroupConf);
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QNCtrl_KMGroupKeyItmePbToConf failed(ret = %d).\n", rc);
    return rc;
}
