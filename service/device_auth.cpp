/*
 * Authenticates the device with a server over HTTPS and stores the returned ids and server
 * addresses as the base configuration. QN_Auth drives the run: it gathers the settings, sends the
 * signed request to the main URL and, if that fails, to the backup one, converts the JSON answer
 * and writes the result. The product settings have to be loaded before the auth settings, because
 * they decide whether a SIP account is required and whether the run first waits for one to appear.
 * Settings files are read whole into memory, parsed through a stream over that text and wiped
 * afterwards. Most helpers return 0 or a negative number, which QN_Auth turns into its own small
 * positive codes.
 */
#include "service/device_auth.h"

#include <curl/curl.h>
#include <errno.h>
#include <json-c/json.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>

#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "service/auth_conf_path.h"
#include "service/device_auth_internal.h"
#include "tessel/common/qn_log_mask.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/linux-uspace/qn_socket.h"
#include "tessel/linux-uspace/qn_trusted_file.h"

namespace {

// Lines of auth.conf and product.conf: at most 1023 characters and their newline.
constexpr size_t kConfLineLen = 1024;
// Bounds the signed text, the sent parameters and the complete request URL, each with its
// terminator. Since the URL also holds the server address and a '?', parameters that fit here can
// still be refused when the URL is put together.
constexpr size_t kParamLen = 2048;
// Room for "token: " (7 characters), a value of up to 64 characters and the terminator: 7 + 64 + 1
// = 72.
constexpr size_t kTokenHeaderLen = 72;
// Room for "secretKey: " (11 characters), a value of up to 64 characters and the terminator: 11 +
// 64 + 1 = 76.
constexpr size_t kSecretHeaderLen = 76;
constexpr size_t kSipLineLen = 2048;
constexpr size_t kSaveConfLen = 2048;
constexpr size_t kMaskedLogLen = 4096;

// Gives sleep() the signature that g_QnAuthSleepFn needs. A handled signal may end the wait early,
// which merely brings the next attempt forward.
void SleepSeconds(uint32_t Seconds)
{
    sleep(Seconds);
}

// Writes a log line whose text may hold the token or the secret key, with their values masked.
void FileLogMasked(const char *Format, ...) __attribute__((format(printf, 1, 2)));
void FileLogMasked(const char *Format, ...)
{
    char raw[kMaskedLogLen];
    char masked[kMaskedLogLen];
    va_list args;
    va_start(args, Format);
    QN_VSNPrintf(raw, sizeof(raw), Format, args);
    va_end(args);
    QN_SafeStrFuzzy(masked, sizeof(masked), raw);
    // The unmasked copy is wiped before the stack space is reused. The masked text is then passed
    // as an argument of "%s", so a percent sign inside it is not taken for a conversion.
    OPENSSL_cleanse(raw, sizeof(raw));
    QN_FileLog("%s", masked);
}

// The value masked as the log masking does it (first and last character kept for long values).
std::string MaskValue(const char *Value)
{
    std::string v = Value != nullptr ? Value : "";
    QN_SafeStrFuzzyOnce(&v[0], "");
    return v;
}

// The next setting line of a configuration file, its line end removed: 1; 0 at the end of the
// file; -1 for a line without a line end (too long, or the last line cut short). Comment lines
// are skipped whole, also when they are longer than one read.
int NextConfLine(FILE *Fp, char *Line, size_t Size)
{
    // Remembers that the previous read ended inside a comment, because the following piece need
    // not begin with '#'. A comment of 2500 characters read with a 1024-byte buffer arrives as
    // 1023, 1023 and 454 characters plus the newline; only the last piece clears the flag.
    bool inComment = false;
    while (fgets(Line, static_cast<int>(Size), Fp) != nullptr) {
        size_t len = strlen(Line);
        bool complete = len > 0 && Line[len - 1] == '\n';
        if (inComment || Line[0] == '#') {
            inComment = !complete;
            continue;
        }
        if (!complete)
            return -1;
        // Removes "\r\n" as well as "\n". A blank line comes back as an empty string with result
        // 1, and the callers skip it because it holds no '='.
        while (len > 0 && (Line[len - 1] == '\n' || Line[len - 1] == '\r'))
            Line[--len] = '\0';
        return 1;
    }
    return 0;
}

// Copies a value into a field: false when it does not fit.
bool StoreValue(char *Field, size_t FieldLen, const char *Value)
{
    // The terminator needs a byte of its own, so a 64-byte field takes at most 63 characters. On
    // failure the field keeps its former content.
    if (strlen(Value) >= FieldLen)
        return false;
    QN_SafeStrCopy(Field, static_cast<uint32_t>(FieldLen), Value);
    return true;
}

// Collects the answer's body, which libcurl may deliver in several pieces. It lives on the stack
// of the sending function, which is enough because curl_easy_perform returns only after the last
// callback.
struct ResponseBuffer {
    std::string Data;
};

// Returning a count other than the one offered makes libcurl abort the transfer with a write
// error. The sender does not retry that error; it reports -EINVAL, after which the backup URL may
// be tried.
size_t _QN_WriteMemoryCallback(void *Contents, size_t Size, size_t Nmemb, void *UserP)
{
    ResponseBuffer *resp = static_cast<ResponseBuffer *>(UserP);
    size_t realSize = Size * Nmemb;
    // The first comparison guarantees that the subtraction in the second cannot wrap below zero.
    // Adding the two sizes instead could overflow. A body of exactly the maximum length is still
    // accepted.
    if (realSize > QN_AUTH_MAX_RESPONSE_LEN || resp->Data.size() > QN_AUTH_MAX_RESPONSE_LEN - realSize) {
        QN_FileLog("<Error>auth response is larger than %u bytes\n", QN_AUTH_MAX_RESPONSE_LEN);
        return 0;
    }
    // An exception must not travel through libcurl's C frames, so running out of memory is turned
    // into a short count here.
    try {
        resp->Data.append(static_cast<const char *>(Contents), realSize);
    } catch (const std::bad_alloc &) {
        // Swapping with an empty temporary gives the memory back, whereas clear() may keep the
        // capacity allocated.
        std::string().swap(resp->Data);
        printf("not enough memory (realloc returned NULL)\n");
        return 0;
    }
    return realSize;
}

// The bytes are compared as unsigned, so UTF-8 bytes from 0x80 up pass; as signed characters they
// would be negative and fail the test against 0x20. An empty address is refused too.
bool ValidServerAddr(const char *Addr)
{
    // The addresses become lines of zovorivu.conf: a control character would split a line
    // and let the answer write settings of its own.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(Addr); *p != '\0'; p++) {
        if (*p < 0x20 || *p == 0x7F)
            return false;
    }
    return Addr[0] != '\0';
}

