#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyInfoMana.h"

#include <errno.h>
#include <inttypes.h>
#include <string.h>

#include <openssl/crypto.h>

#include <memory>
#include <mutex>

#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyCrypto.h"
#include "cpe-agent/src/core/link_neighbours.h"
#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyInfoFile.h"
#include "librtc/agent_log.h"

namespace {

using GroupPtr = std::unique_ptr<QNCTRL_KMKEYINFO_GROUP_INFO>;

std::mutex gs_GroupInfoLock;
GroupPtr gs_ValidGroupInfo;
GroupPtr gs_SoonExpireGroupInfo;
bool gs_GroupInfoInitialized = false;

GroupPtr NewGroup(void)
{
    GroupPtr g(new (std::nothrow) QNCTRL_KMKEYINFO_GROUP_INFO);
    if (g)
        memset(g.get(), 0, sizeof(*g));
    return g;
}

// The caller holds the lock.
const QNCTRL_KMKEYINFO_GROUP_INFO *_QNCtrl_KMKeyInfoGetGroupByGid(uint64_t GroupId)
{
    if (gs_ValidGroupInfo && gs_ValidGroupInfo->GroupId == GroupId)
        return gs_ValidGroupInfo.get();
    if (gs_SoonExpireGroupInfo && gs_SoonExpireGroupInfo->GroupId == GroupId)
        return gs_SoonExpireGroupInfo.get();
    return nullptr;
}

// Frees the group's key-table entries and, when asked, its key files.
void _QNCtrl_KMKeyInfoGroupRelease(GroupPtr GroupInfo, BOOL IsDelKeyFile)
{
    if (!GroupInfo)
        return;
    const uint32_t n = GroupInfo->KeyNum <= QNCTRL_KMKEYINFO_KEY_MAX ? GroupInfo->KeyNum : QNCTRL_KMKEYINFO_KEY_MAX;
    for (uint32_t i = 0; i < n; i++) {
        const QNCTRL_KMKEYINFO_KEY_MAP &m = GroupInfo->KeyMaps[i];
        if (IsDelKeyFile) {
            QN_ERR_T rc = QNCrypto_DelKeyFile(m.Seq);
            if (rc != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QN_KeyFileDelKey failed(ret = %d Seq = %u KeyId = %u).\n", rc, m.Seq,
                             m.KeyId);
        }
        QNCrypto_FreeKeyInKeyTable(m.KeyId);
    }
}

// The key-table id that a key's KID names while its own group is processed.
QN_ERR_T EncryptingKeyId(uint64_t Kid, const QNCTRL_KMKEYINFO_GROUP_INFO &Group, uint32_t *KeyId)
{
    const uint64_t gid = Kid >> 8;
    const uint32_t seq = static_cast<uint32_t>(Kid & 0xFF);
    if (gid != Group.GroupId) {
        QN_ERR_T rc = QNCtrl_KMKeyInfoGetKeyIdByKid(Kid, KeyId);
        if (rc < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QNCtrl_KMKeyInfoGetKeyIdByKid failed(ret = %d KID =  %" PRIu64 ").\n", rc,
                         Kid);
        return rc;
    }
    if (seq == 0 || seq == 255) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                     "encrypt key seq invalid(KID =  %" PRIu64 " encryptGroupId = %" PRIu64 " encryptKeySeq = %u).\n",
                     Kid, gid, seq);
        return -EINVAL;
    }
    // An earlier key of the same group; a later one has no entry yet (0), which the
    // decryption refuses.
    *KeyId = Group.KeyMaps[seq - 1].KeyId;
    return 0;
}

