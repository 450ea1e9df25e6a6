#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyInfoFile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <mutex>
#include <string>

#include "cpe-agent/src/base/agent_file_path.h"
#include "cpe-agent/src/base/agent_file_util.h"
#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyCrypto.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_trusted_file.h"

namespace {

const char kCryptoDir[] = "crypto";
const char kKeyDir[] = "crypto/comm_key";
const char kGroupFile[] = "crypto/commkey_group";
const char kSecretFile[] = "keyfile.secret";
constexpr size_t kSecretLen = 32;
constexpr size_t kKeyFileMax = 128;

// "%s/%s" of the configuration root and Rel, or -75.
QN_ERR_T RootPath(const char *Rel, char *Out)
{
    const char *root = QN_AgentPathConfRoot();
    if (root == nullptr)
        return -EINVAL;
    return QN_SNPrintf(Out, QNCTRL_KMKEY_PATH_LEN, "%s/%s", root, Rel) >= QNCTRL_KMKEY_PATH_LEN ? -EOVERFLOW : 0;
}

QN_ERR_T KeyFilePath(uint32_t KeyIndex, char *Out)
{
    const char *root = QN_AgentPathConfRoot();
    if (root == nullptr)
        return -EINVAL;
    return QN_SNPrintf(Out, QNCTRL_KMKEY_PATH_LEN, "%s/%s/sm4_%u.dat", root, kKeyDir, KeyIndex) >= QNCTRL_KMKEY_PATH_LEN
               ? -EOVERFLOW
               : 0;
}

// A folder of ours, 0700: created when missing; a link, another file type or a folder that
// others may write is refused.
QN_ERR_T PrivateDir(const char *Path)
{
    if (mkdir(Path, 0700) != 0 && errno != EEXIST)
        return -errno;
    struct stat st;
    if (lstat(Path, &st) != 0)
        return -errno;
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()))
        return -EPERM;
    if ((st.st_mode & 07777) != 0700 && chmod(Path, 0700) != 0)
        return -errno;
    return 0;
}

// Both key folders below the configuration root.
QN_ERR_T KeyDirs(void)
{
    char path[QNCTRL_KMKEY_PATH_LEN];
    QN_ERR_T rc = RootPath(kCryptoDir, path);
    if (rc == 0)
        rc = PrivateDir(path);
    if (rc == 0)
        rc = RootPath(kKeyDir, path);
    if (rc == 0)
        rc = PrivateDir(path);
    return rc;
}

// Replaces Path with Len bytes: a fresh 0600 file beside it, then a rename, so a reader sees the
// old file or the new one whole. Only the host secret, written once, is synced: every key file
// can be written again from the key table, and a group add writes one per key.
QN_ERR_T WriteSecretFile(const char *Path, const void *Data, size_t Len, bool Sync = false)
{
    std::string tmp = std::string(Path) + ".tmp";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -errno;
    QN_ERR_T rc = 0;
    if (fchmod(fd, 0600) != 0 || QN_WriteWithFd(fd, static_cast<const char *>(Data), Len) != 0 ||
        (Sync && fsync(fd) != 0))
        rc = errno != 0 ? -errno : -EIO;
    if (close(fd) != 0 && rc == 0)
        rc = -errno;
    if (rc == 0 && rename(tmp.c_str(), Path) != 0)
        rc = -errno;
    if (rc != 0)
        unlink(tmp.c_str());
    return rc;
}

// Reads a whole file under the trust rules: -2 for a missing or empty one.
QN_ERR_T ReadTrusted(const char *Path, size_t Max, QN_FILE_TRUST Trust, std::string *Out)
{
    const char *why = nullptr;
    QN_ERR_T rc = QN_TrustedFileRead(Path, Max, Trust, Out, &why);
    if (rc == -ENOENT || (rc == 0 && Out->empty()))
        return -ENOENT;
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s refused: %s\n", Path, why != nullptr ? why : "unreadable");
    return rc;
}

// The key-file key: SM3 over a label and the host secret, its first 16 bytes. The secret is
// made on first use; the key is kept for the secret file it came from (a group add writes one
// key file per key).
std::mutex s_FileKeyLock;
struct {
    bool Valid;
    std::string Path;
    dev_t Dev;
    ino_t Ino;
    uint8_t Key[KMCRYPTO_SM4_KEY_LEN];
} s_FileKeyCache;

QN_ERR_T FileKeyDerive(const std::string &File, uint8_t Key[KMCRYPTO_SM4_KEY_LEN]);