// Reads one integer member: an integer, or a string read as a decimal number; other types leave
// Out unchanged.
void ReadIntMember(json_object *Obj, int32_t *Out)
{
    // Accepts both 42 and "42". Text that does not start with a number is stored as 0.
    if (json_object_is_type(Obj, json_type_int))
        *Out = json_object_get_int(Obj);
    else if (json_object_is_type(Obj, json_type_string))
        *Out = static_cast<int32_t>(strtol(json_object_get_string(Obj), nullptr, 10));
}

// Runs the request against one URL, repeating it only after time-outs. The caller must already
// have set the headers, the write callback and the allowed protocol on the handle; these stay in
// force when the same handle is used for the backup URL.
int _QN_SendAuthInfoToServer(CURL *Curl, const char *Url, const char *Params, QN_AUTH_RESULT *Result)
{
    char requestUrl[kParamLen];
    if (QN_SNPrintf(requestUrl, sizeof(requestUrl), "%s?%s", Url, Params) >= sizeof(requestUrl)) {
        QN_FileLog("<Error>url is truncate %s\n", requestUrl);
        return -EINVAL;
    }
    QN_FileLog("<Info>auth url : %s\n", requestUrl);

    ResponseBuffer resp;
    curl_easy_setopt(Curl, CURLOPT_URL, requestUrl);
    curl_easy_setopt(Curl, CURLOPT_TIMEOUT_MS, static_cast<long>(g_QnAuthRequestTimeoutMs));
    // Every attempt opens a connection of its own and closes it afterwards, so a retry cannot be
    // handed the connection on which the previous attempt stalled.
    curl_easy_setopt(Curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(Curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(Curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(Curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(Curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(Curl, CURLOPT_WRITEDATA, &resp);

    CURLcode res = curl_easy_perform(Curl);
    // With a retry limit of N this makes at most N + 1 requests: attempts 1 to N are each followed
    // by a pause and another request, and the time-out of attempt N + 1 ends the loop with
    // -ETIMEDOUT. Any other libcurl error leaves the loop at once.
    for (uint32_t attempt = 1; res == CURLE_OPERATION_TIMEDOUT; attempt++) {
        QN_FileLog("<Error>curl_easy_perform() failed: url:%s,%s\n", requestUrl, curl_easy_strerror(res));
        if (attempt > QN_AUTH_MAX_TIMEOUT_RETRIES) {
            QN_FileLog("<Error>Auth server %s did not answer after %u attempts\n", Url, attempt);
            return -ETIMEDOUT;
        }
        g_QnAuthSleepFn(_QN_GetReauthSleepTime(attempt));
        // A timed-out attempt may have delivered part of a body. Left in place, it would stand in
        // front of the next answer and spoil the JSON.
        resp.Data.clear();
        res = curl_easy_perform(Curl);
    }
    if (res != CURLE_OK) {
        QN_FileLog("<Error>curl_easy_perform() failed: %s\n", curl_easy_strerror(res));
        return -EINVAL;
    }
    QN_FileLog("<Info>Memory : %s\n", resp.Data.c_str());
    return _QN_AuthResponseConvert(resp.Data.c_str(), Result);
}

// Builds and signs the request once, then offers the same parameters and headers to the main and
// the backup server. The do/while(false) block lets each failure break out to the shared cleanup,
// so new steps should use break rather than return.
int _QN_AuthMothedHttpsRest(const QN_AUTH_SERVER *Server, const QN_AUTH_INFO *Info, QN_AUTH_RESULT *Result)
{
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
        return -EINVAL;
    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
        curl_global_cleanup();
        return -EINVAL;
    }
    // The value has to be exactly "TRUE", although the key names in the settings files are matched
    // without regard to case. In this mode the secret key header and the SIP account are sent as
    // well.
    const bool terminal = strcmp(Info->IsNeedSipMonitor, "TRUE") == 0;
    char signedText[kParamLen];
    char params[kParamLen];
    char sign[64];
    char tokenLine[kTokenHeaderLen];
    // Starts as an empty string because the log line and the final wipe use it even when no secret
    // key header is built.
    char secretLine[kSecretHeaderLen] = "";
    struct curl_slist *headers = nullptr;
    int rc = 0;

    do {
        if ((rc = QN_AuthBuildParams(Info, signedText, sizeof(signedText), params, sizeof(params))) != 0)
            break;
        if ((rc = QN_AuthSignHeader(signedText, sign, sizeof(sign))) != 0)
            break;
        QN_FileLog("<Info>md5 digest: %s\n", sign + strlen("sign: "));

        if (QN_SNPrintf(tokenLine, sizeof(tokenLine), "token: %s", Info->Token) >= sizeof(tokenLine)) {
            QN_FileLog("<Error>token is truncate %s\n", MaskValue(Info->Token).c_str());
            rc = -EINVAL;
            break;
        }
        if (terminal &&
            QN_SNPrintf(secretLine, sizeof(secretLine), "secretKey: %s", Info->SecretKey) >= sizeof(secretLine)) {
            QN_FileLog("<Error>secretKey is truncate %s\n", MaskValue(Info->SecretKey).c_str());
            rc = -EINVAL;
            break;
        }
        FileLogMasked("<Info>curl_slist_append %s, %s, %s\n", tokenLine, sign, secretLine);
        const char *lines[] = {tokenLine, sign, terminal ? secretLine : nullptr};
        for (const char *l : lines) {
            if (l == nullptr)
                continue;
            // On failure curl_slist_append returns null and leaves the existing list alone.
            // Keeping the old head in headers until success is known lets the cleanup still free
            // it.
            struct curl_slist *next = curl_slist_append(headers, l);
            if (next == nullptr) {
                rc = -EINVAL;
                break;
            }
            headers = next;
        }
        // The break inside the loop over the lines leaves only that loop, so the error has to be
        // tested again before the request is prepared.
        if (rc != 0)
            break;

        // The server's certificate and name are verified; the token travels only over HTTPS.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        // Without a CaFile setting libcurl keeps its default certificate store.
        if (Server->CaFile[0] != '\0')
            curl_easy_setopt(curl, CURLOPT_CAINFO, Server->CaFile);
        // A configured URL with another scheme, such as http, makes the transfer fail instead of
        // sending the headers unencrypted.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, _QN_WriteMemoryCallback);
        // libcurl's verbose output would print the token header on standard error.
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);

        // The account joins the parameters after the signature has been computed, so it is part of
        // the sent text but not of the signed text. Moving this step before QN_AuthSignHeader
        // would not change the digest, since that reads signedText and not params.
        if (terminal) {
            QN_FileLog("<Info>[TERM] Auth need sip: %s \n", Info->Sip);
            if (QN_SafeStrCat(params, sizeof(params), "&sip=") >= sizeof(params) ||
                QN_SafeStrCat(params, sizeof(params), Info->Sip) >= sizeof(params)) {
                QN_FileLog("<Error>param is truncate %s\n", params);
                rc = -EINVAL;
                break;
            }
        }

        // Any failure leads to the backup URL, including an answer that could not be converted.
        // The backup's result then replaces the first one; without a backup URL the first error is
        // returned.
        rc = _QN_SendAuthInfoToServer(curl, Server->AuthUrl, params, Result);
        if (rc != 0) {
            QN_FileLog("<Error>Auth failed with Url:%s.\n", Server->AuthUrl);
            if (Server->BakAuthUrl[0] != '\0') {
                rc = _QN_SendAuthInfoToServer(curl, Server->BakAuthUrl, params, Result);
                if (rc != 0)
                    QN_FileLog("<Error>Auth failed with bak Url:%s.\n", Server->BakAuthUrl);
            } else {
                QN_FileLog("<Info>No bak authurl available\n");
            }
        }
    } while (false);

    // libcurl does not copy the header list, so it has to stay allocated until both possible
    // transfers are over. A null list is accepted here, which covers failures before the first
    // header.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    // These buffers hold the secret key or the token. OPENSSL_cleanse is used because the compiler
    // may drop a plain memset of memory that is not read again.
    OPENSSL_cleanse(signedText, sizeof(signedText));
    OPENSSL_cleanse(tokenLine, sizeof(tokenLine));
    OPENSSL_cleanse(secretLine, sizeof(secretLine));
    return rc;
}

// Waits for a modification of auth.conf that brings a SIP account.
int _QN_NotifyWhenModifyAuthConf(void)
{
    const char *path = _QN_GetLinuxAuthConf();
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
        QN_FileLog("<Error>[TERM] inotify init error\n");
        return -EIO;
    }
    if (inotify_add_watch(fd, path, IN_MODIFY) < 0) {
        QN_FileLog("<Error>[TERM] add watch to auth.conf error\n");
        QN_Close(fd);
        return -EINVAL;
    }
    // A modification between the first look and the watch would otherwise go unseen.
    int rc = _QN_DeterminIfConfHasSip();
    if (rc == 0) {
        QN_FileLog("<Info>[TERM]FILE %s has been modified and the sip obtained\n", path);
        QN_Close(fd);
        return 0;
    }
    // The kernel delivers whole events only. The buffer is far larger than one event with the
    // longest file name (16 + 255 + 1 bytes), so a read does not fail for lack of room.
    alignas(struct inotify_event) char buf[2048];
    for (;;) {
        // Blocks without a time limit. QN_Read hands back the error as a negative number, and an
        // interrupted read simply starts the wait again.
        QN_LEN_ERR_T n = QN_Read(fd, buf, sizeof(buf));
        if (n == -EINTR)
            continue;
        if (n <= 0) {
            QN_FileLog("<Error>[TERM] Read from %s error\n", path);
            rc = -EIO;
            break;
        }
        bool modified = false;
        // One read may return several events, each a header followed by ev.len bytes of name. Two
        // events without a name lie at offsets 0 and 16, and the loop ends at 32. The header is
        // copied out before its fields are used.
        for (size_t off = 0; off + sizeof(struct inotify_event) <= static_cast<size_t>(n);) {
            struct inotify_event ev;
            memcpy(&ev, buf + off, sizeof(ev));
            modified = modified || (ev.mask & IN_MODIFY) != 0;
            off += sizeof(struct inotify_event) + ev.len;
        }
        if (!modified)
            continue;
        // Only an unreadable file (-EIO) or a found account (0) ends the wait. Results 1 and
        // -EINVAL mean that the account is still absent or empty, so the next modification is
        // awaited.
        rc = _QN_DeterminIfConfHasSip();
        if (rc == -EIO) {
            QN_FileLog("<Error>[TERM] Read sip from auth.conf error\n");
            break;
        }
        if (rc == 0) {
            QN_FileLog("<Info>[TERM]FILE %s has been modified and the sip obtained\n", path);
            break;
        }
        QN_FileLog("<Debug>[TERM]This modification dose not capture sip\n ");
    }
    QN_Close(fd);
    return rc;
}

// A stream over the whole of a settings file of root's own that no one else may write (the
// file lies in the work folder, and these settings steer root and hold its secret), or
// nullptr with errno set after the caller's line. The text lives in *Text until the stream
// is closed; the caller wipes it.
FILE *OpenRootConf(const char *Path, std::string *Text, const char **Why)
{
    int rc = QN_TrustedFileRead(Path, QN_CONF_FILE_MAX, QN_FILE_TRUST_OWNER, Text, Why);
    // An empty file is reported as -ENODATA with a reason of its own, so fmemopen is not called
    // with a length of zero.
    if (rc == 0 && Text->empty()) {
        *Why = "is empty";
        rc = -ENODATA;
    }
    if (rc != 0) {
        errno = -rc;
        return nullptr;
    }
    return fmemopen(&(*Text)[0], Text->size(), "r");
}

// Overwrites the text while the string still owns it; its destructor would free the memory with
// the contents intact.
void Wipe(std::string *Text)
{
    OPENSSL_cleanse(&(*Text)[0], Text->size());
}

} // namespace

// Read at the start of each URL's request, in milliseconds; a change applies from the next URL
// tried, not to retries already under way.
uint32_t g_QnAuthRequestTimeoutMs = QN_AUTH_REQUEST_TIMEOUT_MS;
// Called between timed-out attempts with the pause in seconds. It can be replaced but must not be
// null, as the retry loop calls it without a test.
void (*g_QnAuthSleepFn)(uint32_t Seconds) = SleepSeconds;

// Doubles the pause with each attempt: 1, 2, 4 and so on up to 64 seconds for attempt 7, then 128
// for every later one. Attempt 0 counts as 1, since the shift count would otherwise wrap to a huge
// value.
uint32_t _QN_GetReauthSleepTime(uint32_t Attempt)
{
    if (Attempt == 0)
        Attempt = 1;
    return Attempt <= 7 ? (1U << (Attempt - 1)) : 128U;
}

// Builds the text to sign and the text to send, which differ only in the secret key at the end.
// Customer 7, model M, serial S1, time 100 and version 2 give
// "customid=7&model=M&sn=S1&timestamp=100&v=2"; the signed text adds "&secretKey=" and the key.
// Empty nicType and subType values are left out altogether. The digest depends on this exact
// order, so a parameter cannot be moved without changing the signature.
int QN_AuthBuildParams(const QN_AUTH_INFO *Info, char *Signed, size_t SignedLen, char *Sent, size_t SentLen)
{
    std::string text = "customid=" + std::to_string(Info->CustomerId) + "&model=" + Info->Model;
    if (Info->NicType[0] != '\0')
        text += std::string("&nicType=") + Info->NicType;
    text += std::string("&sn=") + Info->Sn;
    if (Info->DevMode[0] != '\0')
        text += std::string("&subType=") + Info->DevMode;
    text += "&timestamp=" + std::to_string(Info->Timestamp) + "&v=" + Info->OrchVersion;
    // The secret key is signed but never sent: the sent text is built without it rather than
    // cut at its last '&', which a key holding '&' would move into the key itself.
    std::string signedText = text + "&secretKey=" + Info->SecretKey;
    int rc = 0;
    // Both lengths are checked before either buffer is written, so a failure leaves the caller's
    // buffers as they were.
    if (signedText.size() >= SignedLen || signedText.size() >= kParamLen || text.size() >= SentLen) {
        FileLogMasked("<Error>param is truncate %s\n", signedText.c_str());
        rc = -EINVAL;
    } else {
        QN_SafeStrCopy(Signed, static_cast<uint32_t>(SignedLen), signedText.c_str());
        QN_SafeStrCopy(Sent, static_cast<uint32_t>(SentLen), text.c_str());
    }
    OPENSSL_cleanse(&signedText[0], signedText.size());
    return rc;
}

// Produces "sign: " and 32 uppercase hexadecimal digits of the MD5 digest, 38 characters in all,
// so the header buffer needs at least 39 bytes. Where the OpenSSL set-up does not provide MD5,
// EVP_Digest fails and the result is -EINVAL.
int QN_AuthSignHeader(const char *Signed, char *Header, size_t HeaderLen)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (EVP_Digest(Signed, strlen(Signed), digest, &digestLen, EVP_md5(), nullptr) != 1 || digestLen != 16)
        return -EINVAL;
    char *p = Header;
    char *end = Header + HeaderLen;
    p = QN_SEPrintf(p, end, "sign: ");
    for (unsigned int i = 0; i < digestLen; i++)
        p = QN_SEPrintf(p, end, "%02X", digest[i]);
    // The digits are appended without a check of each step; comparing the final length with 6 + 32
    // catches a buffer that was too small.
    return static_cast<size_t>(p - Header) == strlen("sign: ") + 32 ? 0 : -EINVAL;
}

