/*
 * Keeps a time-limited probe mode for the datapath and switches it off when its time is up. Sets
 * and resets come in through QN_DpProbeConfig, either directly or from the IMC handler, and change
 * the state under one spinlock; command text is only parsed into the same structure. Packet code
 * reads the two flags without the lock, while a looping timer compares the end time with the clock
 * and also drives the policy probe's timer. QN_DpProbeInit has to succeed before the mode can
 * expire or buffers can be taken from the probe's memory module.
 */
#include "qnconn/pipeline/qn_dp_probe.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <string>

#include "qnconn/rule/qn_policy_probe.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_time.h"
#include "tessel/linux-uspace/qn_timer.h"

namespace {

// The two flags are read per packet without the lock, so they are atomics; the end time only
// changes and is read under the lock.
std::atomic<uint32_t> s_DpProbeOn{0};
std::atomic<uint32_t> s_DpProbeAllowRelated{0};
// Meaningful only while the mode is on; SwitchOff sets it back to 0.
uint64_t s_DpProbeTimeOut = 0;
QN_SPINLOCK_T s_DpProbeLock;
bool s_DpProbeLockReady = false;
QN_TIMER_S s_DpProbeTimer;
// True from a successful QN_DpProbeInit until QN_DpProbeExit. It guards the re-arm in the timer
// function and makes a second exit do nothing.
bool s_DpProbeTimerReady = false;
std::atomic<uint32_t> s_DpProbeTimerInterval{QN_DP_PROBE_TIMER_INTERVAL_DEFAULT};
// Set when the interval has changed but the timer has not been armed with it yet.
std::atomic<uint32_t> s_DpProbeTimerModFlag{0};
int s_DpProbeMemModId = -1;
// A replacement for the system clock; null means QN_GetCurrentTime.
std::atomic<uint64_t (*)(void)> s_Now{nullptr};

uint64_t Now(void)
{
    uint64_t (*f)(void) = s_Now.load(std::memory_order_relaxed);
    return f != nullptr ? f() : QN_GetCurrentTime();
}

// The lock exists before the module starts, so that the IMC handler and the printer can run in
// any order against start and exit.
QN_SPINLOCK_T *Lock(void)
{
    // C++ initialises a local static once, even when several threads make the first call together,
    // so the spinlock is not initialised again while someone holds it.
    static bool once = [] {
        QN_SpinlockInit(&s_DpProbeLock);
        s_DpProbeLockReady = true;
        return true;
    }();
    (void)once;
    return &s_DpProbeLock;
}

// The caller must hold the lock, which guards the end time.
void SwitchOff(void)
{
    s_DpProbeOn.store(0, std::memory_order_release);
    s_DpProbeTimeOut = 0;
    s_DpProbeAllowRelated.store(0, std::memory_order_release);
}

// The first set fixes the end time and the related flag; a later one can extend the mode but not
// shorten it. In seconds: a set of 60 at 1000 ends at 1060, another of 20 at 1010 would end at
// 1030 and changes nothing, and one of 100 at 1010 moves the end to 1110.
void _QN_DpProbeSet(const QN_CONF_PROBE *Conf)
{
    const uint64_t end = QN_GetTimeAfterSecs(Now(), Conf->TimeOut);
    const uint32_t allow = (Conf->Flags & QN_CONF_PROBE_BIT0_ALLOW_RELATED) != 0 ? 1 : 0;
    QN_SpinLock_BH(Lock());
    if (s_DpProbeOn.load(std::memory_order_relaxed) == 0) {
        s_DpProbeTimeOut = end;
        s_DpProbeAllowRelated.store(allow, std::memory_order_release);
        s_DpProbeOn.store(1, std::memory_order_release);
    } else {
        if (QN_TimeAfter(end, s_DpProbeTimeOut))
            s_DpProbeTimeOut = end;
        // Related flows stay allowed only while every set since the mode began allowed them.
        if (s_DpProbeAllowRelated.load(std::memory_order_relaxed) != 0)
            s_DpProbeAllowRelated.store(allow, std::memory_order_release);
    }
    QN_SpinUnlock_BH(Lock());
}

void _QN_DpProbeReset(void)
{
    QN_SpinLock_BH(Lock());
    SwitchOff();
    QN_SpinUnlock_BH(Lock());
}

void TimerFunc(QN_TIMER_S *)
{
    _QN_DpProbeTimerFunc();
}

} // namespace

