// The TLS transport: V3 frames over mutual TLS. The client verifies the comm server's chain
// against ca.crt and its name (SNI and host name, or the address of a literal), TLS 1.2 at
// least, and presents client.crt.
//
// One thread owns the SSL object: OpenSSL forbids reading and writing one object from two
// threads. The receive thread does every read and write; the send thread hands frames over
// through a bounded list and an eventfd that the receive loop waits on, and no lock is held
// across a read.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "cpe-agent/src/Client/comm_conn.h"
#include "cpe-agent/src/base/agent_identity.h"
#include "cpe-agent/src/base/format_convert.h"
#include "cpe-agent/src/base/msg_frame.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_trusted_file.h"

#define COMM_LOG(Level, Format, ...)                                                                                   \
    QN_LOG_FLEX(QN_LOG_MOD_COMM_CLIENT, Level, QN_AgentLogGetTag(), QN_LogGetThreadInfo(), Format, ##__VA_ARGS__)

namespace {

// Frames the send thread may have handed over before it waits for the receive thread.
constexpr size_t kHandoverMaxBytes = 4u * 1024u * 1024u;
constexpr int kRetryLimit = 10;
constexpr useconds_t kRetrySleepUs = 30000;

struct TlsHandover {
    std::mutex Lock;
    std::condition_variable Room;
    std::deque<std::vector<uint8_t>> Frames;
    size_t Bytes = 0;
    bool Closed = false;
    QN_ERR_T Result = 0; // the write failure that closed it
};

typedef struct _QN_CLIENT_TLS_TEP {
    QN_CLIENT_TEP Tep;
    uint32_t HeaderLen;
    SSL_CTX *SslCtx;
    SSL *Ssl;
    int WakeFd;
    TlsHandover Handover;
} QN_CLIENT_TLS_TEP;

QN_CLIENT_TLS_TEP *AsTls(QN_CLIENT_TEP *Tep)
{
    return reinterpret_cast<QN_CLIENT_TLS_TEP *>(Tep);
}

QN_ERR_T LibError(unsigned long Code)
{
    return -static_cast<QN_ERR_T>(ERR_GET_REASON(Code)) - 4096;
}

QN_ERR_T _QN_TlsTransError(int SslError)
{
    switch (SslError) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return -EAGAIN;
    case SSL_ERROR_SYSCALL:
        return errno != 0 ? -errno : -EPIPE;
    case SSL_ERROR_ZERO_RETURN:
        return -ECONNRESET;
    default:
        return -SslError - 4096;
    }
}

void _QN_TlsReleaseConnection(SSL_CTX *SslCtx, SSL *Ssl)
{
    if (Ssl != nullptr) {
        SSL_shutdown(Ssl);
        SSL_free(Ssl);
    }
    if (SslCtx != nullptr)
        SSL_CTX_free(SslCtx);
}

// Names the server the certificate must carry: an address literal is compared with the
// certificate's IP addresses, a name with its DNS names and sent as SNI.
bool SetPeerName(SSL *Ssl, const char *ServerName)
{
    if (ServerName == nullptr || ServerName[0] == '\0')
        return false;
    if (QN_IsStrIpv4(ServerName) || QN_IsStrIpv6(ServerName))
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(Ssl), ServerName) == 1;
    return SSL_set_tlsext_host_name(Ssl, ServerName) == 1 && SSL_set1_host(Ssl, ServerName) == 1;
}

// The PEM texts of the trust anchor, the certificate and its key, wiped when they go.
struct TlsFiles {
    std::string Ca, Crt, Key;
    ~TlsFiles() { OPENSSL_cleanse(&Key[0], Key.size()); }
};