// Reads key=value lines, matching keys without regard to case. The line is split at its first '=',
// so a value may contain more of them. Unknown keys and lines without '=' are passed over, and SN
// and DevMode must both end up with a value.
int _QN_ReadProductConf(FILE *Fp, QN_AUTH_INFO *Info)
{
    bool hasSn = false;
    bool hasDevMode = false;
    char line[kConfLineLen];
    int got;
    while ((got = NextConfLine(Fp, line, sizeof(line))) != 0) {
        if (got < 0) {
            QN_FileLog("<Error>QN_ReadProductConf read %s the buffer is too small.\n", _QN_GetLinuxProductConf());
            return -1;
        }
        char *eq = strchr(line, '=');
        if (eq == nullptr)
            continue;
        *eq = '\0';
        const char *key = line;
        const char *value = eq + 1;
        char *field = nullptr;
        size_t fieldLen = 0;
        if (strcasecmp(key, "SN") == 0) {
            field = Info->Sn, fieldLen = sizeof(Info->Sn);
            // Set anew by each SN line, just like the field: when the key is repeated, the last
            // line decides, and an empty last one counts as missing.
            hasSn = value[0] != '\0';
        } else if (strcasecmp(key, "DevMode") == 0) {
            field = Info->DevMode, fieldLen = sizeof(Info->DevMode);
            hasDevMode = value[0] != '\0';
        } else if (strcasecmp(key, "NICType") == 0) {
            field = Info->NicType, fieldLen = sizeof(Info->NicType);
        } else if (strcasecmp(key, "Model") == 0) {
            field = Info->Model, fieldLen = sizeof(Info->Model);
        } else if (strcasecmp(key, "IsNeedSipMonitor") == 0) {
            field = Info->IsNeedSipMonitor, fieldLen = sizeof(Info->IsNeedSipMonitor);
        } else {
            continue;
        }
        if (!StoreValue(field, fieldLen, value)) {
            QN_FileLog("<Error>%s is be truncated.\n", value);
            return -EOVERFLOW;
        }
    }
    if (!hasSn || !hasDevMode) {
        QN_FileLog("<Error>conf is loss isSN:%d isDevMode: %d.\n", hasSn, hasDevMode);
        return -1;
    }
    return 0;
}