QN_ERR_T _QNCtrl_KMKeyInfoGroupConfProcess(const QNCTRL_KMKEYINFO_GROUP_CONF *GroupConf,
                                           QNCTRL_KMKEYINFO_GROUP_INFO *GroupInfo)
{
    if (GroupConf->KeyNum > QNCTRL_KMKEYINFO_KEY_MAX)
        return -EINVAL;
    GroupInfo->GroupId = GroupConf->GroupId;
    GroupInfo->KeyNum = GroupConf->KeyNum;
    QN_ERR_T rc = 0;
    for (uint32_t i = 0; i < GroupConf->KeyNum && rc == 0; i++) {
        const QNCTRL_KMKEYINFO_KEY_CONF &k = GroupConf->KeyConf[i];
        GroupInfo->KeyMaps[i].Seq = k.Seq;
        // Each key starts from a clean buffer: a short key must not carry the previous key's
        // bytes into the table.
        uint8_t work[KMCRYPTO_SM4_KEY_LEN] = {0};
        uint32_t workLen = sizeof(work);
        if (k.EncryptKId != 0) {
            uint32_t encId = 0;
            rc = EncryptingKeyId(k.EncryptKId, *GroupInfo, &encId);
            if (rc >= 0) {
                rc = QNCrypto_DecryptSM4ECB_ByKeyId(encId, k.KeyValue, k.KeyLen, work, &workLen);
                if (rc < 0)
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QNCrypto_DecryptSM4ECB_ByKeyId failed(ret = %d).\n", rc);
            }
        } else if (k.KeyLen > sizeof(work)) {
            // The buffer holds one SM4 key, as the decryption path already insists.
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "clear key too long(Seq = %u KeyLen = %u).\n", k.Seq, k.KeyLen);
            rc = -EOVERFLOW;
        } else {
            workLen = k.KeyLen;
            memcpy(work, k.KeyValue, k.KeyLen);
        }
        if (rc >= 0 && k.KeyDigest[0] != '\0') {
            char hash[KMCRYPTO_KEY_LEN_MAX];
            rc = QNCrypto_HashOutStr(work, workLen, hash, sizeof(hash));
            if (rc < 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "KeyDigest QNCrypto_HashOutStr failed(ret = %d).\n", rc);
            } else if (strncmp(k.KeyDigest, hash, strnlen(k.KeyDigest, sizeof(k.KeyDigest))) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "KeyDigest mismatch(KeyDigest = %s outHashStr = %s).\n", k.KeyDigest,
                             hash);
                rc = -EINVAL;
            }
        }
        if (rc >= 0) {
            rc = 0;
            const uint32_t id = QNCrypto_SaveKeyToKeyTable(work, sizeof(work));
            GroupInfo->KeyMaps[i].KeyId = id;
            if (id == 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_KeyTableSaveKey failed(Seq = %u).\n", k.Seq);
                rc = -ENOSPC;
            } else if ((rc = QNCrypto_SaveKeyToFile(id, k.Seq)) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_KeyFileStoreKeyFromKeyTable failed(KeyId = %u Seq = %u).\n", id,
                             k.Seq);
            }
        }
        OPENSSL_cleanse(work, sizeof(work));
    }
    return rc;
}

// After a failed add: the key files of the new group's first keys replaced those of the valid
// group with the same sequence numbers; they are written again from the valid group's keys.
void RestoreValidKeyFiles(void)
{
    QNCTRL_KMKEYINFO_KEY_MAP maps[QNCTRL_KMKEYINFO_KEY_MAX];
    uint32_t n = 0;
    {
        std::lock_guard<std::mutex> g(gs_GroupInfoLock);
        if (!gs_ValidGroupInfo)
            return;
        n = gs_ValidGroupInfo->KeyNum;
        memcpy(maps, gs_ValidGroupInfo->KeyMaps, sizeof(maps));
    }
    for (uint32_t i = 0; i < n; i++) {
        if (maps[i].KeyId != 0 && QNCrypto_SaveKeyToFile(maps[i].KeyId, maps[i].Seq) != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "restore key file failed(Seq = %u).\n", maps[i].Seq);
    }
}

QN_ERR_T _QNCtrl_KMKeyIdLoad(QNCTRL_KMKEYINFO_GROUP_INFO *GroupInfo)
{
    for (uint32_t i = 0; i < GroupInfo->KeyNum; i++) {
        GroupInfo->KeyMaps[i].KeyId = 0;
        QN_ERR_T rc = QNCrypto_LoadKeyFromFile(GroupInfo->KeyMaps[i].Seq, &GroupInfo->KeyMaps[i].KeyId);
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_KeyFileLoadKeyToKeyTable failed(ret = %d).\n", rc);
            return rc;
        }
    }
    return 0;
}

} // namespace

