// The datapath's side of the command client's tests, in this process: the dispatch server on
// fresh ports (and, on request, the IMC server), the agent's dispatch client toward it, fixture
// handlers that record each request as "<type> <text>" and answer a code or a text, and the
// agent log captured as text.
#ifndef RTC_DISPATCH_PEER_H
#define RTC_DISPATCH_PEER_H

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "librtc/agent_log.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/dispatch_client.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_flex_log.h"
#include "tests/common/qn_test_common.h"

namespace rtctest {

inline std::mutex &LogLock()
{
    static std::mutex m;
    return m;
}

inline std::string &LogBuf()
{
    static std::string s;
    return s;
}

inline void CaptureValist(const char *, uint8_t, const char *Format, va_list Args)
{
    char line[8192];
    vsnprintf(line, sizeof(line), Format, Args);
    std::lock_guard<std::mutex> g(LogLock());
    LogBuf() += line;
}

inline void Capture(const char *Tag, uint8_t Level, const char *Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    CaptureValist(Tag, Level, Format, ap);
    va_end(ap);
}

// The agent log so far; Clear empties it.
inline std::string LogText(bool Clear = false)
{
    std::lock_guard<std::mutex> g(LogLock());
    std::string out = LogBuf();
    if (Clear)
        LogBuf().clear();
    return out;
}

struct FakeState {
    std::mutex Lock;
    std::vector<std::string> Requests;
    bool Text = false;
    std::string Reply;
    int32_t Code = 0;
    // Requests whose text holds the first string answer the code beside it instead.
    std::vector<std::pair<std::string, int32_t>> CodeFor;
};

inline FakeState &Fake()
{
    static FakeState s;
    return s;
}

inline QN_DISPATCH_DESC *FakeFunc(QN_DISPATCH_DESC *Desc)
{
    FakeState &f = Fake();
    QN_DISPATCH_HDR *hdr = QN_DispatchHeader(Desc);
    std::lock_guard<std::mutex> g(f.Lock);
    f.Requests.push_back(std::to_string(hdr->Type) + " " +
                         std::string(QN_DispatchPayload(Desc), hdr->Length - QN_DISPATCH_HDR_LEN));
    if (f.Text) {
        QN_DispatchResetPayload(Desc);
        QN_DispatchPut(Desc, f.Reply.data(), static_cast<uint32_t>(f.Reply.size()));
    } else {
        const std::string &text = f.Requests.back();
        int32_t code = f.Code;
        for (const auto &c : f.CodeFor)
            if (text.find(c.first) != std::string::npos)
                code = c.second;
        QN_DispatchSetRetCode(Desc, code);
    }
    return Desc;
}

class DispatchPeer {
public:
    ~DispatchPeer() { Stop(); }

    // Server, client and the captured agent log: false when a start fails.
    bool Start()
    {
        if (QN_LibrtcMemModuleEnsure() != 0)
            return false;
        QN_AgentLogDtor();
        if (QN_AgentCustomLogCtor(Capture, CaptureValist, nullptr) != 0)
            return false;
        QN_AgentLogSetLevel(QN_LOG_LEVEL_DEBUG);
        QN_FlexLogInit();
        LogText(true);
        std::vector<uint16_t> ports = qntest::FreePorts(4);
        QN_DispatchSetServerPort(ports[0], ports[1]);
        QN_ImcSetServerPort(ports[2], ports[3]);
        QN_DispatchServerSetOwner(getuid());
        started_ = true;
        return QN_DispatchServerInit(0, 0) == 0 && QN_DispatchClientInitNoNotify() == 0;
    }
    // The IMC server and client (root only may use them).
    bool StartImc()
    {
        imc_ = true;
        return QN_ImcConfServerInit() == 0 && QN_ImcConfClientInit() == 0;
    }
    // Fixture answers for Module: a code (SetReplyCode) or a text (SetReplyText).
    bool Fake(uint8_t Module)
    {
        {
            FakeState &f = rtctest::Fake();
            std::lock_guard<std::mutex> g(f.Lock);
            f.Requests.clear();
            f.Text = false;
            f.Code = 0;
            f.CodeFor.clear();
        }
        modules_.push_back(Module);
        return QN_DispatchAddModuleFunc(Module, FakeFunc) == 0;
    }
    void SetReplyCode(int32_t Code)
    {
        FakeState &f = rtctest::Fake();
        std::lock_guard<std::mutex> g(f.Lock);
        f.Text = false;
        f.Code = Code;
    }
    // Requests whose text holds Needle answer Code (the later of two matches wins); none after
    // ClearReplyCodes.
    void SetReplyCodeFor(const std::string &Needle, int32_t Code)
    {
        FakeState &f = rtctest::Fake();
        std::lock_guard<std::mutex> g(f.Lock);
        f.CodeFor.emplace_back(Needle, Code);
    }
    void ClearReplyCodes()
    {
        FakeState &f = rtctest::Fake();
        std::lock_guard<std::mutex> g(f.Lock);
        f.CodeFor.clear();
    }
    void SetReplyText(const std::string &Text)
    {
        FakeState &f = rtctest::Fake();
        std::lock_guard<std::mutex> g(f.Lock);
        f.Text = true;
        f.Reply = Text;
    }
    std::vector<std::string> Requests()
    {
        FakeState &f = rtctest::Fake();
        std::lock_guard<std::mutex> g(f.Lock);
        return f.Requests;
    }
    // The datapath goes away; the client stays.
    void StopServer() { QN_DispatchServerExit(); }
    void Stop()
    {
        if (!started_)
            return;
        started_ = false;
        if (imc_) {
            QN_ImcConfClientRelease();
            QN_ImcConfServerRelease();
            imc_ = false;
        }
        QN_DispatchClientExit();
        QN_DispatchServerExit();
        for (uint8_t m : modules_)
            QN_DispatchDelModuleFunc(m, FakeFunc);
        modules_.clear();
        QN_DispatchServerSetOwner(QN_DISPATCH_NO_OWNER);
        QN_DispatchSetServerPort(54321, 54322);
        QN_AgentLogDtor();
    }

private:
    bool started_ = false;
    bool imc_ = false;
    std::vector<uint8_t> modules_;
};

} // namespace rtctest

#endif