QN_ERR_T FileKey(uint8_t Key[KMCRYPTO_SM4_KEY_LEN])
{
    std::lock_guard<std::mutex> g(s_FileKeyLock);
    char path[QNCTRL_KMKEY_PATH_LEN];
    QN_ERR_T rc = RootPath(kKeyDir, path);
    if (rc != 0)
        return rc;
    std::string file = std::string(path) + "/" + kSecretFile;
    if (file.size() >= QNCTRL_KMKEY_PATH_LEN)
        return -EOVERFLOW;
    struct stat st;
    if (s_FileKeyCache.Valid && s_FileKeyCache.Path == file && lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & 07777) == 0600 && st.st_nlink == 1 && st.st_dev == s_FileKeyCache.Dev &&
        st.st_ino == s_FileKeyCache.Ino) {
        memcpy(Key, s_FileKeyCache.Key, KMCRYPTO_SM4_KEY_LEN);
        return 0;
    }
    s_FileKeyCache.Valid = false;
    OPENSSL_cleanse(s_FileKeyCache.Key, sizeof(s_FileKeyCache.Key));
    rc = FileKeyDerive(file, Key);
    if (rc == 0 && lstat(file.c_str(), &st) == 0) {
        s_FileKeyCache.Valid = true;
        s_FileKeyCache.Path = file;
        s_FileKeyCache.Dev = st.st_dev;
        s_FileKeyCache.Ino = st.st_ino;
        memcpy(s_FileKeyCache.Key, Key, KMCRYPTO_SM4_KEY_LEN);
    }
    return rc;
}

QN_ERR_T FileKeyDerive(const std::string &File, uint8_t Key[KMCRYPTO_SM4_KEY_LEN])
{
    QN_ERR_T rc = 0;
    const std::string &file = File;
    std::string secret;
    rc = ReadTrusted(file.c_str(), kSecretLen, QN_FILE_TRUST_SECRET, &secret);
    if (rc == -ENOENT) {
        secret.assign(kSecretLen, '\0');
        if (getrandom(&secret[0], kSecretLen, 0) != static_cast<ssize_t>(kSecretLen)) {
            OPENSSL_cleanse(&secret[0], secret.size());
            return -EIO;
        }
        rc = WriteSecretFile(file.c_str(), secret.data(), secret.size(), true);
        if (rc != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Write key-file secret %s failed(%d:%s)\n", file.c_str(), -rc,
                         strerror(-rc));
    } else if (rc == 0 && secret.size() != kSecretLen) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s refused: not %zu bytes\n", file.c_str(), kSecretLen);
        rc = -EINVAL;
    }
    if (rc == 0) {
        static const char label[] = "quiltnet comm-key file";
        std::string in = std::string(label, sizeof(label) - 1) + secret;
        uint8_t md[32];
        rc = QNCrypto_SM3(reinterpret_cast<const uint8_t *>(in.data()), in.size(), md);
        memcpy(Key, md, KMCRYPTO_SM4_KEY_LEN);
        OPENSSL_cleanse(md, sizeof(md));
        OPENSSL_cleanse(&in[0], in.size());
    }
    if (!secret.empty())
        OPENSSL_cleanse(&secret[0], secret.size());
    return rc;
}

} // namespace

QN_ERR_T QNCrypto_KeyFileDecode(const uint8_t *Bytes, size_t Len, uint8_t Key[16])
{
    if (Bytes == nullptr || Key == nullptr || Len < 16 || Len > kKeyFileMax || Len % 16 != 0)
        return -EINVAL;
    uint8_t fileKey[KMCRYPTO_SM4_KEY_LEN];
    QN_ERR_T rc = FileKey(fileKey);
    if (rc == 0)
        rc = QNCrypto_SM4ECB(fileKey, false, Bytes, 16, Key);
    OPENSSL_cleanse(fileKey, sizeof(fileKey));
    return rc;
}