void _QN_DpProbeClockSet(uint64_t (*NowFn)(void))
{
    s_Now.store(NowFn, std::memory_order_relaxed);
}

// This and the related flag are two separate relaxed loads, so a reader may see a change of one
// before the other.
uint32_t QN_GetDpProbeOn(void)
{
    return s_DpProbeOn.load(std::memory_order_relaxed);
}

uint32_t QN_GetDpProbeAllowRelated(void)
{
    return s_DpProbeAllowRelated.load(std::memory_order_relaxed);
}

// The running timer is not touched here. The new interval is stored first and then flagged, and
// the timer picks it up at its next run, so the old period still runs out. A value of 0 or the
// current one is ignored.
void QN_SetDpProbeTimerInterval(uint32_t Secs)
{
    if (Secs == 0 || Secs == s_DpProbeTimerInterval.load())
        return;
    s_DpProbeTimerInterval.store(Secs);
    s_DpProbeTimerModFlag.store(1);
}

uint32_t QN_GetDpProbeTimerInterval(void)
{
    return s_DpProbeTimerInterval.load(std::memory_order_relaxed);
}

// Expiry is noticed only when the timer runs: with a timeout of 60 seconds and runs at 50 and 75,
// the mode goes off at 75. The message is written after the lock is released, and the policy
// probe's timer function runs each time, whether the mode is on or not.
void _QN_DpProbeTimerFunc(void)
{
    bool expired = false;
    QN_SpinLock_BH(Lock());
    if (s_DpProbeOn.load(std::memory_order_relaxed) != 0 && QN_TimeAfter(Now(), s_DpProbeTimeOut)) {
        SwitchOff();
        expired = true;
    }
    QN_SpinUnlock_BH(Lock());
    if (expired)
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "The datapath probe has a timeout.\n");
    QN_PolicyProbeTimerFunc();
    if (s_DpProbeTimerModFlag.load() != 0 && s_DpProbeTimerReady) {
        // Kept set when the re-arm fails, so the next run tries again.
        if (QN_TimerMod(&s_DpProbeTimer, s_DpProbeTimerInterval.load(), 0) == 0)
            s_DpProbeTimerModFlag.store(0);
    }
}

// Conf is needed for a set only; a reset ignores it, and the IMC handler passes null there.
int QN_DpProbeConfig(const QN_CONF_PROBE *Conf, uint8_t OpType)
{
    switch (OpType) {
    case QN_CONF_PROBE_OP_TYPE_SET:
        if (Conf == nullptr) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "The ProbeConf is NULL for set.\n");
            return -EINVAL;
        }
        _QN_DpProbeSet(Conf);
        return 0;
    case QN_CONF_PROBE_OP_TYPE_RESET:
        _QN_DpProbeReset();
        return 0;
    default:
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "Invalid probe operation for probe config: %u.\n",
                  unsigned(OpType));
        return -EINVAL;
    }
}