// Info must already hold the product settings, since IsNeedSipMonitor decides whether a missing
// Sip line is an error. A value that does not fit sets rc, which ends the loop before another line
// is read.
int _QN_ReadAuthConf(FILE *Fp, const char *Path, QN_AUTH_SERVER *Server, QN_AUTH_INFO *Info)
{
    bool hasSecretKey = false, hasCustomerId = false, hasOrchVersion = false;
    bool hasAuthUrl = false, hasToken = false, hasSip = false;
    const bool terminal = strcmp(Info->IsNeedSipMonitor, "TRUE") == 0;
    char line[kConfLineLen];
    int rc = 0;
    int got;
    while (rc == 0 && (got = NextConfLine(Fp, line, sizeof(line))) != 0) {
        if (got < 0) {
            QN_FileLog("<Error>QN_ReadBasicConf read %s the buffer is too small.\n", Path);
            rc = -1;
            break;
        }
        char *eq = strchr(line, '=');
        if (eq == nullptr)
            continue;
        *eq = '\0';
        const char *key = line;
        const char *value = eq + 1;
        const bool present = value[0] != '\0';
        if (strcasecmp(key, "AuthUrl") == 0 || strcasecmp(key, "BakAuthUrl") == 0 ||
            strcasecmp(key, "OrchVersion") == 0 || strcasecmp(key, "CaFile") == 0) {
            // The four keys share one store step below. The target starts as AuthUrl, and the
            // branches for the other keys redirect it together with its length.
            char *field = Server->AuthUrl;
            size_t fieldLen = sizeof(Server->AuthUrl);
            if (strcasecmp(key, "AuthUrl") == 0) {
                hasAuthUrl = present;
            } else if (strcasecmp(key, "BakAuthUrl") == 0) {
                field = Server->BakAuthUrl, fieldLen = sizeof(Server->BakAuthUrl);
            } else if (strcasecmp(key, "OrchVersion") == 0) {
                field = Info->OrchVersion, fieldLen = sizeof(Info->OrchVersion);
                hasOrchVersion = present;
            } else {
                field = Server->CaFile, fieldLen = sizeof(Server->CaFile);
            }
            if (!StoreValue(field, fieldLen, value)) {
                QN_FileLog("<Error>%s is be truncated.\n", value);
                rc = -1;
            }
        } else if (strcasecmp(key, "CustomerId") == 0) {
            Info->CustomerId = static_cast<int32_t>(strtol(value, nullptr, 10));
            hasCustomerId = present;
        } else if (strcasecmp(key, "SecretKey") == 0) {
            hasSecretKey = present;
            if (!StoreValue(Info->SecretKey, sizeof(Info->SecretKey), value)) {
                QN_FileLog("<Error>SecretKey %s is be truncated.\n", MaskValue(value).c_str());
                rc = -1;
            }
        } else if (strcasecmp(key, "Token") == 0) {
            hasToken = present;
            if (!StoreValue(Info->Token, sizeof(Info->Token), value)) {
                QN_FileLog("<Error>Token %s is be truncated.\n", MaskValue(value).c_str());
                rc = -1;
            }
        } else if (strcasecmp(key, "Sip") == 0) {
            hasSip = present;
            if (!StoreValue(Info->Sip, sizeof(Info->Sip), value)) {
                QN_FileLog("<Error>Sip %s is be truncated.\n", value);
                rc = -1;
            }
        }
    }
    // The buffer may still hold the token or the secret key. This is why errors inside the loop
    // set rc instead of returning: every path passes through this wipe.
    OPENSSL_cleanse(line, sizeof(line));
    if (rc != 0)
        return rc;
    // The only setting with a fallback. BakAuthUrl and CaFile may be absent without notice, while
    // the check below refuses the file when any other required value is missing.
    if (!hasOrchVersion) {
        QN_FileLog("<Warn>Orch version is not configured in %s, setting to default value %s\n", Path,
                   QN_AUTH_DEFAULT_ORCH_VERSION);
        QN_SafeStrCopy(Info->OrchVersion, sizeof(Info->OrchVersion), QN_AUTH_DEFAULT_ORCH_VERSION);
    }
    if (!hasSecretKey || !hasCustomerId || !hasAuthUrl || !hasToken || (terminal && !hasSip)) {
        QN_FileLog("<Error>conf is loss isSecretKey : %d, isCustomerId: %d, isOrchVersion : %d, isAuthUrl : %d "
                   "isToken : %d, isSip : %d\n",
                   hasSecretKey, hasCustomerId, hasOrchVersion, hasAuthUrl, hasToken, hasSip);
        return -1;
    }
    return 0;
}