QN_ERR_T QNCtrl_KMKeyGroupFileDecode(const uint8_t *Bytes, size_t Len, QNCTRL_KMKEYINFO_GROUP_INFO *GroupInfo,
                                     bool *Migrated, bool *Reordered)
{
    if (Bytes == nullptr || GroupInfo == nullptr)
        return -EINVAL;
    bool migrated = false;
    if (Len == QNCTRL_KMKEYINFO_GROUP_FILE_LEN) {
        memcpy(GroupInfo, Bytes, sizeof(*GroupInfo));
    } else if (Len == QNCTRL_KMKEYINFO_GROUP_FILE_OLD_LEN) {
        memset(GroupInfo, 0, sizeof(*GroupInfo));
        memcpy(&GroupInfo->GroupId, Bytes, 8);
        memcpy(reinterpret_cast<uint8_t *>(GroupInfo) + 8, Bytes + 16, QNCTRL_KMKEYINFO_GROUP_FILE_LEN - 8);
        migrated = true;
    } else {
        return -EINVAL;
    }
    // The record holds 254 keys: a larger count would reach past it.
    if (GroupInfo->KeyNum > QNCTRL_KMKEYINFO_KEY_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "commkey_group counts %u keys, more than %u.\n", GroupInfo->KeyNum,
                     static_cast<unsigned>(QNCTRL_KMKEYINFO_KEY_MAX));
        memset(GroupInfo, 0, sizeof(*GroupInfo));
        return -EINVAL;
    }
    // A key is found by its place and its file by its sequence number: each entry goes to the
    // place its number names. Earlier builds wrote a group listed out of order in list order,
    // which this reads right; numbers that are not 1..KeyNum, each once, cannot give every KID its
    // own key, and the file is refused.
    QNCTRL_KMKEYINFO_KEY_MAP maps[QNCTRL_KMKEYINFO_KEY_MAX];
    memset(maps, 0, sizeof(maps));
    bool reordered = false;
    for (uint32_t i = 0; i < GroupInfo->KeyNum; i++) {
        const uint32_t seq = GroupInfo->KeyMaps[i].Seq;
        if (seq < 1 || seq > GroupInfo->KeyNum || maps[seq - 1].Seq != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "commkey_group key %u of %u has the sequence number %u.\n", i + 1,
                         GroupInfo->KeyNum, seq);
            memset(GroupInfo, 0, sizeof(*GroupInfo));
            return -EINVAL;
        }
        maps[seq - 1] = GroupInfo->KeyMaps[i];
        reordered = reordered || seq != i + 1;
    }
    memcpy(GroupInfo->KeyMaps, maps, sizeof(maps[0]) * GroupInfo->KeyNum);
    if (Migrated != nullptr)
        *Migrated = migrated;
    if (Reordered != nullptr)
        *Reordered = reordered;
    return 0;
}

QN_ERR_T QNCtrl_KMKeySaveFile(const QNCTRL_KMKEYINFO_GROUP_INFO *GroupConf)
{
    if (GroupConf == nullptr)
        return -EINVAL;
    char path[QNCTRL_KMKEY_PATH_LEN];
    QN_ERR_T rc = RootPath(kGroupFile, path);
    if (rc != 0)
        return rc;
    rc = KeyDirs();
    if (rc == 0)
        rc = WriteSecretFile(path, GroupConf, sizeof(*GroupConf));
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Write key group info to %s failed(%d:%s)\n", path, -rc, strerror(-rc));
    return rc;
}

QN_ERR_T QNCtrl_KMKeyFileLoad(QNCTRL_KMKEYINFO_GROUP_INFO *GroupInfo)
{
    if (GroupInfo == nullptr)
        return -EINVAL;
    char path[QNCTRL_KMKEY_PATH_LEN];
    QN_ERR_T rc = RootPath(kGroupFile, path);
    if (rc != 0)
        return rc;
    std::string bytes;
    rc = ReadTrusted(path, 4096, QN_FILE_TRUST_OWNER, &bytes);
    if (rc == -ENOENT) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s is empty.\n", path);
        return rc;
    }
    if (rc == -EFBIG)
        rc = -EINVAL;
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to read from %s(ret = %d).\n", path, rc);
        return rc;
    }
    bool migrated = false, reordered = false;
    rc = QNCtrl_KMKeyGroupFileDecode(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), GroupInfo,
                                     &migrated, &reordered);
    if (rc != 0) {
        // The decoder names what it refused in a file of the right size.
        if (bytes.size() != QNCTRL_KMKEYINFO_GROUP_FILE_LEN && bytes.size() != QNCTRL_KMKEYINFO_GROUP_FILE_OLD_LEN)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "file length mismatch(fileLen = %ld, expected %zu or %zu).\n",
                         static_cast<long>(bytes.size()), static_cast<size_t>(QNCTRL_KMKEYINFO_GROUP_FILE_LEN),
                         static_cast<size_t>(QNCTRL_KMKEYINFO_GROUP_FILE_OLD_LEN));
        return rc;
    }
    if (migrated)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                     "migrated version-format commkey_group (size %zu -> %zu), version field stripped.\n",
                     static_cast<size_t>(QNCTRL_KMKEYINFO_GROUP_FILE_OLD_LEN),
                     static_cast<size_t>(QNCTRL_KMKEYINFO_GROUP_FILE_LEN));
    // Written again in sequence order, the file also reads right in an earlier build.
    if (reordered)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "commkey_group keys put in the order of their sequence numbers.\n");
    if (migrated || reordered) {
        QN_ERR_T w = QNCtrl_KMKeySaveFile(GroupInfo);
        if (w != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "failed to re-save migrated commkey_group(ret = %d).\n", w);
    }
    return 0;
}