int _QN_DpProbeImcConfFunc(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR *hdr = QN_ImcRequestHdr(Msg);
    const uint32_t op = hdr->OpType;
    // The subtraction is guarded because both sizes are unsigned. The payload counts as the
    // smaller of what the header claims and what arrived: a claim of 64 with 12 bytes received is
    // 12.
    size_t have = Msg->Pos > QN_IMC_HDR_LEN ? Msg->Pos - QN_IMC_HDR_LEN : 0;
    size_t len = hdr->PayloadBytes < have ? static_cast<size_t>(hdr->PayloadBytes) : have;
    int rc = 0;
    if (op == QN_CONF_PROBE_OP_TYPE_SET) {
        if (len < sizeof(QN_CONF_PROBE)) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                      "The length of payload is less than QN_CONF_PROBE for set: %u, %u.\n", unsigned(len),
                      unsigned(sizeof(QN_CONF_PROBE)));
            rc = -EINVAL;
        } else {
            // Copied into a local because the payload's place in the buffer need not be aligned
            // for the structure. Bytes beyond the structure are ignored.
            QN_CONF_PROBE conf;
            memcpy(&conf, Msg->FlexBuf + QN_IMC_HDR_LEN, sizeof(conf));
            rc = QN_DpProbeConfig(&conf, QN_CONF_PROBE_OP_TYPE_SET);
        }
    } else if (op == QN_CONF_PROBE_OP_TYPE_RESET) {
        rc = QN_DpProbeConfig(nullptr, QN_CONF_PROBE_OP_TYPE_RESET);
    } else {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "Invalid probe operation from Imc: %u.\n", op);
        rc = -EINVAL;
    }
    // Each branch gets here, so a refused request is answered too, with its error code.
    QN_ImcReplyInitHdr(Msg, rc);
    return rc;
}

// Registers the memory module, prepares the timer and arms it, undoing the earlier steps when a
// later one fails. The ready flag is set last, so after a failure QN_DpProbeExit has nothing to
// release.
int QN_DpProbeInit(void)
{
    s_DpProbeMemModId = QN_MemModRegister("memmod_probe", sizeof("memmod_probe") - 1);
    if (s_DpProbeMemModId < 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Probe memory module register error!\n");
        return s_DpProbeMemModId;
    }
    if (QN_TimerInit(&s_DpProbeTimer, TimerFunc, QN_TIMER_TYPE_LOOP, 0) != 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Probe Timer init error!\n");
        QN_MemModUnRegister(s_DpProbeMemModId);
        s_DpProbeMemModId = -1;
        return -ENOMEM;
    }
    Lock();
    int ret = QN_TimerMod(&s_DpProbeTimer, s_DpProbeTimerInterval.load(), 0);
    if (ret != 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Probe timer add error!\n");
        QN_TimerDelSync(&s_DpProbeTimer);
        QN_MemModUnRegister(s_DpProbeMemModId);
        s_DpProbeMemModId = -1;
        // A positive failure code becomes -EINVAL, so callers see a negative value for it.
        return ret < 0 ? ret : -EINVAL;
    }
    s_DpProbeTimerReady = true;
    return 0;
}

void QN_DpProbeExit(void)
{
    if (!s_DpProbeTimerReady)
        return;
    // The timer goes first, before the memory module is given back.
    QN_TimerDelSync(&s_DpProbeTimer);
    s_DpProbeTimerReady = false;
    QN_MemModUnRegister(s_DpProbeMemModId);
    s_DpProbeMemModId = -1;
}

int QN_DpProbeImcConfInit(void)
{
    return QN_ImcConfRegister(QN_IMC_MOD_PROBE, _QN_DpProbeImcConfFunc);
}

void QN_DpProbeImcConfExit(void)
{
    QN_ImcConfUnregister(QN_IMC_MOD_PROBE);
}

