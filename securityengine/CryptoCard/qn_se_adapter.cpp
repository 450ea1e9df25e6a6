/*
 * Holds the engine's process-wide state and drives its start and stop. Init brings up logging,
 * then the memory module, then the crypto card with an access code fetched for that start, and
 * raises the inited flag last; Exit does nothing unless that flag is up. The support mask is set
 * during Init, narrowed by the unset call and read by the support query. The setters and getters
 * work on plain static variables with no lock in this code.
 */
#include "securityengine/CryptoCard/qn_se_adapter.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "securityengine/CryptoAlgo/qn_crypto_mem.h"
#include "securityengine/CryptoCard/qn_crypto_card.h"
#include "tessel/common/qn_build_revision.h"
#include "tessel/common/qn_tessel_version.h"

static int sg_IsSECipherInited = 0;
static volatile uint32_t sg_CipherSupportStatus = 0;
static QN_SE_INIT_METHOD sg_SEManagerInitMethod = QN_SE_INIT_METHOD_UNUSED_MAX;
static volatile QN_SE_WORK_METHOD sg_SEManagerWorkMethod = QN_SE_WORK_METHOD_SYNC;
static char sg_SEManagerCurrentSessionFile[QN_SE_SESSION_FILE_MAX];
static char sg_SEVersion[128];
static int32_t g_CryptoCardRetryCnt = 0;

// Filled by length, not as text: a code may use all 64 bytes and then has no closing zero.
static uint8_t s_AccessCode[QN_SE_ACCESS_CODE_MAX];
static uint16_t s_AccessCodeLen = 0;

// A code file counts only when root owns it, nobody else may read or write it, and it is a
// plain file: anything else could be a planted value.
static bool AccessCodeFromFile(void)
{
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    int fd = open(QN_SE_ACCESS_CODE_FILE, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    // Checks the open descriptor and not the path, so the file checked is the file read even if
    // the path is replaced meanwhile. Mode 0600 passes because 0600 & 077 is 0; 0640 fails because
    // it leaves 040.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0;
    ssize_t n = ok ? read(fd, s_AccessCode, sizeof(s_AccessCode)) : -1;
    close(fd);
    // Editors tend to end a file with a line break, which is no part of the code: "abcd\n" reads
    // as 5 bytes and counts as 4. A file with nothing but line breaks ends at 0 and is refused.
    while (n > 0 && (s_AccessCode[n - 1] == '\n' || s_AccessCode[n - 1] == '\r')) {
        n--;
    }
    if (n <= 0) {
        OPENSSL_cleanse(s_AccessCode, sizeof(s_AccessCode));
        return false;
    }
    s_AccessCodeLen = (uint16_t)n;
    return true;
}

// Returns the shared static buffer, so the bytes hold until the next call, which wipes them first.
// When no source yields a code, *Len is 0 and the pointer is still not null.
const uint8_t *QN_SEAccessCode(uint16_t *Len)
{
    // Read anew at every card start (start-up path only): a code file put in place later counts.
    OPENSSL_cleanse(s_AccessCode, sizeof(s_AccessCode));
    s_AccessCodeLen = 0;
    if (!AccessCodeFromFile()) {
#ifdef QN_SE_ACCESS_CODE
        static const char option[] = QN_SE_ACCESS_CODE;
        // sizeof counts the closing zero byte: a 4-character option has size 5 and stores 4 bytes.
        if (sizeof(option) > 1 && sizeof(option) - 1 <= sizeof(s_AccessCode)) {
            memcpy(s_AccessCode, option, sizeof(option) - 1);
            s_AccessCodeLen = (uint16_t)(sizeof(option) - 1);
        }
#endif
        // The software device does not check the code: a fresh random one serves as well.
        if (s_AccessCodeLen == 0 && RAND_bytes(s_AccessCode, 8) == 1) {
            s_AccessCodeLen = 8;
        }
    }
    *Len = s_AccessCodeLen;
    return s_AccessCode;
}

const char *QN_SEVersion(void)
{
    // Text goes into one static buffer that each call rewrites; snprintf cuts it at 127
    // characters.
    snprintf(sg_SEVersion, sizeof(sg_SEVersion), "QN SecurityEngine version: %s, git: %s, build: %s %s", QN_SE_VERSION,
             QN_BuildRevision(), __DATE__, __TIME__);
    return sg_SEVersion;
}

int32_t QN_SECipherAdapterInit(uint32_t QueueNum, int32_t TimeoutMs)
{
    (void)TimeoutMs;
    int32_t ret = 0;
    // A repeated call starts nothing again and leaves the mask as it is.
    if (sg_IsSECipherInited) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_INFO, "SE Cipher Adapter Has been inited, %s, Support Status 0x%x\n", QN_SEVersion(),
                      sg_CipherSupportStatus);
    } else {
        sg_CipherSupportStatus = 0;
        sg_CipherSupportStatus |= QN_SE_ALGO_TYPE_SOFT;
        // A failure of either logging step is reported but kept out of ret, so the engine can come
        // up without its log module.
        int rt = QN_LogModuleInit();
        if (rt < 0) {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "QNSE log module init failed(rt: %d) \n", rt);
        }
        int rc = QN_LogModuleRegister(QN_LOG_MOD_SECURITY_ENGINE, QN_CRYPTO_LOG_MOD_NAME, QN_CRYPTO_LOG_LEVEL,
                                      QN_CRYPTO_LOG_INTERVAL, QN_CRYPTO_LOG_BURST);
        if (rc < 0) {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "QNSE log module register failed(rc: %d)\n", rc);
        }
        // Must succeed before the card is started; on failure the card is left alone.
        ret = QN_CryptoMemModuleRegister();
        if (ret != 0) {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "QNSE mem module register failed(ret: %d)\n", ret);
        } else {
            uint16_t codeLen = 0;
            uint8_t *code = const_cast<uint8_t *>(QN_SEAccessCode(&codeLen));
            ret = QN_CryptoCardInit(QueueNum, code, codeLen);
            if (ret != 0) {
                QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Crypto Card Init failed:%d, Support Status %u\n", ret,
                              sg_CipherSupportStatus);
            } else {
                sg_IsSECipherInited = 1;
                QN_CRYPTO_LOG(QN_LOG_LEVEL_INFO,
                              "SE Cipher Adapter Init success %s, Support Status 0x%x, CryptoCardRetryCnt %d\n",
                              QN_SEVersion(), sg_CipherSupportStatus, g_CryptoCardRetryCnt);
            }
        }
    }
    // Also checked on a repeated call: if the unset call has cleared bit 0x2 since the start, the
    // mask is 0 and the answer is -14.
    if (sg_CipherSupportStatus == 0) {
        ret = -14;
    }
    if (ret < 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_INFO, "SE Cipher Adapter Init failed %s ret %d\n", QN_SEVersion(), ret);
        sg_CipherSupportStatus = 0;
        return ret;
    }
    return 0;
}