int QN_LoadProductConf(QN_AUTH_INFO *Info)
{
    if (Info == nullptr)
        return -EINVAL;
    const char *path = _QN_GetLinuxProductConf();
    std::string text;
    const char *why = nullptr;
    FILE *fp = OpenRootConf(path, &text, &why);
    if (fp == nullptr) {
        // Saved before logging, because the log call may itself change errno.
        int err = errno;
        QN_FileLog("<Error>%s is fopen failed ： %s\n", path, why != nullptr ? why : strerror(err));
        return -err;
    }
    int rc = _QN_ReadProductConf(fp, Info);
    fclose(fp);
    // The stream reads straight from this text, so it is wiped only after fclose.
    Wipe(&text);
    return rc;
}

// Call after QN_LoadProductConf on the same Info, because the parser looks at IsNeedSipMonitor
// there. A file that cannot be opened gives -1, without the errno value that QN_LoadProductConf
// returns.
int QN_LoadBaseConf(QN_AUTH_SERVER *Server, QN_AUTH_INFO *Info)
{
    if (Server == nullptr || Info == nullptr)
        return -EINVAL;
    const char *path = _QN_GetLinuxAuthConf();
    std::string text;
    const char *why = nullptr;
    FILE *fp = OpenRootConf(path, &text, &why);
    if (fp == nullptr) {
        QN_FileLog("<Error>%s is fopen failed ： %s\n", path, why != nullptr ? why : strerror(errno));
        return -1;
    }
    int rc = _QN_ReadAuthConf(fp, path, Server, Info);
    fclose(fp);
    Wipe(&text);
    return rc;
}