// The files lie in the desktop user's folder, and they decide whom root logs in to with its
// token: only files of root's own that no one else may change are taken. 0, or -EPERM after a
// line naming the file and the reason.
QN_ERR_T ReadTlsFiles(const char *CaFile, const char *Certification, const char *PrivateKey, TlsFiles *Out)
{
    const struct {
        const char *Path;
        std::string *Text;
    } files[] = {{CaFile, &Out->Ca}, {Certification, &Out->Crt}, {PrivateKey, &Out->Key}};
    for (const auto &f : files) {
        const char *why = nullptr;
        int rc = QN_TrustedFileRead(f.Path, QN_CONF_FILE_MAX, QN_FILE_TRUST_OWNER, f.Text, &why);
        // A missing file fails below, where the library reads the (empty) text.
        if (rc == -ENOENT) {
            COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: %s does not exist; client mode 1 needs it\n", f.Path);
        } else if (rc != 0) {
            COMM_LOG(QN_LOG_LEVEL_ERROR,
                     "CommClient: %s refused: %s; client mode 1 needs it root's and writable by root only\n", f.Path,
                     why);
            return -EPERM;
        }
    }
    return 0;
}

BIO *TextBio(const std::string &Text)
{
    return BIO_new_mem_buf(Text.data(), static_cast<int>(Text.size()));
}

bool UseCertificate(SSL_CTX *Ctx, const std::string &Pem)
{
    BIO *bio = TextBio(Pem);
    X509 *crt = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    bool ok = crt != nullptr && SSL_CTX_use_certificate(Ctx, crt) == 1;
    X509_free(crt);
    BIO_free(bio);
    return ok;
}

bool UsePrivateKey(SSL_CTX *Ctx, const std::string &Pem)
{
    BIO *bio = TextBio(Pem);
    // No pass phrase is asked for: an enciphered key is refused.
    EVP_PKEY *key = bio != nullptr ? PEM_read_bio_PrivateKey(
                                         bio, nullptr, [](char *, int, int, void *) { return 0; }, nullptr)
                                   : nullptr;
    bool ok = key != nullptr && SSL_CTX_use_PrivateKey(Ctx, key) == 1;
    EVP_PKEY_free(key);
    BIO_free(bio);
    return ok;
}

// Every certificate of the PEM text becomes a trust anchor; at least one must be there.
bool LoadTrustAnchors(SSL_CTX *Ctx, const std::string &Pem)
{
    BIO *bio = TextBio(Pem);
    X509_STORE *store = SSL_CTX_get_cert_store(Ctx);
    int count = 0;
    bool ok = bio != nullptr && store != nullptr;
    while (ok) {
        X509 *crt = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (crt == nullptr)
            break;
        ok = X509_STORE_add_cert(store, crt) == 1;
        X509_free(crt);
        count++;
    }
    BIO_free(bio);
    if (ok && count > 0)
        ERR_clear_error(); // the end of the text reads as a missing start line
    return ok && count > 0;
}

QN_ERR_T _QN_TlsInitConnection(int Sd, const char *CaFile, const char *Certification, const char *PrivateKey,
                               const char *ServerName, SSL_CTX **SslCtx, SSL **Ssl)
{
    TlsFiles files;
    QN_ERR_T rc = ReadTlsFiles(CaFile, Certification, PrivateKey, &files);
    if (rc != 0)
        return rc;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    const char *failText = nullptr;
    ERR_clear_error();
    if ((ctx = SSL_CTX_new(TLS_client_method())) == nullptr)
        failText = "SSL_CTX_new";
    else if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        failText = "SSL_CTX_set_min_proto_version";
    else if (!UseCertificate(ctx, files.Crt))
        failText = "SSL_CTX_use_certificate_file";
    else if (!UsePrivateKey(ctx, files.Key))
        failText = "SSL_CTX_use_PrivateKey_file";
    else if (SSL_CTX_check_private_key(ctx) != 1)
        failText = "SSL_CTX_check_private_key";
    else if (SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr), !LoadTrustAnchors(ctx, files.Ca))
        failText = "SSL_CTX_load_verify_locations";
    else if ((ssl = SSL_new(ctx)) == nullptr)
        failText = "SSL_new";
    else if (!SetPeerName(ssl, ServerName))
        failText = "Setting the server name to verify";
    else if (SSL_set_fd(ssl, Sd) != 1)
        failText = "SSL_set_fd";
    if (failText != nullptr) {
        unsigned long code = ERR_get_error();
        const char *reason = ERR_reason_error_string(code);
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: %s Failed: %s\n", failText, reason != nullptr ? reason : "unknown");
        _QN_TlsReleaseConnection(ctx, ssl);
        return LibError(code);
    }
    for (int repeat = 0;; repeat++) {
        int r = SSL_connect(ssl);
        if (r >= 1)
            break;
        QN_ERR_T rc = _QN_TlsTransError(SSL_get_error(ssl, r));
        if (rc == -EAGAIN && repeat < kRetryLimit) {
            usleep(kRetrySleepUs);
            continue;
        }
        long verify = SSL_get_verify_result(ssl);
        unsigned long code = ERR_peek_error();
        const char *reason = ERR_reason_error_string(code);
        // The verification result says why a peer was refused (wrong name, unknown CA).
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: TLS handshake with %s failed %d: %s; certificate check: %s\n",
                 ServerName, rc, reason != nullptr ? reason : "no library error",
                 X509_verify_cert_error_string(verify));
        ERR_clear_error();
        _QN_TlsReleaseConnection(ctx, ssl);
        return rc;
    }
    *SslCtx = ctx;
    *Ssl = ssl;
    return 0;
}