void QN_SECipherAdapterExit(void)
{
    if (!sg_IsSECipherInited) {
        return;
    }
    QN_CRYPTO_LOG(QN_LOG_LEVEL_INFO, "SE Cipher Adapter Exit %s\n", QN_SEVersion());
    // The card goes first, while the log and memory modules it was started on are still
    // registered.
    QN_CryptoCardRelease();
    QN_LogModuleUnregister(QN_LOG_MOD_SECURITY_ENGINE);
    QN_CryptoMemModuleUnregister();
    sg_IsSECipherInited = 0;
}

BOOL QN_SECipherAdapterInited(void)
{
    return sg_IsSECipherInited ? TRUE : FALSE;
}

uint32_t QN_SECipherAlgoTypeSupport(uint32_t Type)
{
    // Returns the matching bits, not 1: asking for 0x3 with a mask of 0x2 gives 0x2.
    return Type & sg_CipherSupportStatus;
}

void QN_SECipherAlgoTypeUnSet(uint32_t Type)
{
    QN_CRYPTO_LOG(QN_LOG_LEVEL_INFO, "Cipher Support Status Changing, currently %u, after changed %u\n",
                  sg_CipherSupportStatus, sg_CipherSupportStatus & ~Type);
    sg_CipherSupportStatus &= ~Type;
}

void QN_SECipherInitMethodSet(QN_SE_INIT_METHOD Type)
{
    QN_CRYPTO_LOG(QN_LOG_LEVEL_INFO, "Cipher Init Method Set to %u\n", (unsigned)Type);
    sg_SEManagerInitMethod = Type;
}

void QN_SECipherWorkMethodSet(QN_SE_WORK_METHOD Type)
{
    QN_CRYPTO_LOG(QN_LOG_LEVEL_INFO, "Cipher Work Method Set to %u\n", (unsigned)Type);
    sg_SEManagerWorkMethod = Type;
}

QN_SE_WORK_METHOD QN_SECipherWorkMethodGet(void)
{
    return sg_SEManagerWorkMethod;
}

QN_ERR_T QN_SESecureManagerSetSessionFile(const char *SessionFile, size_t SessionFileLen)
{
    if (SessionFile == NULL || SessionFileLen > QN_SE_SESSION_FILE_MAX) {
        return -EIO;
    }
    size_t len = strnlen(SessionFile, QN_SE_SESSION_FILE_MAX);
    // strnlen gives 128 when it meets no closing zero within 128 bytes. The longest path that fits
    // is 127 characters.
    if (len >= QN_SE_SESSION_FILE_MAX) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Copy string %s failed.\n", SessionFile);
        // Forgets the earlier path as well, so the getter returns null instead of a path the
        // caller meant to replace.
        memset(sg_SEManagerCurrentSessionFile, 0, sizeof(sg_SEManagerCurrentSessionFile));
        return -ENOBUFS;
    }
    memcpy(sg_SEManagerCurrentSessionFile, SessionFile, len + 1);
    return 0;
}

const char *QN_SESecureManagerGetSessionFile(void)
{
    return sg_SEManagerCurrentSessionFile[0] != '\0' ? sg_SEManagerCurrentSessionFile : NULL;
}
