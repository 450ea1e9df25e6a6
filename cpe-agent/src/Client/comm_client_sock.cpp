// The legacy transport: V2 frames over plain TCP, header and payload each enciphered with
// DES-CBC under the key and vector that the comm server shares. The key is no constant of the
// program: it is read at each connection from "legacy.key" in the configuration root, a
// root-owned regular 0600 file ("key=" eight characters or more, "iv=" eight).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>

#include "cpe-agent/src/Client/comm_conn.h"
#include "cpe-agent/src/base/agent_file_path.h"
#include "cpe-agent/src/base/agent_identity.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_time.h"
#include "tessel/linux-uspace/qn_trusted_file.h"

#define COMM_LOG(Level, Format, ...)                                                                                   \
    QN_LOG_FLEX(QN_LOG_MOD_COMM_CLIENT, Level, QN_AgentLogGetTag(), QN_LogGetThreadInfo(), Format, ##__VA_ARGS__)

namespace {

constexpr uint32_t kBufSize = 1024u * 1024u;

typedef struct _QN_CLIENT_SOCK_TEP {
    QN_CLIENT_TEP Tep;
    uint32_t HeaderLen;
    const EVP_CIPHER *Cipher;
    EVP_CIPHER_CTX *EncryptCipherCtx;
    EVP_CIPHER_CTX *DecryptCipherCtx;
    uint32_t CipherBlockSize;
    uint8_t Key[8];
    uint8_t Iv[8];
    uint8_t *Buffer;
} QN_CLIENT_SOCK_TEP;

// DES-CBC lives in OpenSSL 3's legacy provider.
const EVP_CIPHER *DesCbc(void)
{
    static const EVP_CIPHER *cipher = [] {
        OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER_load(nullptr, "default");
        return static_cast<const EVP_CIPHER *>(EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr));
    }();
    return cipher;
}

bool Crypt(EVP_CIPHER_CTX *Ctx, const EVP_CIPHER *Cipher, const uint8_t *Key, const uint8_t *Iv, bool Enc,
           const uint8_t *In, uint32_t InLen, uint8_t *Out, uint32_t Room, uint32_t *OutBytes)
{
    if (Ctx == nullptr || Cipher == nullptr)
        return false;
    if (Enc && Room < (InLen + 8) / 8 * 8)
        return false;
    if (!Enc && Room < InLen)
        return false;
    int n1 = 0, n2 = 0;
    if (EVP_CipherInit_ex(Ctx, Cipher, nullptr, Key, Iv, Enc ? 1 : 0) != 1)
        return false;
    if (EVP_CipherUpdate(Ctx, Out, &n1, In, static_cast<int>(InLen)) != 1)
        return false;
    if (EVP_CipherFinal_ex(Ctx, Out + n1, &n2) != 1)
        return false;
    *OutBytes = static_cast<uint32_t>(n1 + n2);
    return true;
}

QN_ERR_T Move(int Sd, uint8_t *Buf, uint32_t Count, bool Write)
{
    if (Count == 0)
        return -EINVAL;
    uint32_t done = 0;
    int attempts = 0;
    while (done < Count) {
        ssize_t n = Write ? send(Sd, Buf + done, Count - done, MSG_NOSIGNAL) : recv(Sd, Buf + done, Count - done, 0);
        attempts++;
        if (n < 0) {
            int err = errno == EWOULDBLOCK ? EAGAIN : errno;
            if (err == EAGAIN || err == EINTR) {
                if (attempts < 10) {
                    usleep(30000);
                    continue;
                }
                if (Write)
                    COMM_LOG(QN_LOG_LEVEL_INFO, "CommClient: Try write failed with %d times!\n", attempts);
                else
                    COMM_LOG(QN_LOG_LEVEL_INFO, "CommClient: Try recv failed with %d times!\n", attempts);
            }
            return -err;
        }
        if (n == 0) {
            if (Write)
                COMM_LOG(QN_LOG_LEVEL_INFO, "CommClient: Write but peer closed!\n");
            else
                COMM_LOG(QN_LOG_LEVEL_INFO, "CommClient: Read but peer closed!\n");
            return -ECONNRESET;
        }
        done += static_cast<uint32_t>(n);
    }
    return 0;
}

bool TakeFirst8(const std::string &Text, uint8_t Out[8], size_t MinLen)
{
    if (Text.size() < MinLen)
        return false;
    memcpy(Out, Text.data(), 8);
    return true;
}

} // namespace