// Moves exactly Count bytes, retrying a time-out ten times 30 ms apart.
QN_ERR_T TlsMoveN(SSL *Ssl, uint8_t *Buf, uint32_t Count, bool Write)
{
    if (Count == 0)
        return -EINVAL;
    uint32_t done = 0;
    for (int attempts = 1; done < Count; attempts++) {
        size_t n = 0;
        int r =
            Write ? SSL_write_ex(Ssl, Buf + done, Count - done, &n) : SSL_read_ex(Ssl, Buf + done, Count - done, &n);
        if (r == 1) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        QN_ERR_T rc = _QN_TlsTransError(SSL_get_error(Ssl, r));
        ERR_clear_error();
        if (rc != -EAGAIN || attempts > kRetryLimit)
            return rc;
        usleep(kRetrySleepUs);
    }
    return 0;
}

QN_ERR_T _QN_ClientTlsWriteN(SSL *Ssl, uint8_t *Buf, uint32_t Count)
{
    return TlsMoveN(Ssl, Buf, Count, true);
}

QN_ERR_T _QN_ClientTlsReadN(SSL *Ssl, uint8_t *Buf, uint32_t Count)
{
    return TlsMoveN(Ssl, Buf, Count, false);
}

} // namespace

QN_ERR_T QN_ClientTlsGlobalInit(void)
{
    if (OPENSSL_init_ssl(0, nullptr) != 1) {
        unsigned long code = ERR_get_error();
        const char *reason = ERR_reason_error_string(code);
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: SSL_library_init Failed: %s\n", reason != nullptr ? reason : "");
        return LibError(code);
    }
    return 0;
}

void QN_ClientTlsGlobalUninit(void) {}

QN_ERR_T QN_ClientTlsTepCreate(QN_CLIENT_TEP **OutTep, int32_t Sd, const char *CaFile, const char *Certification,
                               const char *PrivateKey, const char *ServerName)
{
    if (CaFile == nullptr || Certification == nullptr || PrivateKey == nullptr || Sd < 0) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Invalid parameter(ca/key/crt) for TLS operation!\n");
        return -EINVAL;
    }
    void *mem = QN_CommClientMemAlloc(sizeof(QN_CLIENT_TLS_TEP));
    if (mem == nullptr) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Failed to alloc memory for tlsTep\n");
        return -ENOMEM;
    }
    auto *tep = new (mem) QN_CLIENT_TLS_TEP();
    tep->WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    QN_ERR_T rc = tep->WakeFd < 0 ? -errno : 0;
    if (rc == 0)
        rc = _QN_TlsInitConnection(Sd, CaFile, Certification, PrivateKey, ServerName, &tep->SslCtx, &tep->Ssl);
    if (rc != 0) {
        if (tep->WakeFd >= 0)
            close(tep->WakeFd);
        tep->~QN_CLIENT_TLS_TEP();
        QN_CommClientMemFree(mem);
        return rc;
    }
    tep->Tep.Sd = Sd;
    tep->Tep.Flags = QN_CLIENT_MODE_TLS;
    tep->HeaderLen = sizeof(QN_MSG_HEADER_V3);
    *OutTep = &tep->Tep;
    return 0;
}