// Returns 0 when an account is present, 1 when there is no Sip line, -EINVAL when the Sip lines
// found are empty and -EIO when the file cannot be read. The waiting code relies on -EIO being
// distinct from the two "not yet" results.
int _QN_DeterminIfConfHasSip(void)
{
    const char *path = _QN_GetLinuxAuthConf();
    std::string text;
    const char *why = nullptr;
    FILE *fp = OpenRootConf(path, &text, &why);
    if (fp == nullptr) {
        QN_FileLog("<Error>Failed to open file '%s' for reading: %s\n", path, why != nullptr ? why : strerror(errno));
        return -EIO;
    }
    int rc = 1;
    char line[kSipLineLen];
    while (fgets(line, sizeof(line), fp) != nullptr) {
        if (strstr(line, "Sip=") == nullptr)
            continue;
        // "Sip=" and the newline make 5 characters, so an empty setting is not longer than that,
        // while "Sip=a" with its newline has 6. After an empty line the search goes on, and a
        // later filled one still gives 0.
        if (strlen(line) > 5) {
            QN_FileLog("<Info>[TERM] Found sip in auth.conf \n");
            rc = 0;
            break;
        }
        // The line is the account itself: it is not logged.
        QN_FileLog("<Error>[TERM] The sip account is invalid\n");
        rc = -EINVAL;
    }
    fclose(fp);
    Wipe(&text);
    if (rc != 0)
        QN_FileLog("<Debug>[TERM] Not found sip in auth.conf");
    return rc;
}