QN_ERR_T QN_ClientSockLoadKey(const char *Path, uint8_t Key[8], uint8_t Iv[8])
{
    std::string content;
    const char *why = nullptr;
    if (QN_TrustedFileRead(Path, 4096, QN_FILE_TRUST_SECRET, &content, &why) == 0)
        why = nullptr;
    bool haveKey = false, haveIv = false;
    size_t pos = 0;
    while (why == nullptr && pos < content.size()) {
        size_t end = content.find('\n', pos);
        std::string line = content.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? content.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.compare(0, 4, "key=") == 0)
            haveKey = TakeFirst8(line.substr(4), Key, 8);
        else if (line.compare(0, 3, "iv=") == 0)
            haveIv = line.size() == 3 + 8 && TakeFirst8(line.substr(3), Iv, 8);
    }
    OPENSSL_cleanse(&content[0], content.size());
    if (why == nullptr && (!haveKey || !haveIv))
        why = "needs a line key= (8 characters or more) and a line iv= (8 characters)";
    if (why != nullptr) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: legacy key file %s %s; legacy mode needs it\n", Path, why);
        memset(Key, 0, 8);
        memset(Iv, 0, 8);
        return -EACCES;
    }
    return 0;
}

QN_ERR_T QN_ClientSockTepCreate(QN_CLIENT_TEP **OutTep, int32_t Sd)
{
    if (Sd < 0) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Input socket is invalid!\n");
        return -EINVAL;
    }
    std::string keyPath = std::string(QN_AgentPathConfRoot()) + "/legacy.key";
    uint8_t key[8], iv[8];
    QN_ERR_T rc = QN_ClientSockLoadKey(keyPath.c_str(), key, iv);
    if (rc != 0)
        return rc;
    auto *tep = static_cast<QN_CLIENT_SOCK_TEP *>(QN_CommClientMemAlloc(sizeof(QN_CLIENT_SOCK_TEP)));
    if (tep == nullptr) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Failed to alloc memory for sockTep\n");
        return -ENOMEM;
    }
    memset(tep, 0, sizeof(*tep));
    memcpy(tep->Key, key, 8);
    memcpy(tep->Iv, iv, 8);
    OPENSSL_cleanse(key, sizeof(key));
    tep->Buffer = static_cast<uint8_t *>(QN_CommClientMemAlloc(kBufSize));
    tep->Cipher = DesCbc();
    tep->EncryptCipherCtx = EVP_CIPHER_CTX_new();
    tep->DecryptCipherCtx = EVP_CIPHER_CTX_new();
    if (tep->Buffer == nullptr || tep->Cipher == nullptr || tep->EncryptCipherCtx == nullptr ||
        tep->DecryptCipherCtx == nullptr) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Failed to alloc cipher ctx for sockTep\n");
        tep->Tep.Sd = -1;
        QN_ClientSockTepDestory(&tep->Tep);
        return -ENOMEM;
    }
    tep->CipherBlockSize = static_cast<uint32_t>(EVP_CIPHER_get_block_size(tep->Cipher));
    tep->HeaderLen = (sizeof(QN_MSG_HEADER_V2) + tep->CipherBlockSize) / tep->CipherBlockSize * tep->CipherBlockSize;
    tep->Tep.Sd = Sd;
    tep->Tep.Flags = QN_CLIENT_MODE_LEGACY_SOCK;
    *OutTep = &tep->Tep;
    return 0;
}

void QN_ClientSockTepDestory(QN_CLIENT_TEP *Tep)
{
    if (Tep == nullptr)
        return;
    auto *tep = reinterpret_cast<QN_CLIENT_SOCK_TEP *>(Tep);
    if (tep->Tep.Sd >= 0)
        close(tep->Tep.Sd);
    EVP_CIPHER_CTX_free(tep->EncryptCipherCtx);
    EVP_CIPHER_CTX_free(tep->DecryptCipherCtx);
    QN_CommClientMemFree(tep->Buffer);
    OPENSSL_cleanse(tep->Key, sizeof(tep->Key));
    QN_CommClientMemFree(tep);
}