void QN_ClientTlsTepDestory(QN_CLIENT_TEP *Tep)
{
    if (Tep == nullptr)
        return;
    QN_CLIENT_TLS_TEP *tep = AsTls(Tep);
    _QN_TlsReleaseConnection(tep->SslCtx, tep->Ssl);
    if (tep->Tep.Sd >= 0)
        close(tep->Tep.Sd);
    if (tep->WakeFd >= 0)
        close(tep->WakeFd);
    tep->~QN_CLIENT_TLS_TEP();
    QN_CommClientMemFree(tep);
}

QN_ERR_T QN_ClientTlsTepSendOneMsg(QN_CLIENT_TEP *Tep, uint8_t *Data, uint32_t DataLen)
{
    QN_CLIENT_TLS_TEP *tep = AsTls(Tep);
    if (!QN_ClientTepFrameValid(Data, DataLen, sizeof(QN_MSG_HEADER_V3), offsetof(QN_MSG_HEADER_V3, Len)))
        return 0;
    QN_MSG_HEADER_V3 hdr;
    memcpy(&hdr, Data, sizeof(hdr));
    COMM_LOG(QN_LOG_LEVEL_DEBUG,
             "CommClient: C2O VersionNumber = 0x%x, OrchId = %u, ClientId = %u, CustomerId = %u, Len = %u, Type = %u, "
             "TransactionId = %u\n",
             hdr.Version, hdr.OrchId, hdr.ClientId, hdr.CustomerId, hdr.Len, hdr.Type, hdr.TransactionId);
    hdr.Version = QN_MSG_HEADER_V3_VERSION;
    hdr._Reserved = 0;
    hdr.Checksum = 0;
    QN_MsgHeaderV3ToNet(&hdr);
    hdr.Checksum = _QN_MsgHeaderV3Checksum(&hdr, sizeof(hdr));
    memcpy(Data, &hdr, sizeof(hdr));
    {
        std::unique_lock<std::mutex> g(tep->Handover.Lock);
        tep->Handover.Room.wait(g, [tep] { return tep->Handover.Closed || tep->Handover.Bytes < kHandoverMaxBytes; });
        if (tep->Handover.Closed) {
            QN_ERR_T rc = tep->Handover.Result != 0 ? tep->Handover.Result : -ECONNRESET;
            COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Failed to send msg %d %s\n", rc, strerror(-rc));
            return rc;
        }
        tep->Handover.Frames.emplace_back(Data, Data + DataLen);
        tep->Handover.Bytes += DataLen;
    }
    uint64_t one = 1;
    if (write(tep->WakeFd, &one, sizeof(one)) < 0 && errno != EAGAIN)
        return -errno;
    return 0;
}

QN_ERR_T QN_ClientTlsTepRecvOneMsg(QN_CLIENT_TEP *Tep, QN_MSG *Msg)
{
    QN_CLIENT_TLS_TEP *tep = AsTls(Tep);
    QN_ERR_T rc = _QN_ClientTlsReadN(tep->Ssl, Msg->Data, tep->HeaderLen);
    if (rc < 0) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Failed to recv msg head %d %s\n", rc, strerror(-rc));
        return rc;
    }
    Msg->Pos += tep->HeaderLen;
    QN_MSG_HEADER_V3 hdr;
    memcpy(&hdr, Msg->Data, sizeof(hdr));
    if (_QN_MsgHeaderV3Checksum(&hdr, sizeof(hdr)) != 0 || hdr.Version != QN_MSG_HEADER_V3_VERSION) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Failed to recv msg head %d %s\n", -EBADMSG, strerror(EBADMSG));
        return -EBADMSG;
    }
    uint16_t checksum = hdr.Checksum;
    QN_MsgHeaderV3ToHost(&hdr);
    hdr.Checksum = checksum;
    if (hdr.Len > QN_MSG_DATA_SIZE - sizeof(hdr)) {
        // Header and payload share the 1 MiB message area: a payload that would not fit
        // behind the header is refused like a longer one.
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Recv Msg overflowed, payload length %u\n", hdr.Len);
        return -EOVERFLOW;
    }
    memcpy(Msg->Data, &hdr, sizeof(hdr));
    rc = _QN_ClientTlsReadN(tep->Ssl, Msg->Data + sizeof(hdr), hdr.Len);
    if (rc < 0) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Failed to recv msg payload %d %s\n", rc, strerror(-rc));
        return rc;
    }
    COMM_LOG(QN_LOG_LEVEL_DEBUG,
             "CommClient: O2C VersionNumber = 0x%x, OrchId = %u, ClientId = %u, CustomerId = %u, encypt Len = %u, "
             "Type = %u, TransactionId = %u\n",
             hdr.Version, hdr.OrchId, hdr.ClientId, hdr.CustomerId, hdr.Len, hdr.Type, hdr.TransactionId);
    Msg->Pos += hdr.Len;
    return 0;
}