// May block for as long as auth.conf lacks an account. An unreadable file is returned at once
// instead, since waiting for a modification needs a file that can be read.
int _QN_DetermineIfGetSipAccount(void)
{
    int rc = _QN_DeterminIfConfHasSip();
    if (rc == 0)
        return 0;
    if (rc == -EIO) {
        QN_FileLog("<Error>[TERM] Read sip from auth.conf error\n");
        return rc;
    }
    // No account yet, or only an empty one: wait for the file to be completed.
    rc = _QN_NotifyWhenModifyAuthConf();
    if (rc != 0)
        QN_FileLog("<Error>[TERM] Listening for auth.conf modification error\n");
    return rc;
}

int _QN_GetAuthInfo(QN_AUTH_SERVER *Server, QN_AUTH_INFO *Info)
{
    // Zeroing makes every text field an empty string, which the later steps take as "not set" for
    // the model, the optional parameters, the backup URL and the CA file.
    memset(Server, 0, sizeof(*Server));
    memset(Info, 0, sizeof(*Info));
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1))
        return -errno;
    Info->Timestamp = static_cast<uint64_t>(now);
    int rc = QN_LoadProductConf(Info);
    if (rc != 0)
        return rc;
    if (Info->Model[0] == '\0')
        QN_SafeStrCopy(Info->Model, sizeof(Info->Model), QN_AUTH_DEFAULT_MODEL);
    if (strcmp(Info->IsNeedSipMonitor, "TRUE") == 0) {
        rc = _QN_DetermineIfGetSipAccount();
        if (rc != 0) {
            QN_FileLog("<Error>[TERM] Monitor Auth.conf error\n");
            return rc;
        }
    }
    rc = QN_LoadBaseConf(Server, Info);
    if (rc != 0)
        QN_FileLog("<Error>[TERM] Load Base Conf error\n");
    return rc;
}

// Takes cpeId and candidateCommServers as required and orchId as optional; without orchId the
// value already in Result stays. Fields are stored as they are read, so after an error Result may
// be partly filled and should not be used.
int _QN_AuthResponseConvert(const char *Response, QN_AUTH_RESULT *Result)
{
    if (Response == nullptr || Result == nullptr)
        return -1;
    json_object *root = json_tokener_parse(Response);
    if (root == nullptr || !json_object_is_type(root, json_type_object)) {
        QN_FileLog("<Error>%s is not json format\n", Response);
        // json_object_put accepts null, so text that did not parse and valid JSON that is not an
        // object share this path.
        json_object_put(root);
        return -1;
    }
    int rc = 0;
    json_object *obj = nullptr;
    do {
        if (!json_object_object_get_ex(root, "cpeId", &obj)) {
            QN_FileLog("<Error>Not found cpeid key form json\n");
            rc = -1;
            break;
        }
        ReadIntMember(obj, &Result->DeviceId);
        if (json_object_object_get_ex(root, "orchId", &obj))
            ReadIntMember(obj, &Result->OrchId);
        if (!json_object_object_get_ex(root, "candidateCommServers", &obj)) {
            QN_FileLog("<Error>Not found commuServerAddr key form json\n");
            rc = -1;
            break;
        }
        // Reset before the type check: a value that is not an array leaves the count at 0 but is
        // still reported as success here. _QN_SaveBaseConf then refuses the empty result, and
        // QN_Auth ends with 4.
        Result->CommuServerCnt = 0;
        if (!json_object_is_type(obj, json_type_array))
            break;
        size_t n = json_object_array_length(obj);
        if (n > QN_AUTH_CSVR_MAX) {
            QN_FileLog("<Warn>Auth answer names %zu comm servers, keeping the first %d\n", n, QN_AUTH_CSVR_MAX);
            n = QN_AUTH_CSVR_MAX;
        }
        for (size_t i = 0; i < n; i++) {
            json_object *item = json_object_array_get_idx(obj, i);
            const char *addr = json_object_is_type(item, json_type_string) ? json_object_get_string(item) : nullptr;
            // A single entry that is not a string, is too long or fails the character check
            // rejects the whole answer; it is not skipped.
            if (addr == nullptr || strlen(addr) >= QN_AUTH_CSVR_ADDR_LEN || !ValidServerAddr(addr)) {
                QN_FileLog("<Error>CommuServerAddr format is error. %s\n", json_object_to_json_string(obj));
                rc = -1;
                break;
            }
            QN_SafeStrCopy(Result->CommuServerAddr[i], QN_AUTH_CSVR_ADDR_LEN, addr);
            // Raised only after the copy, so the count covers just the entries that have been
            // filled, even when a later one fails.
            Result->CommuServerCnt = static_cast<uint32_t>(i + 1);
        }
    } while (false);
    // The members fetched above are borrowed from root and end with this call, which is why the
    // addresses were copied into Result.
    json_object_put(root);
    return rc;
}