QN_ERR_T QN_ClientSockTepSendOneMsg(QN_CLIENT_TEP *Tep, uint8_t *Data, uint32_t DataLen)
{
    auto *tep = reinterpret_cast<QN_CLIENT_SOCK_TEP *>(Tep);
    if (!QN_ClientTepFrameValid(Data, DataLen, sizeof(QN_MSG_HEADER_V2), offsetof(QN_MSG_HEADER_V2, Len)))
        return 0;
    QN_MSG_HEADER_V2 hdr;
    memcpy(&hdr, Data, sizeof(hdr));
    COMM_LOG(QN_LOG_LEVEL_DEBUG,
             "CommClient: C2O VersionNumber = 0x%x, OrchId = %u, ClientId = %u, CustomerId = %u, encypt Len = %u, "
             "Type = %u, TransactionId = %u\n",
             hdr.VerMagic, hdr.OrchId, hdr.ClientId, hdr.CustomerId, hdr.Len, hdr.Type, hdr.TransactionId);
    uint32_t payloadLen = hdr.Len;
    QN_MsgHeaderV2ToNet(&hdr);
    uint32_t encLen = 0, hdrLen = 0;
    if (!Crypt(tep->EncryptCipherCtx, tep->Cipher, tep->Key, tep->Iv, true, Data + sizeof(hdr), payloadLen,
               tep->Buffer + tep->HeaderLen, kBufSize - tep->HeaderLen, &encLen)) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Send Msg discarded, payload length %u does not fit enciphered\n",
                 payloadLen);
        return 0;
    }
    hdr.Len = htonl(encLen);
    if (!Crypt(tep->EncryptCipherCtx, tep->Cipher, tep->Key, tep->Iv, true, reinterpret_cast<uint8_t *>(&hdr),
               sizeof(hdr), tep->Buffer, tep->HeaderLen, &hdrLen) ||
        hdrLen != tep->HeaderLen)
        return 0;
    QN_ERR_T rc = Move(Tep->Sd, tep->Buffer, tep->HeaderLen + encLen, true);
    if (rc < 0)
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Failed to send msg %d %s\n", rc, strerror(-rc));
    return rc < 0 ? rc : 0;
}

QN_ERR_T QN_ClientSockTepRecvOneMsg(QN_CLIENT_TEP *Tep, QN_MSG *Msg)
{
    auto *tep = reinterpret_cast<QN_CLIENT_SOCK_TEP *>(Tep);
    // The ciphertext lands in the message's arena, the plain frame in its wire area.
    uint8_t *cipher = Msg->Buffer;
    QN_ERR_T rc = Move(Tep->Sd, cipher, tep->HeaderLen, false);
    if (rc < 0) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Failed to recv msg head %d %s\n", rc, strerror(-rc));
        return rc;
    }
    Msg->Pos += tep->HeaderLen;
    uint32_t plain = 0;
    uint8_t hdrBuf[32];
    if (!Crypt(tep->DecryptCipherCtx, tep->Cipher, tep->Key, tep->Iv, false, cipher, tep->HeaderLen, hdrBuf,
               sizeof(hdrBuf), &plain)) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Failed to decrypt msg\n");
        return -EBADMSG;
    }
    QN_MSG_HEADER_V2 hdr;
    memcpy(&hdr, hdrBuf, sizeof(hdr));
    if (plain != sizeof(hdr) || ntohs(hdr.VerMagic) != QN_MSG_HEADER_V2_MAGIC)
        return -EBADMSG;
    QN_MsgHeaderV2ToHost(&hdr);
    // The ciphertext must fit behind the enciphered header in the 1 MiB arena: a length that
    // would not is refused like a longer one.
    if (hdr.Len > QN_MSG_FIELD_ARENA_SIZE - tep->HeaderLen) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Recv Msg overflowed, payload length %u\n", hdr.Len);
        return -EOVERFLOW;
    }
    rc = Move(Tep->Sd, cipher + tep->HeaderLen, hdr.Len, false);
    if (rc < 0) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Failed to recv msg payload %d %s\n", rc, strerror(-rc));
        return rc;
    }
    if (!Crypt(tep->DecryptCipherCtx, tep->Cipher, tep->Key, tep->Iv, false, cipher + tep->HeaderLen, hdr.Len,
               Msg->Data + sizeof(hdr), QN_MSG_DATA_SIZE - sizeof(hdr), &plain)) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Failed to decrypt msg\n");
        return -EBADMSG;
    }
    hdr.Len = plain;
    memcpy(Msg->Data, &hdr, sizeof(hdr));
    Msg->Pos += plain;
    COMM_LOG(QN_LOG_LEVEL_DEBUG,
             "CommClient: O2C VersionNumber = 0x%x, OrchId = %u, ClientId = %u, CustomerId = %u, encypt Len = %u, "
             "Type = %u, TransactionId = %u\n",
             hdr.VerMagic, hdr.OrchId, hdr.ClientId, hdr.CustomerId, hdr.Len, hdr.Type, hdr.TransactionId);
    return 0;
}