QN_ERR_T QNCtrl_KMKeyInfoGroupAdd(const QNCTRL_KMKEYINFO_GROUP_CONF *GroupConf)
{
    if (GroupConf == nullptr)
        return -EINVAL;
    GroupPtr fresh = NewGroup();
    if (!fresh)
        return -ENOMEM;
    QN_ERR_T rc = _QNCtrl_KMKeyInfoGroupConfProcess(GroupConf, fresh.get());
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QNCtrl_KMKeyInfoGroupConfProcess failed(ret = %d).\n", rc);
        _QNCtrl_KMKeyInfoGroupRelease(std::move(fresh), FALSE);
        RestoreValidKeyFiles();
        return rc;
    }
    rc = QNCtrl_KMKeySaveFile(fresh.get());
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QNCtrl_KMKeySaveFile failed(ret = %d).\n", rc);
    GroupPtr old;
    {
        std::lock_guard<std::mutex> g(gs_GroupInfoLock);
        old = std::move(gs_SoonExpireGroupInfo);
        gs_SoonExpireGroupInfo = std::move(gs_ValidGroupInfo);
        gs_ValidGroupInfo = std::move(fresh);
    }
    _QNCtrl_KMKeyInfoGroupRelease(std::move(old), FALSE);
    return rc;
}

QN_ERR_T QNCtrl_KMKeyInfoGroupDel(const QNCTRL_KMKEYINFO_GROUP_CONF *GroupConf)
{
    if (GroupConf == nullptr)
        return 0;
    GroupPtr valid, soon;
    {
        std::lock_guard<std::mutex> g(gs_GroupInfoLock);
        if (gs_ValidGroupInfo && gs_ValidGroupInfo->GroupId == GroupConf->GroupId)
            valid = std::move(gs_ValidGroupInfo);
        else if (gs_SoonExpireGroupInfo && gs_SoonExpireGroupInfo->GroupId == GroupConf->GroupId)
            soon = std::move(gs_SoonExpireGroupInfo);
    }
    if (valid) {
        _QNCtrl_KMKeyInfoGroupRelease(std::move(valid), TRUE);
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "delete valid group(%" PRIu64 ") file.\n", GroupConf->GroupId);
        QNCtrl_KMKeyDelGroupFile();
    } else if (soon) {
        _QNCtrl_KMKeyInfoGroupRelease(std::move(soon), FALSE);
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "group(%" PRIu64 ") not exist, no need to delete.\n", GroupConf->GroupId);
    }
    return 0;
}

QN_ERR_T QNCtrl_KMKeyInfoGetKeyIdByKid(uint64_t KId, uint32_t *KeyId)
{
    const uint64_t gid = KId >> 8;
    const uint32_t seq = static_cast<uint32_t>(KId & 0xFF);
    if (KeyId == nullptr || gid == 0 || seq == 0 || seq == 255) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid KID(KId = %" PRIu64 " gid = %" PRIu64 " seq = %u).\n", KId, gid, seq);
        return -EINVAL;
    }
    std::lock_guard<std::mutex> g(gs_GroupInfoLock);
    const QNCTRL_KMKEYINFO_GROUP_INFO *group = _QNCtrl_KMKeyInfoGetGroupByGid(gid);
    if (group == nullptr || seq > group->KeyNum)
        return -ENOENT;
    *KeyId = group->KeyMaps[seq - 1].KeyId;
    return 0;
}

void QNCtrl_KMKeyInfoGetActiveGroupId(uint64_t *GroupId)
{
    if (GroupId == nullptr)
        return;
    std::lock_guard<std::mutex> g(gs_GroupInfoLock);
    if (gs_ValidGroupInfo)
        *GroupId = gs_ValidGroupInfo->GroupId;
}

int QNCtrl_KMKeyInfoGetActiveFirstKeyDigest(char *DigestStr, size_t DigestStrSize)
{
    if (DigestStr == nullptr)
        return -EINVAL;
    if (DigestStrSize <= KMCRYPTO_SM3_HEX_LEN)
        return -EOVERFLOW;
    // The key is read while its group holds the slot: once released, its id may already name
    // another group's key.
    uint8_t key[KMCRYPTO_SM4_KEY_LEN];
    uint32_t len = sizeof(key);
    QN_ERR_T rc = 0;
    {
        std::lock_guard<std::mutex> g(gs_GroupInfoLock);
        const uint32_t keyId =
            gs_ValidGroupInfo && gs_ValidGroupInfo->KeyNum > 0 ? gs_ValidGroupInfo->KeyMaps[0].KeyId : 0;
        if (keyId == 0)
            return -ENOENT;
        rc = QNCrypto_GetKeyFromKeyTable(keyId, key, &len);
    }
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QNCrypto_GetKeyFromKeyTable failed(ret = %d).\n", rc);
    } else if ((rc = QNCrypto_HashOutStr(
                    key, len, DigestStr,
                    static_cast<uint32_t>(DigestStrSize > UINT32_MAX ? UINT32_MAX : DigestStrSize))) < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QNCrypto_HashOutStr failed(ret = %d).\n", rc);
    }
    OPENSSL_cleanse(key, sizeof(key));
    return rc;
}