namespace {

// Commas and white space both separate, and a run of them counts as one. "set, 60 1" gives "set",
// "60", "1" and then empty words, with Pos resting on the terminator.
std::string NextWord(const char *Text, size_t *Pos)
{
    const char *sep = ", \t\r\n";
    size_t i = *Pos;
    // The terminator has to be tested first, because strchr also finds '\0' in the separator
    // string.
    while (Text[i] != '\0' && strchr(sep, Text[i]) != nullptr)
        i++;
    size_t start = i;
    while (Text[i] != '\0' && strchr(sep, Text[i]) == nullptr)
        i++;
    *Pos = i;
    return std::string(Text + start, i - start);
}

bool Number(const std::string &Word, uint32_t *Out)
{
    // The first character must be a digit because strtoull would also accept leading spaces and
    // signs, turning "-1" into a huge value. "60s" and 4294967296 are refused further down, and
    // Out is written only on success.
    if (Word.empty() || Word[0] < '0' || Word[0] > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(Word.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || v > 0xFFFFFFFFULL)
        return false;
    *Out = static_cast<uint32_t>(v);
    return true;
}

} // namespace

// Words are compared without regard to case, and text after the expected words is ignored. "set 60
// 1" gives a timeout of 60 with related flows allowed; "set 60" and "set 60 2" give the same
// timeout without them. OpType is already written when a bad timeout returns -EINVAL, so the
// result has to be checked first.
int QN_DpProbeCmdParse(const char *Text, QN_CONF_PROBE *Conf, uint8_t *OpType)
{
    if (Text == nullptr || Conf == nullptr || OpType == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "Probe operation parse failed (wrong probe string).\n");
        return -EINVAL;
    }
    memset(Conf, 0, sizeof(*Conf));
    size_t pos = 0;
    std::string op = NextWord(Text, &pos);
    if (op.empty()) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "Probe operation parse failed (wrong probe string).\n");
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                  "Probe command parse failed (wrong probe operations): err=%d.\n", -EINVAL);
        return -EINVAL;
    }
    if (strcasecmp(op.c_str(), "reset") == 0) {
        *OpType = QN_CONF_PROBE_OP_TYPE_RESET;
        return 0;
    }
    if (strcasecmp(op.c_str(), "set") != 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                  "Probe operation parse failed (wrong operation type string): %s.\n", op.c_str());
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                  "Probe command parse failed (wrong probe operations): err=%d.\n", -EINVAL);
        return -EINVAL;
    }
    *OpType = QN_CONF_PROBE_OP_TYPE_SET;
    std::string timeout = NextWord(Text, &pos);
    uint32_t secs = 0;
    if (!Number(timeout, &secs)) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "Probe timeout parse failed (wrong timeout string): %s.\n",
                  timeout.c_str());
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                  "Probe command parse failed (wrong probe conf for set): err=%d.\n", -EINVAL);
        return -EINVAL;
    }
    Conf->TimeOut = secs;
    uint32_t allow = 0;
    std::string allowWord = NextWord(Text, &pos);
    // Only 0 and 1 count; anything else leaves related flows off.
    Conf->Flags = Number(allowWord, &allow) && allow == 1 ? QN_CONF_PROBE_BIT0_ALLOW_RELATED : 0;
    return 0;
}

// The state is copied under the lock and formatted after it is released. "exceeded" shows up
// between the end time and the timer run that switches the mode off.
uint32_t QN_DpProbePrintf(char *Buf, uint32_t Size)
{
    if (Buf == nullptr || Size == 0)
        return 0;
    const uint64_t now = Now();
    int n;
    QN_SpinLock_BH(Lock());
    const uint32_t on = s_DpProbeOn.load(std::memory_order_relaxed);
    const uint64_t end = s_DpProbeTimeOut;
    const uint32_t allow = s_DpProbeAllowRelated.load(std::memory_order_relaxed);
    QN_SpinUnlock_BH(Lock());
    if (on == 0)
        n = snprintf(Buf, Size, "Probe status: Off\nProbe timeout: n/a\nProbe allowRelated: n/a\n");
    else if (QN_TimeAfter(now, end))
        n = snprintf(Buf, Size, "Probe status: On\nProbe timeout: exceeded(%u)\nProbe allowRelated: %u\n",
                     QN_TimeDiffSecs(now, end), allow);
    else
        n = snprintf(Buf, Size, "Probe status: On\nProbe timeout: %u\nProbe allowRelated: %u\n",
                     QN_TimeDiffSecs(end, now), allow);
    // A text that did not fit returns Size: with a Size of 16 the buffer holds 15 characters and
    // the terminator, and the result is 16.
    return n < 0 ? 0 : (static_cast<uint32_t>(n) < Size ? static_cast<uint32_t>(n) : Size);
}

// The memory is charged to the module id from QN_DpProbeInit, so a buffer has to be taken and
// given back between init and exit.
char *QN_DpProbeBufVmemAlloc(uint32_t Size)
{
    return static_cast<char *>(QN_VmemZeroAlloc(s_DpProbeMemModId, Size));
}

void QN_DpProbeBufVmemFree(char *Buf)
{
    QN_VmemFree(s_DpProbeMemModId, Buf);
}
