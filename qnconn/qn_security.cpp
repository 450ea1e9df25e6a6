#include "qnconn/qn_security.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>

#include "qnconn/dp_modules.h"
#include "qnconn/netio/netio.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_trusted_file.h"

// Kept beside the timer: the periods since the last valid keepalive.
std::atomic<int32_t> g_AgentAlivedErr{0};

namespace {

QN_TIMER_S s_SecurityTimer;
bool s_SecurityStarted = false;
std::mutex s_KeyLock; // the table and the index: keepalives and a restart may meet
uint32_t s_TokenTable[QN_SECURITY_TOKEN_NUM];
uint32_t s_KeyIndex = 0;
std::string s_TokenFile = QN_SECURITY_TOKEN_FILE;

uint8_t Rotl8(uint8_t V, unsigned N)
{
    N &= 7;
    return N == 0 ? V : static_cast<uint8_t>((V << N) | (V >> (8 - N)));
}

// The 16 numbers of the token file (decimal or 0x hexadecimal, separated by white space).
int LoadTokens(uint32_t Out[QN_SECURITY_TOKEN_NUM])
{
    std::string text;
    const char *why = "";
    int ret = QN_TrustedFileRead(s_TokenFile.c_str(), 4096, QN_FILE_TRUST_SECRET, &text, &why);
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "security token file %s %s: agent watchdog not started\n",
               s_TokenFile.c_str(), why);
        return ret;
    }
    std::istringstream in(text);
    std::string word;
    int n = 0;
    while (in >> word) {
        char *end = nullptr;
        errno = 0;
        unsigned long long v = strtoull(word.c_str(), &end, 0);
        if (n == QN_SECURITY_TOKEN_NUM || errno != 0 || *end != '\0' || word[0] == '-' || v > 0xffffffffULL) {
            n = -1;
            break;
        }
        Out[n++] = static_cast<uint32_t>(v);
    }
    if (n != QN_SECURITY_TOKEN_NUM) {
        // The file's content is a secret: only its shape is named.
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR,
               "security token file %s does not hold 16 numbers: agent watchdog not started\n", s_TokenFile.c_str());
        return -EINVAL;
    }
    return 0;
}

void TimerFunc(QN_TIMER_S *)
{
    _QN_SecurityTimerFunc();
}

} // namespace

void _QN_SecurityTokenFileSet(const char *Path)
{
    s_TokenFile = Path != nullptr ? Path : QN_SECURITY_TOKEN_FILE;
}

int32_t _QN_SecurityAgentAlivedErr(void)
{
    return g_AgentAlivedErr.load();
}

void QN_SecurityKeepAliveEncrypt32(const uint8_t *Value, uint32_t *Output, uint32_t Index, uint32_t ExtraMask)
{
    uint8_t b[4];
    for (unsigned i = 0; i < 4; i++)
        b[i] = Rotl8(Value[i], i * 3 + 1);
    // Neighbours exchange their low nibbles.
    uint8_t t = b[0];
    b[0] = static_cast<uint8_t>((b[0] & 0xf0) | (b[1] & 0x0f));
    b[1] = static_cast<uint8_t>((b[1] & 0xf0) | (t & 0x0f));
    t = b[2];
    b[2] = static_cast<uint8_t>((b[2] & 0xf0) | (b[3] & 0x0f));
    b[3] = static_cast<uint8_t>((b[3] & 0xf0) | (t & 0x0f));
    uint32_t mixed = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
    std::lock_guard<std::mutex> g(s_KeyLock);
    *Output = mixed ^ s_TokenTable[Index % QN_SECURITY_TOKEN_NUM] ^ ExtraMask;
}

void QN_SecurityKeepAliveCheck(const uint8_t *Payload)
{
    uint32_t index;
    {
        std::lock_guard<std::mutex> g(s_KeyLock);
        index = s_KeyIndex;
    }
    uint32_t expected = 0;
    QN_SecurityKeepAliveEncrypt32(Payload, &expected, index, 0);
    uint32_t token = uint32_t(Payload[4]) | (uint32_t(Payload[5]) << 8) | (uint32_t(Payload[6]) << 16) |
                     (uint32_t(Payload[7]) << 24);
    {
        std::lock_guard<std::mutex> g(s_KeyLock);
        s_KeyIndex = token & 0xf;
    }
    if (token == expected)
        g_AgentAlivedErr.store(0);
}