BOOL QNCtrl_KMKeyInfoIsGroupExist(uint64_t GroupId)
{
    std::lock_guard<std::mutex> g(gs_GroupInfoLock);
    return _QNCtrl_KMKeyInfoGetGroupByGid(GroupId) != nullptr ? TRUE : FALSE;
}

QN_ERR_T QNCtrl_KMKeyInfoInit(void)
{
    GroupPtr group = NewGroup();
    if (!group)
        return -ENOMEM;
    QNCrypto_CreateKeyFile();
    QN_ERR_T rc = QNCtrl_KMKeyFileLoad(group.get());
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QNCtrl_KMKeyFileLoad failed(ret = %d).\n", rc);
        return rc;
    }
    rc = _QNCtrl_KMKeyIdLoad(group.get());
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QNCtrl_KMKeyIdLoad failed(ret = %d).\n", rc);
        _QNCtrl_KMKeyInfoGroupRelease(std::move(group), FALSE);
        return rc;
    }
    GroupPtr old;
    {
        std::lock_guard<std::mutex> g(gs_GroupInfoLock);
        old = std::move(gs_ValidGroupInfo);
        gs_ValidGroupInfo = std::move(group);
        gs_GroupInfoInitialized = true;
    }
    _QNCtrl_KMKeyInfoGroupRelease(std::move(old), FALSE);
    return 0;
}

void QNCtrl_KMKeyInfoRelease(void)
{
    GroupPtr valid, soon;
    bool loaded = false;
    {
        // Groups the controller sent after a failed start-up load (the first start has no group
        // file) are held all the same, and go with the rest.
        std::lock_guard<std::mutex> g(gs_GroupInfoLock);
        loaded = gs_GroupInfoInitialized;
        valid = std::move(gs_ValidGroupInfo);
        soon = std::move(gs_SoonExpireGroupInfo);
        gs_GroupInfoInitialized = false;
    }
    if (!loaded && !valid && !soon)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QNCtrl_KMKeyInfoRelease called but not initialized.\n");
    _QNCtrl_KMKeyInfoGroupRelease(std::move(soon), FALSE);
    _QNCtrl_KMKeyInfoGroupRelease(std::move(valid), FALSE);
}

void QNCtrl_KMKeyInfoCleanup(void)
{
    QN_ERR_T rc = QNCtrl_KMKeyDelGroupFile();
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QNCtrl_KMKeyDelGroupFile failed(ret = %d).\n", rc);
    rc = QNCtrl_KMKeyFileDirRemove();
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QNCtrl_KMKeyFileDirRemove failed(ret = %d).\n", rc);
}

void QNCtrl_KMKeyServicesRegister(void)
{
    g_AgentCoreHooks.KeyIdByKid = QNCtrl_KMKeyInfoGetKeyIdByKid;
    g_AgentCoreHooks.DecryptSM4ECBByKeyId = QNCrypto_DecryptSM4ECB_ByKeyId;
    g_AgentCoreHooks.HashOutStr = QNCrypto_HashOutStr;
}

void QNCtrl_KMKeyInfoResetForTest(void)
{
    GroupPtr valid, soon;
    {
        std::lock_guard<std::mutex> g(gs_GroupInfoLock);
        valid = std::move(gs_ValidGroupInfo);
        soon = std::move(gs_SoonExpireGroupInfo);
        gs_GroupInfoInitialized = false;
    }
    _QNCtrl_KMKeyInfoGroupRelease(std::move(soon), FALSE);
    _QNCtrl_KMKeyInfoGroupRelease(std::move(valid), FALSE);
}