QN_ERR_T QNCtrl_KMKeyDelGroupFile(void)
{
    char path[QNCTRL_KMKEY_PATH_LEN];
    QN_ERR_T rc = RootPath(kGroupFile, path);
    if (rc != 0)
        return rc;
    unlink(path);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "deleted commkey group file(%s).\n", path);
    return 0;
}

QN_ERR_T QNCtrl_KMKeyFileDirRemove(void)
{
    char path[QNCTRL_KMKEY_PATH_LEN];
    QN_ERR_T rc = RootPath(kKeyDir, path);
    if (rc != 0)
        return rc;
    rc = QN_RemoveDirRecursion(path);
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "remove commkey dir(%s) failed(%d:%s)\n", path, -rc, strerror(-rc));
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "remove commkey dir(%s).\n", path);
    return rc;
}

QN_ERR_T QNCrypto_SaveKeyToFile(uint32_t KeyId, uint32_t KeyIndex)
{
    if (KeyId == 0)
        return -EINVAL;
    char path[QNCTRL_KMKEY_PATH_LEN];
    QN_ERR_T rc = KeyFilePath(KeyIndex, path);
    if (rc != 0)
        return rc;
    if ((rc = KeyDirs()) != 0)
        return rc;
    uint8_t key[KMCRYPTO_KEY_LEN_MAX] = {0};
    uint32_t len = sizeof(key);
    rc = QNCrypto_GetKeyFromKeyTable(KeyId, key, &len);
    // Whole blocks, zero-padded; every block is enciphered.
    const uint32_t padded = (len + 15) / 16 * 16;
    if (rc == 0 && padded > kKeyFileMax)
        rc = -EOVERFLOW;
    uint8_t fileKey[KMCRYPTO_SM4_KEY_LEN];
    uint8_t sealed[KMCRYPTO_KEY_LEN_MAX];
    if (rc == 0)
        rc = FileKey(fileKey);
    if (rc == 0)
        rc = QNCrypto_SM4ECB(fileKey, true, key, padded, sealed);
    if (rc == 0)
        rc = WriteSecretFile(path, sealed, padded);
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(fileKey, sizeof(fileKey));
    OPENSSL_cleanse(sealed, sizeof(sealed));
    return rc;
}

QN_ERR_T QNCrypto_LoadKeyFromFile(uint32_t KeyIndex, uint32_t *KeyId)
{
    if (KeyId == nullptr)
        return -EINVAL;
    char path[QNCTRL_KMKEY_PATH_LEN];
    QN_ERR_T rc = KeyFilePath(KeyIndex, path);
    if (rc != 0)
        return rc;
    std::string bytes;
    rc = ReadTrusted(path, kKeyFileMax + 1, QN_FILE_TRUST_SECRET, &bytes);
    if (rc == -ENOENT)
        return rc;
    if (rc == -EFBIG)
        rc = -EINVAL;
    if (rc == 0 && (bytes.size() > kKeyFileMax || bytes.size() % 16 != 0))
        rc = -EINVAL;
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to read from %s(ret = %d).\n", path, rc);
    } else {
        uint8_t key[KMCRYPTO_SM4_KEY_LEN];
        rc = QNCrypto_KeyFileDecode(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), key);
        if (rc == 0) {
            *KeyId = QNCrypto_SaveKeyToKeyTable(key, sizeof(key));
            rc = *KeyId == 0 ? -EINVAL : 0;
        }
        OPENSSL_cleanse(key, sizeof(key));
    }
    if (!bytes.empty())
        OPENSSL_cleanse(&bytes[0], bytes.size());
    return rc;
}

QN_ERR_T QNCrypto_DelKeyFile(uint32_t KeyIndex)
{
    char path[QNCTRL_KMKEY_PATH_LEN];
    QN_ERR_T rc = KeyFilePath(KeyIndex, path);
    if (rc != 0)
        return rc;
    unlink(path);
    return 0;
}

void QNCrypto_CreateKeyFile(void)
{
    (void)KeyDirs();
}
