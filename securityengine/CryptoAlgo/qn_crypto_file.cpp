#include "securityengine/CryptoAlgo/qn_crypto_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <openssl/crypto.h>

#include "securityengine/CryptoAlgo/qn_crypto_mem.h"
#include "securityengine/CryptoCard/qn_crypto_card.h"
#include "tessel/linux-uspace/qn_socket.h"

uint8_t *QN_CryptoReadFileContent(const char *FilePath, uint32_t *ContentLen)
{
    if (FilePath == NULL || ContentLen == NULL) {
        return NULL;
    }
    QN_FILE fd;
    // The engine's files may hold keys: a symbolic link planted in their place is not followed.
    if (QN_Open(&fd, FilePath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0) < 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "can't open %s file\n", FilePath);
        return NULL;
    }
    uint8_t local[QN_CRYPTO_FILE_READ_MAX];
    uint8_t *content = NULL;
    QN_LEN_ERR_T got = QN_Read(fd, local, sizeof(local));
    if (got == 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Read 0 content from %s\n", FilePath);
    } else if (got > 0 && got < (QN_LEN_ERR_T)sizeof(local)) {
        content = (uint8_t *)QN_CryptoMemZeroAlloc((size_t)got);
        if (content == NULL) {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Can't alloc memory for content %s\n", FilePath);
        } else {
            memcpy(content, local, (size_t)got);
            *ContentLen = (uint32_t)got;
        }
    }
    OPENSSL_cleanse(local, sizeof(local));
    QN_Close(fd);
    return content;
}

void QN_CryptoFreeFileContent(uint8_t *Content)
{
    if (Content != NULL) {
        QN_CryptoMemFree(Content);
    }
}

BOOL QN_CryptoIsFileEmpty(const char *FileName)
{
    struct stat st;
    if (stat(FileName, &st) != 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_INFO, "Cannot get file %s stat : %s.\n", FileName, strerror(errno));
        return TRUE;
    }
    return st.st_size == 0 ? TRUE : FALSE;
}

static int CryptoMkdirOne(const char *Path)
{
    if (mkdir(Path, 0700) == 0 || errno == EEXIST) {
        return 0;
    }
    return -errno;
}

QN_ERR_T QN_CryptoMkdirRecursive(const char *DirPath)
{
    int ret = CryptoMkdirOne(DirPath);
    if (ret == 0 || ret != -ENOENT) {
        return ret;
    }
    const char *first = strchr(DirPath, '/');
    if (DirPath[0] == '\0' || first == NULL || first[1] == '\0') {
        return ret;
    }
    size_t len = strlen(DirPath);
    char *copy = (char *)QN_CryptoMemAlloc(len + 1);
    if (copy == NULL) {
        return -ENOMEM;
    }
    memcpy(copy, DirPath, len + 1);
    for (size_t i = 1; i < len; i++) {
        if (copy[i] != '/') {
            continue;
        }
        copy[i] = '\0';
        ret = CryptoMkdirOne(copy);
        copy[i] = '/';
        if (ret != 0) {
            QN_CryptoMemFree(copy);
            return ret;
        }
    }
    ret = CryptoMkdirOne(copy);
    QN_CryptoMemFree(copy);
    return ret;
}

QN_ERR_T QN_WriteToFilePath(const char *FilePath, const uint8_t *FileContent, size_t FileLen)
{
    QN_FILE fd;
    QN_ERR_T ret = QN_Open(&fd, FilePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (ret < 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "can't open %s for write ret = %d\n", FilePath, ret);
        return ret;
    }
    // A file left by an older build may be readable by others: it holds secrets now.
    if (fchmod(fd, 0600) != 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "write to %s\n", FilePath);
        QN_Close(fd);
        return -EIO;
    }
    size_t done = 0;
    while (done < FileLen) {
        QN_LEN_ERR_T n = QN_Write(fd, FileContent + done, FileLen - done);
        if (n <= 0) {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "write to %s\n", FilePath);
            QN_Close(fd);
            return -EIO;
        }
        done += (size_t)n;
    }
    QN_Close(fd);
    return 0;
}

QN_ERR_T QN_CryptoGetCryptoEquipType(uint32_t *CryptoEquipType)
{
    if (CryptoEquipType == NULL) {
        return -EINVAL;
    }
    *CryptoEquipType = QN_CRYPTO_EQUIP_TYPE_MAX_UNSPEC;
    return 0;
}