QN_DISPATCH_DESC *_QN_SecurityConfigFunc(QN_DISPATCH_DESC *Desc)
{
    if (Desc == nullptr)
        return Desc;
    const QN_DISPATCH_HDR *hdr = QN_DispatchHeader(Desc);
    if (hdr->Type != QN_DISPATCH_TYPE_SECURITY_KEEPALIVE) {
        QN_DispatchSetRetCode(Desc, -EINVAL);
        return Desc;
    }
    // A keepalive holds the datapath out of bypass: root's only, like every other change.
    if (QN_DispatchRequestUid() != 0) {
        QN_DispatchSetRetCode(Desc, -EACCES);
        return Desc;
    }
    const uint32_t len = hdr->Length - QN_DISPATCH_HDR_LEN;
    if (len < 8) {
        QN_DispatchSetRetCode(Desc, -EINVAL);
        return Desc;
    }
    uint8_t payload[8];
    memcpy(payload, QN_DispatchPayload(Desc), sizeof(payload));
    QN_SecurityKeepAliveCheck(payload);
    QN_DispatchSetRetCode(Desc, 0);
    return Desc;
}

void _QN_SecurityTimerFunc(void)
{
    const int32_t silent = g_AgentAlivedErr.fetch_add(1) + 1;
    if (silent > QN_SECURITY_LOST_PERIODS && QN_NetIoIsBypass() == 0) {
        QN_NetIoBypassSet(1);
        QN_LOG(QN_LOG_MOD_SECURITY, QN_LOG_LEVEL_ERROR, "agent lost, bypass!\n");
    }
}

int QN_SecurityConfigInit(void)
{
    return QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_SECURITY, _QN_SecurityConfigFunc);
}

void QN_SecurityConfigExit(void)
{
    QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_SECURITY, _QN_SecurityConfigFunc);
}

int QN_SecurityInit(void)
{
    uint32_t table[QN_SECURITY_TOKEN_NUM];
    if (LoadTokens(table) != 0)
        return 0; // no shared key: no watchdog, and the datapath runs on
    {
        std::lock_guard<std::mutex> g(s_KeyLock);
        memcpy(s_TokenTable, table, sizeof(table));
        s_KeyIndex = 0;
    }
    memset(table, 0, sizeof(table));
    g_AgentAlivedErr.store(0);
    int ret = QN_LogModuleRegister(QN_LOG_MOD_SECURITY, "SECURITY", QN_DefaultLogLevel(), 5, 30);
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "security module register failed(rc: %d)\n", ret);
        return ret;
    }
    ret = QN_SecurityConfigInit();
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "security config init failed(rc: %d)\n", ret);
        QN_LogModuleUnregister(QN_LOG_MOD_SECURITY);
        return ret;
    }
    if (QN_TimerInit(&s_SecurityTimer, TimerFunc, QN_TIMER_TYPE_LOOP, 0) != 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "security timer init error!\n");
        QN_SecurityConfigExit();
        QN_LogModuleUnregister(QN_LOG_MOD_SECURITY);
        return -ENOMEM;
    }
    ret = QN_TimerMod(&s_SecurityTimer, QN_SECURITY_TIMER_INTERVAL, 0);
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Security timer add error!\n");
        QN_TimerDelSync(&s_SecurityTimer);
        QN_SecurityConfigExit();
        QN_LogModuleUnregister(QN_LOG_MOD_SECURITY);
        return ret;
    }
    s_SecurityStarted = true;
    return 0;
}

void QN_SecurityExit(void)
{
    if (!s_SecurityStarted)
        return;
    s_SecurityStarted = false;
    QN_TimerDelSync(&s_SecurityTimer);
    QN_SecurityConfigExit();
    QN_LogModuleUnregister(QN_LOG_MOD_SECURITY);
    std::lock_guard<std::mutex> g(s_KeyLock);
    memset(s_TokenTable, 0, sizeof(s_TokenTable));
}