QN_ERR_T QN_ClientTlsTepRecvReady(QN_CLIENT_TEP *Tep)
{
    QN_CLIENT_TLS_TEP *tep = AsTls(Tep);
    if (SSL_pending(tep->Ssl) > 0)
        return 1;
    // A readable socket may carry only records that are not data (session tickets, key
    // updates): look without blocking, so that they do not look like a silent frame.
    int flags = fcntl(tep->Tep.Sd, F_GETFL);
    if (flags < 0 || fcntl(tep->Tep.Sd, F_SETFL, flags | O_NONBLOCK) != 0)
        return -errno;
    uint8_t byte;
    size_t n = 0;
    int r = SSL_peek_ex(tep->Ssl, &byte, 1, &n);
    QN_ERR_T rc = r == 1 ? 1 : _QN_TlsTransError(SSL_get_error(tep->Ssl, r));
    ERR_clear_error();
    fcntl(tep->Tep.Sd, F_SETFL, flags);
    if (rc == -EAGAIN)
        return 0;
    if (rc < 0)
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Failed to recv msg head %d %s\n", rc, strerror(-rc));
    return rc;
}

BOOL QN_ClientTlsTepHasPending(QN_CLIENT_TEP *Tep)
{
    return SSL_has_pending(AsTls(Tep)->Ssl) == 1 ? TRUE : FALSE;
}

int QN_ClientTlsTepWakeFd(QN_CLIENT_TEP *Tep)
{
    return AsTls(Tep)->WakeFd;
}

QN_ERR_T QN_ClientTlsTepOnWake(QN_CLIENT_TEP *Tep)
{
    QN_CLIENT_TLS_TEP *tep = AsTls(Tep);
    uint64_t count;
    if (read(tep->WakeFd, &count, sizeof(count)) < 0 && errno != EAGAIN)
        return -errno;
    for (;;) {
        std::vector<uint8_t> frame;
        {
            std::lock_guard<std::mutex> g(tep->Handover.Lock);
            if (tep->Handover.Frames.empty())
                return 0;
            frame.swap(tep->Handover.Frames.front());
            tep->Handover.Frames.pop_front();
            tep->Handover.Bytes -= frame.size();
        }
        tep->Handover.Room.notify_one();
        QN_ERR_T rc = _QN_ClientTlsWriteN(tep->Ssl, frame.data(), static_cast<uint32_t>(frame.size()));
        if (rc < 0) {
            COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Failed to send msg %d %s\n", rc, strerror(-rc));
            std::lock_guard<std::mutex> g(tep->Handover.Lock);
            tep->Handover.Result = rc;
            return rc;
        }
    }
}

void QN_ClientTlsTepShutdown(QN_CLIENT_TEP *Tep)
{
    QN_CLIENT_TLS_TEP *tep = AsTls(Tep);
    {
        std::lock_guard<std::mutex> g(tep->Handover.Lock);
        tep->Handover.Closed = true;
    }
    tep->Handover.Room.notify_all();
}