int _QN_AuthCore(const QN_AUTH_SERVER *Server, const QN_AUTH_INFO *Info, QN_AUTH_RESULT *Result)
{
    if (Server->AuthUrl[0] != '\0')
        QN_FileLog("<Info>Auth Server url: %s\n", Server->AuthUrl);
    if (Server->BakAuthUrl[0] != '\0')
        QN_FileLog("<Info>Auth Server bak url: %s\n", Server->BakAuthUrl);
    QN_FileLog("<Info>Auth request: customer id :%d, SN : %s\n", Info->CustomerId, Info->Sn);
    int rc = _QN_AuthMothedHttpsRest(Server, Info, Result);
    if (rc == 0)
        QN_FileLog("<Info>CpeId : %d, OrchId : %d,  CommuServerAddr: %s\n", Result->DeviceId, Result->OrchId,
                   Result->CommuServerCnt > 0 ? Result->CommuServerAddr[0] : "");
    return rc;
}

// Writes the first address as commaddr and each further one as a bakcommaddr line, so servers a
// and b give "commaddr=a" and "bakcommaddr=b". The order of the server's list thus decides which
// one is the main address.
int _QN_SaveBaseConf(const QN_AUTH_RESULT *Result, int32_t CustomerId)
{
    if (Result == nullptr || Result->CommuServerCnt == 0) {
        QN_FileLog("<Error>Can't get Commserver addr\n");
        return -EINVAL;
    }
    // The ids are written as unsigned numbers: a DeviceId of -1 appears as 4294967295.
    std::string conf = "orchid=" + std::to_string(static_cast<uint32_t>(Result->OrchId)) +
                       "\ncpeid=" + std::to_string(static_cast<uint32_t>(Result->DeviceId)) +
                       "\ncustomerid=" + std::to_string(static_cast<uint32_t>(CustomerId)) +
                       "\ncommaddr=" + Result->CommuServerAddr[0] + "\n";
    // Stops adding once the limit is reached; the check that follows then refuses the whole text,
    // so a shortened list is not written.
    for (uint32_t i = 1; i < Result->CommuServerCnt && i < QN_AUTH_CSVR_MAX && conf.size() < kSaveConfLen; i++)
        conf += std::string("bakcommaddr=") + Result->CommuServerAddr[i] + "\n";
    if (conf.size() >= kSaveConfLen) {
        QN_FileLog("<Error>config buff is over flow\n");
        return -EOVERFLOW;
    }
    int rc = QN_WriteWithFilePath(_QN_GetLinuxBaseConf(), conf.data(), conf.size());
    if (rc != 0)
        QN_FileLog("<Error>[TERM]Failed to write config to file\n");
    return rc;
}

// Returns 0 on success, 2 for a null Result or unusable settings, 3 when the request failed and 4
// when the answer could not be saved. With 4, Result already holds the converted answer. The call
// can block for long, through the wait for a SIP account and the pauses between retries.
int QN_Auth(QN_AUTH_RESULT *Result)
{
    if (Result == nullptr)
        return 2;
    QN_AUTH_SERVER server;
    QN_AUTH_INFO info;
    int ret = 0;
    if (_QN_GetAuthInfo(&server, &info) != 0) {
        QN_FileLog("<Error>QN_GetAuthInfo failed.\n");
        ret = 2;
    } else {
        int rc = _QN_AuthCore(&server, &info, Result);
        if (rc != 0) {
            QN_FileLog("<Warn>_QN_AuthCore failed(%d): %s\n", -rc, strerror(-rc));
            ret = 3;
        } else if (_QN_SaveBaseConf(Result, info.CustomerId) != 0) {
            QN_FileLog("<Error>_QN_SaveBaseConf failed.\n");
            ret = 4;
        }
    }
    // Reached from every outcome once info exists, because the structure holds the token and the
    // secret key.
    OPENSSL_cleanse(&info, sizeof(info));
    return ret;
}
