// An IMC configuration server inside the test process on a free loopback port, whose modules
// record each request and answer a chosen code (adds and deletes with a zero 17-byte
// acknowledgement), and the agent's IMC client connected to it. IMC serves root only.
#ifndef QN_TEST_IMC_RECORDER_H
#define QN_TEST_IMC_RECORDER_H

#include <errno.h>
#include <string.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace qnagenttest {

struct ImcRequest {
    uint8_t Mod;
    uint16_t Op;
    std::string Payload;
};

class ImcRecorder {
public:
    // Registers the recording handler for each module, starts the server and the client.
    bool Start(const std::vector<uint8_t> &Modules)
    {
        Modules_ = Modules;
        Clear();
        QN_ImcSetServerPort(FreeLoopbackPort(), 0);
        for (uint8_t m : Modules_) {
            if (QN_ImcConfRegister(m, Handler) != 0)
                return false;
        }
        started_ = QN_ImcConfServerInit() == 0;
        if (!started_ || QN_ImcConfClientInit() != 0)
            return false;
        // The server takes the client's connection on a thread of its own, whenever that thread
        // runs: an answer (the control module refuses an unknown operation) shows it has taken
        // and admitted the connection and serves it, so no descriptor or thread of this link
        // comes up later, in the middle of a test that looks at the process.
        return QN_ImcConfSetQuiet(QN_IMC_MOD_CTRL, QN_IMC_CONF_CTRL_OPTYPE_MAX, nullptr, 0) == -EINVAL;
    }
    void Stop()
    {
        if (!started_)
            return;
        QN_ImcConfClientRelease();
        QN_ImcConfServerRelease();
        for (uint8_t m : Modules_)
            QN_ImcConfUnregister(m);
        QN_ImcSetServerPort(55435, 55436);
        started_ = false;
    }
    ~ImcRecorder() { Stop(); }
    static void Answer(int32_t Code)
    {
        std::lock_guard<std::mutex> g(Lock());
        AnswerCode() = Code;
    }
    // The next requests are answered with these codes in order, then with Answer's code.
    static void AnswerSequence(const std::vector<int32_t> &Codes)
    {
        std::lock_guard<std::mutex> g(Lock());
        Queue() = Codes;
    }
    static void Clear()
    {
        std::lock_guard<std::mutex> g(Lock());
        Log().clear();
        Queue().clear();
        HeldMod() = -1;
        HoldCond().notify_all();
        for (int m = 0; m < 256; m++)
            Payloads()[m].clear();
        OpPayloads().clear();
        AnswerCode() = 0;
    }
    // The module's later requests are answered with these bytes instead of the acknowledgement
    // (empty: the acknowledgement again).
    static void ReplyPayload(uint8_t Mod, const std::string &Bytes)
    {
        std::lock_guard<std::mutex> g(Lock());
        Payloads()[Mod] = Bytes;
    }
    // Requests of this operation of the module are answered with these bytes, before what
    // ReplyPayload set for the module (empty: the module's answer again).
    static void ReplyPayloadFor(uint8_t Mod, uint16_t Op, const std::string &Bytes)
    {
        std::lock_guard<std::mutex> g(Lock());
        OpPayloads()[(static_cast<uint32_t>(Mod) << 16) | Op] = Bytes;
    }
    // The module's next requests wait for their answer until Release; Waiting tells that one does.
    static void Hold(uint8_t Mod)
    {
        std::lock_guard<std::mutex> g(Lock());
        HeldMod() = Mod;
    }
    static void Release()
    {
        std::lock_guard<std::mutex> g(Lock());
        HeldMod() = -1;
        HoldCond().notify_all();
    }
    static bool Waiting()
    {
        std::lock_guard<std::mutex> g(Lock());
        return WaitingCount() != 0;
    }
    static std::vector<ImcRequest> Requests()
    {
        std::lock_guard<std::mutex> g(Lock());
        return Log();
    }

private:
    static std::mutex &Lock()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<ImcRequest> &Log()
    {
        static std::vector<ImcRequest> v;
        return v;
    }
    static std::vector<int32_t> &Queue()
    {
        static std::vector<int32_t> q;
        return q;
    }
    static std::string *Payloads()
    {
        static std::string p[256];
        return p;
    }
    static std::map<uint32_t, std::string> &OpPayloads()
    {
        static std::map<uint32_t, std::string> p;
        return p;
    }
    static int32_t &AnswerCode()
    {
        static int32_t c = 0;
        return c;
    }
    static int &HeldMod()
    {
        static int m = -1;
        return m;
    }
    static int &WaitingCount()
    {
        static int n = 0;
        return n;
    }
    static std::condition_variable &HoldCond()
    {
        static std::condition_variable c;
        return c;
    }
    static QN_ERR_T Handler(QN_FLEXIBLE_MSG *Msg)
    {
        const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
        int32_t code;
        std::string payload;
        {
            std::unique_lock<std::mutex> g(Lock());
            Log().push_back({hdr.Mod, hdr.OpType, std::string(Msg->FlexBuf + QN_IMC_HDR_LEN, hdr.PayloadBytes)});
            WaitingCount()++;
            HoldCond().wait(g, [&] { return HeldMod() != hdr.Mod; });
            WaitingCount()--;
            code = AnswerCode();
            if (!Queue().empty()) {
                code = Queue().front();
                Queue().erase(Queue().begin());
            }
            payload = Payloads()[hdr.Mod];
            auto op = OpPayloads().find((static_cast<uint32_t>(hdr.Mod) << 16) | hdr.OpType);
            if (op != OpPayloads().end() && !op->second.empty())
                payload = op->second;
        }
        QN_ImcReplyInitHdr(Msg, code);
        if (!payload.empty())
            return QN_ImcSafeSetReplyPayload(Msg, payload.data(), payload.size()) == 0 ? code : -ENOMEM;
        QN_CONF_ACK ack;
        memset(&ack, 0, sizeof(ack));
        return QN_ImcSafeSetReplyPayload(Msg, &ack, sizeof(ack)) == 0 ? code : -ENOMEM;
    }
    std::vector<uint8_t> Modules_;
    bool started_ = false;
};

} // namespace qnagenttest

#endif
