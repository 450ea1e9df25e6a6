// The traffic emulations' pieces one by one: the probe-server wire byte by byte, the payload
// templates and the SIP reader, the pacing of a job, the link statistics, RTP framing, the data
// packets and the receive path with its updaters.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/probeclient/quiltnetAgentRtpPktHandler.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClient.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientList.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientTxRxPkt.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCommon.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeGB28181.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeH323.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeHB.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeRTSP.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeSipPktHandler.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeWebRtc.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/common/qn_test_common.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const uint8_t *P, size_t N)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < N; i++) {
        snprintf(b, sizeof(b), "%02X ", P[i]);
        s += b;
    }
    return s;
}

std::string Hex(const Bytes &B)
{
    return Hex(B.data(), B.size());
}

Bytes Zeros(size_t N)
{
    return Bytes(N, 0);
}

Bytes Cat(std::initializer_list<Bytes> Parts)
{
    Bytes out;
    for (const auto &p : Parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct SocketPair {
    int A = -1, B = -1;
    explicit SocketPair(int Type = SOCK_STREAM)
    {
        int fds[2];
        if (socketpair(AF_UNIX, Type, 0, fds) == 0) {
            A = fds[0];
            B = fds[1];
        }
    }
    ~SocketPair()
    {
        if (A >= 0)
            close(A);
        if (B >= 0)
            close(B);
    }
    Bytes Read(size_t Max = 4096) const
    {
        Bytes b(Max);
        ssize_t n = recv(B, b.data(), b.size(), MSG_DONTWAIT);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
};

// ---- The wire

TEST(ProbeServerWire, CreateJobAndCancelBytes)
{
    struct Case {
        const char *Name;
        QN_PROBE_DATA_MSG_HEADER Data;
        Bytes Want;
    };
    QN_PROBE_DATA_MSG_HEADER udp = {};
    udp.Protocol = QN_PROBE_PROTO_UDP;
    udp.PktLen = 200;
    udp.PktIntervalUSec = 20000;
    QN_PROBE_DATA_MSG_HEADER sip = {};
    sip.Protocol = QN_PROBE_PROTO_TCP_SIP;
    sip.PktNum = 10;
    ASSERT_EQ(QN_GetTcpSipPktInfo(&sip.SipInfo), 0);
    QN_PROBE_DATA_MSG_HEADER h323 = {};
    h323.Protocol = QN_PROBE_PROTO_H323_TCP;
    ASSERT_EQ(QN_GetH323PktInfo(&h323.H323Info), 0);
    const Case cases[] = {
        {"periodic UDP", udp,
         Cat({{0, 0, 0, 0x54, 0, 1, 0, 0, 0, 0, 0,    0xC8, 0, 0, 0, 0,
               0, 0, 0, 0,    0, 0, 0, 0, 0, 0, 0x4E, 0x20, 0, 0, 0, 0},
              Zeros(52)})},
        {"TCP SIP: little-endian count, ports in network order", sip,
         Cat({{0, 0, 0, 0x54, 0, 1, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
              {1, 2, 2, 0, 0xC3, 0x54},
              Zeros(14),
              {0xC3, 0x56, 0xC3, 0x5C},
              Zeros(12),
              {0xC3, 0x5A, 0xC3, 0x5E},
              Zeros(12)})},
        {"H.323: template length in the union", h323,
         Cat({{0, 0, 0, 0x54, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 31, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
              {0x00, 0xA0},
              Zeros(50)})},
    };
    for (const Case &c : cases) {
        SocketPair sp;
        QN_AGENT_PROBE_MSG_HEADER mh = {};
        QN_PROBE_DATA_MSG_HEADER dh = c.Data;
        ASSERT_EQ(_QN_ProbeSendRxTaskMsg(sp.A, &mh, &dh), 0) << c.Name;
        EXPECT_EQ(Hex(sp.Read()), Hex(c.Want)) << c.Name;
    }
    SocketPair sp;
    QN_AGENT_PROBE_MSG_HEADER mh = {};
    QN_PROBE_DATA_MSG_HEADER bad = {};
    bad.Protocol = QN_PROBE_PROTO_TCP;
    EXPECT_EQ(_QN_ProbeSendRxTaskMsg(sp.A, &mh, &bad), -EINVAL);
    EXPECT_TRUE(sp.Read().empty()) << "nothing sent";
    ASSERT_EQ(_QN_ProbeSendCancelRxTaskMsg(sp.A), 0);
    EXPECT_EQ(Hex(sp.Read()), Hex(Cat({{0, 0, 0, 0x54, 0, 2}, Zeros(78)})));
}

Bytes Ack(uint8_t Type, uint16_t Op, uint16_t Port)
{
    Bytes b = Zeros(84);
    b[0] = Type;
    b[3] = 84;
    b[4] = static_cast<uint8_t>(Op >> 8);
    b[5] = static_cast<uint8_t>(Op);
    b[6] = static_cast<uint8_t>(Port >> 8);
    b[7] = static_cast<uint8_t>(Port);
    return b;
}

TEST(ProbeServerWire, AcknowledgementReading)
{
    struct Case {
        const char *Name;
        std::vector<Bytes> Chunks; // written in turn, then the writer closes (or not)
        bool Close;
        QN_ERR_T Result;
        uint16_t Port;
    };
    const Bytes ack = Ack(0, 3, 40123);
    const Case cases[] = {
        {"whole", {ack}, false, 0, 40123},
        {"40 then 44 bytes",
         {Bytes(ack.begin(), ack.begin() + 40), Bytes(ack.begin() + 40, ack.end())},
         false,
         0,
         40123},
        {"more than one message: only 84 bytes are read", {Cat({ack, Ack(0, 3, 1)})}, false, 0, 40123},
        {"closed after 40 bytes", {Bytes(ack.begin(), ack.begin() + 40)}, true, -ENODATA, 0},
        {"no answer", {}, false, -257, 0},
        {"a heartbeat type", {Ack(1, 3, 40123)}, false, -EBADMSG, 0},
        {"a data packet", {Ack(0, 0, 40123)}, false, -EBADMSG, 0},
    };
    for (const Case &c : cases) {
        SocketPair sp;
        struct timeval tv = {0, 200000};
        setsockopt(sp.A, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::thread w([&] {
            for (const Bytes &b : c.Chunks) {
                (void)send(sp.B, b.data(), b.size(), 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (c.Close)
                shutdown(sp.B, SHUT_WR);
        });
        uint16_t port = 0;
        EXPECT_EQ(_QN_ProbeRecvDataPort(sp.A, &port), c.Result) << c.Name;
        EXPECT_EQ(port, c.Port) << c.Name;
        w.join();
    }
}

TEST(ProbeServerWire, ServerMessagesCheckedByLength)
{
    auto msg = [](uint8_t Type, uint16_t Op, size_t Len) {
        Bytes b = Zeros(Len);
        if (Len > 0)
            b[0] = Type;
        if (Len > 5) {
            b[4] = static_cast<uint8_t>(Op >> 8);
            b[5] = static_cast<uint8_t>(Op);
        }
        return b;
    };
    struct Case {
        uint8_t Type;
        uint16_t Op;
        size_t Len;
        BOOL Valid;
    };
    const Case cases[] = {
        {0, 0, 3, FALSE},  {1, 0, 15, FALSE},   {1, 0, 16, TRUE},        {2, 0, 4, TRUE},   {0x80, 0, 16, TRUE},
        {0, 0, 83, FALSE}, {0, 0, 84, TRUE},    {0, 4, 83, FALSE},       {0, 4, 84, TRUE},  {0, 2, 84, TRUE},
        {0, 5, 87, FALSE}, {0, 5, 88, TRUE},    {0, 6, 115, FALSE},      {0, 9, 116, TRUE}, {0, 1, 84, FALSE},
        {0, 3, 84, FALSE}, {0, 10, 200, FALSE}, {0, 0xFFFF, 200, FALSE}, {0, 0, 5, FALSE},
    };
    for (const Case &c : cases) {
        Bytes b = msg(c.Type, c.Op, c.Len);
        // Exactly the message's bytes, so that a read past them is caught by the sanitizer.
        std::unique_ptr<char[]> buf(new char[c.Len + 1]);
        memcpy(buf.get(), b.data(), c.Len);
        EXPECT_EQ(QN_CheckPktValid(buf.get(), c.Len), c.Valid)
            << "type " << int(c.Type) << " op " << c.Op << " len " << c.Len;
    }
}

// ---- Templates

TEST(ProbeTemplates, LengthsBuildsAndInfo)
{
    struct Case {
        const char *Name;
        size_t Length;
        QN_ERR_T (*Build)(char *, size_t);
        const char *InfoBytes; // the length record in memory order
    };
    const Case cases[] = {
        {"TCP SIP", QN_GetTcpSipPktLength(), QN_CreateSipTcpPkt, nullptr},
        {"UDP SIP", QN_GetUdpSipPktLength(), QN_CreateSipUdpPkt, nullptr},
        {"H.323", QN_GetH323PktLength(), QN_CreateH323Pkt, "00 A0 "},
        {"WebRTC", QN_GetWebRtcPktLength(), QN_CreateWebRtcPkt, "0C AB "},
        {"RTSP", QN_GetRtspPktLength(), QN_CreateRtspPkt, "01 B6 "},
        {"GB28181", QN_GetGB28181PktLength(), QN_CreateGB28181Pkt, "01 95 "},
    };
    const size_t want[] = {2420, 1273, 160, 3243, 438, 405};
    for (size_t i = 0; i < 6; i++) {
        const Case &c = cases[i];
        EXPECT_EQ(c.Length, want[i]) << c.Name;
        std::vector<char> buf(c.Length + 1, '#');
        EXPECT_EQ(c.Build(buf.data(), c.Length - 1), -EOVERFLOW) << c.Name;
        EXPECT_EQ(buf[0], '#') << c.Name << ": untouched";
        EXPECT_EQ(c.Build(buf.data(), c.Length), 0) << c.Name;
        EXPECT_EQ(buf[c.Length], '#') << c.Name << ": no terminating zero";
        if (i != 2) {
            // Text templates: CR LF line ends throughout, the last line included.
            std::string text(buf.data(), c.Length);
            EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << c.Name;
            size_t bare = 0;
            for (size_t k = 0; k < text.size(); k++)
                bare += text[k] == '\n' && (k == 0 || text[k - 1] != '\r');
            EXPECT_EQ(bare, 0u) << c.Name;
        }
    }
    QN_PROBE_LENGTH_TASK rec;
    EXPECT_EQ(QN_GetH323PktInfo(&rec), 0);
    EXPECT_EQ(Hex(reinterpret_cast<uint8_t *>(&rec), 2), "00 A0 ");
    EXPECT_EQ(QN_GetWebRtcPktInfo(&rec), 0);
    EXPECT_EQ(Hex(reinterpret_cast<uint8_t *>(&rec), 2), "0C AB ");
    EXPECT_EQ(QN_GetRtspPktInfo(&rec), 0);
    EXPECT_EQ(Hex(reinterpret_cast<uint8_t *>(&rec), 2), "01 B6 ");
    EXPECT_EQ(QN_GetGB28181PktInfo(&rec), 0);
    EXPECT_EQ(Hex(reinterpret_cast<uint8_t *>(&rec), 2), "01 95 ");
    EXPECT_EQ(QN_GetGB28181PktInfo(nullptr), -EINVAL);
    // The H.323 template is a TPKT frame whose header counts the whole of it.
    char h323[160];
    ASSERT_EQ(QN_CreateH323Pkt(h323, sizeof(h323)), 0);
    EXPECT_EQ(Hex(reinterpret_cast<uint8_t *>(h323), 4), "03 00 00 A0 ");
}

TEST(ProbeTemplates, SipMediaLinesAndLengths)
{
    QN_PROBE_SIP_TASK tcp = {}, udp = {};
    ASSERT_EQ(QN_GetTcpSipPktInfo(&tcp), 0);
    ASSERT_EQ(QN_GetUdpSipPktInfo(&udp), 0);
    EXPECT_EQ(tcp.AudioNum, 1);
    EXPECT_EQ(tcp.AudioPort[0], 50004);
    EXPECT_EQ(tcp.VedioNum, 2);
    EXPECT_EQ(tcp.VedioPort[0], 50006);
    EXPECT_EQ(tcp.VedioPort[1], 50012);
    EXPECT_EQ(tcp.AppNum, 2);
    EXPECT_EQ(tcp.AppPort[0], 50010);
    EXPECT_EQ(tcp.AppPort[1], 50014);
    EXPECT_EQ(udp.AudioNum, 1);
    EXPECT_EQ(udp.AudioPort[0], 40588);
    EXPECT_EQ(udp.VedioNum, 2);
    EXPECT_EQ(udp.VedioPort[0], 27492);
    EXPECT_EQ(udp.VedioPort[1], 51890);
    EXPECT_EQ(udp.AppNum, 1);
    EXPECT_EQ(udp.AppPort[0], 47216);
    struct Tpl {
        const char *Text;
        size_t Len;
        size_t Content;
    };
    for (const Tpl &t :
         {Tpl{g_ProbeSipTcpPkt, QN_GetTcpSipPktLength(), 1397}, Tpl{g_ProbeSipUdpPkt, QN_GetUdpSipPktLength(), 838}}) {
        QN_PROBE_SIP_TASK info = {};
        size_t content = 0, body = 0;
        ASSERT_EQ(QN_ProbeParseSipPkt(t.Text, t.Len, &info, &content, &body), 0);
        EXPECT_EQ(content, t.Content);
        EXPECT_EQ(body, t.Content);
    }
}

TEST(ProbeTemplates, SipReaderEdges)
{
    const std::string head = "INVITE sip:a SIP/2.0\r\nContent-Length: 0\r\n\r\n";
    std::string nine;
    for (int i = 0; i < 9; i++)
        nine += "m=audio " + std::to_string(1000 + i) + " RTP/AVP 0\r\n";
    struct Case {
        const char *Name;
        std::string Msg;
        QN_ERR_T Result;
        uint8_t Audio, Video, App;
        uint16_t FirstApp;
    };
    const Case cases[] = {
        {"no empty line: nothing recorded", "INVITE sip:a SIP/2.0\r\nm=audio 1 RTP\r\n", 0, 0, 0, 0, 0},
        {"unknown media skipped, the next still read", head + "m=text 5 RTP\r\nm=video 6 RTP\r\n", 0, 0, 1, 0, 0},
        {"video and application: an application line", head + "m=application 7 video\r\n", 0, 0, 0, 1, 7},
        {"nine audio lines: eight kept, then -75", head + nine, -EOVERFLOW, 8, 0, 0, 0},
        {"media text of 256 characters", head + "m=audio 1 " + std::string(248, 'x') + "\r\n", -EOVERFLOW, 0, 0, 0, 0},
        {"media text of 255 characters", head + "m=audio 1 " + std::string(247, 'x') + "\r\n", 0, 1, 0, 0, 0},
        {"media line without its CR LF", head + "m=audio 9 RTP", 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        QN_PROBE_SIP_TASK info = {};
        EXPECT_EQ(QN_ProbeParseSipPkt(c.Msg.data(), c.Msg.size(), &info, nullptr, nullptr), c.Result) << c.Name;
        EXPECT_EQ(info.AudioNum, c.Audio) << c.Name;
        EXPECT_EQ(info.VedioNum, c.Video) << c.Name;
        EXPECT_EQ(info.AppNum, c.App) << c.Name;
        EXPECT_EQ(info.AppPort[0], c.FirstApp) << c.Name;
    }
    struct Len {
        const char *Name;
        std::string Msg;
        QN_ERR_T Result;
        size_t Content;
    };
    const Len lens[] = {
        {"two blanks", "X\r\nContent-Length:  1397\r\n\r\n", 0, 1397},
        {"negative", "X\r\nContent-Length: -5\r\n\r\n", -EINVAL, 0},
        {"16 characters", "X\r\nContent-Length: 123456789012345\r\n\r\n", -EOVERFLOW, 77},
        {"15 characters", "X\r\nContent-Length:12345678901234\r\n\r\n", 0, 12345678901234},
        {"no CR LF after it", "X\r\nContent-Length: 12", 0, 0},
        {"none", "X\r\n\r\n", 0, 0},
    };
    for (const Len &l : lens) {
        QN_PROBE_SIP_TASK info = {};
        size_t content = 77;
        EXPECT_EQ(QN_ProbeParseSipPkt(l.Msg.data(), l.Msg.size(), &info, &content, nullptr), l.Result) << l.Name;
        EXPECT_EQ(content, l.Content) << l.Name;
    }
    std::string big(4095, 'a'), bigger(4096, 'a');
    QN_PROBE_SIP_TASK info = {};
    EXPECT_EQ(QN_ProbeParseSipPkt(big.data(), big.size(), &info, nullptr, nullptr), 0);
    EXPECT_EQ(QN_ProbeParseSipPkt(bigger.data(), bigger.size(), &info, nullptr, nullptr), -EOVERFLOW);
}

// ---- Pacing of a job

struct TaskConf {
    ProbeTask Task;
    ProbeConfigItem Conf;
    FiveTuple Match;
    explicit TaskConf(uint32_t Protocol, uint32_t Frequency)
    {
        probe_task__init(&Task);
        probe_config_item__init(&Conf);
        five_tuple__init(&Match);
        Task.probeprotocol = Protocol;
        Task.frequency = Frequency;
        Task.configure = &Conf;
        Task.match = &Match;
    }
};

std::unique_ptr<QN_PROBE_PROTOCOL_LIST_NODE> NewTask(uint32_t Protocol)
{
    auto t = std::make_unique<QN_PROBE_PROTOCOL_LIST_NODE>();
    memset(t.get(), 0, sizeof(*t));
    t->Protocol = Protocol;
    t->Fd = -1;
    return t;
}

TEST(ProbeJobSetup, Pacing)
{
    struct Case {
        const char *Name;
        uint32_t Protocol, Frequency;
        uint32_t TxInt, RxInt, TxBw, TxLen, RxBw, RxLen, Duration;
        bool HasLens;
        uint32_t TxTotal;
        long SendNs, SendSec;
        uint32_t PktNum, IntSec, IntUSec, TxPktLen, PktLen, RtpInc;
    };
    const Case cases[] = {
        {"one-time UDP",
         QN_PROBE_PROTO_UDP,
         1,
         20000,
         40000,
         0,
         0,
         0,
         0,
         10000,
         false,
         500,
         20000000,
         0,
         250,
         0,
         40000,
         84,
         84,
         0},
        {"periodic UDP",
         QN_PROBE_PROTO_UDP,
         0,
         20000,
         40000,
         0,
         0,
         0,
         0,
         10000,
         false,
         0,
         20000000,
         0,
         0,
         0,
         40000,
         84,
         84,
         0},
        {"one-time audio runs 20 s longer",
         QN_PROBE_PROTO_AUDIO,
         1,
         0,
         0,
         64000,
         200,
         64000,
         160,
         10000,
         true,
         1200,
         25000000,
         0,
         1500,
         0,
         20000,
         200,
         160,
         0},
        {"audio over RTP, 20 ms",
         QN_PROBE_PROTO_AUDIO_RTP,
         0,
         0,
         0,
         64000,
         160,
         64000,
         160,
         0,
         true,
         0,
         20000000,
         0,
         0,
         0,
         20000,
         160,
         160,
         1800},
        {"video over RTP, whole seconds",
         QN_PROBE_PROTO_VIDEO_RTP,
         0,
         0,
         0,
         64000,
         8000,
         64000,
         8000,
         0,
         true,
         0,
         0,
         1,
         0,
         1,
         0,
         8000,
         8000,
         0},
    };
    for (const Case &c : cases) {
        TaskConf tc(c.Protocol, c.Frequency);
        ProbeConfigItem &cf = tc.Conf;
        cf.has_txpktinterval = cf.has_rxpktinterval = 1;
        cf.txpktinterval = c.TxInt;
        cf.rxpktinterval = c.RxInt;
        cf.has_txbandwidth = cf.has_rxbandwidth = 1;
        cf.txbandwidth = c.TxBw;
        cf.rxbandwidth = c.RxBw;
        cf.has_durationtime = 1;
        cf.durationtime = c.Duration;
        if (c.HasLens) {
            cf.has_txpktlength = cf.has_rxpktlength = 1;
            cf.txpktlength = c.TxLen;
            cf.rxpktlength = c.RxLen;
        }
        auto t = NewTask(c.Protocol);
        QN_PROBE_DATA_MSG_HEADER d = {};
        ASSERT_EQ(_QN_ProbeTaskConfigHandler(&tc.Task, t.get(), &d), 0) << c.Name;
        EXPECT_EQ(t->TxTotalPktNum, c.TxTotal) << c.Name;
        EXPECT_EQ(t->SendPktTime.tv_sec, c.SendSec) << c.Name;
        EXPECT_EQ(t->SendPktTime.tv_nsec, c.SendNs) << c.Name;
        EXPECT_EQ(d.PktNum, c.PktNum) << c.Name;
        EXPECT_EQ(d.PktIntervalSec, c.IntSec) << c.Name;
        EXPECT_EQ(d.PktIntervalUSec, c.IntUSec) << c.Name;
        EXPECT_EQ(t->TxPktLen, c.TxPktLen) << c.Name;
        EXPECT_EQ(d.PktLen, c.PktLen) << c.Name;
        EXPECT_EQ(d.Protocol, c.Protocol) << c.Name;
        EXPECT_EQ(t->CtrlTime.tv_sec, 1) << c.Name;
        EXPECT_EQ(t->RtpConf.RtpIncTimeStamp, c.RtpInc) << c.Name;
    }
    // Pacing without an interval (a bandwidth below eight times the length, on either side), or a
    // one-time stream without a packet, is refused: the timer would pace it every millisecond, and
    // a count of 0 means "until cancelled".
    struct Refused {
        const char *Name;
        uint32_t Protocol, Frequency, TxInt, RxInt, TxBw, RxBw, Duration;
    };
    const Refused refused[] = {
        {"transmit bandwidth below eight times the length", QN_PROBE_PROTO_VIDEO, 1, 0, 0, 100, 64000, 5000},
        {"receive bandwidth below eight times the length", QN_PROBE_PROTO_AUDIO, 0, 0, 0, 64000, 100, 0},
        {"one-time UDP of no duration", QN_PROBE_PROTO_UDP, 1, 20000, 40000, 0, 0, 0},
        {"one-time UDP shorter than the server's interval", QN_PROBE_PROTO_UDP, 1, 1000, 2000000, 0, 0, 1000},
    };
    for (const Refused &c : refused) {
        TaskConf tc(c.Protocol, c.Frequency);
        ProbeConfigItem &cf = tc.Conf;
        cf.has_txpktinterval = cf.has_rxpktinterval = cf.has_txbandwidth = cf.has_rxbandwidth = 1;
        cf.has_txpktlength = cf.has_rxpktlength = cf.has_durationtime = 1;
        cf.txpktinterval = c.TxInt;
        cf.rxpktinterval = c.RxInt;
        cf.txbandwidth = c.TxBw;
        cf.rxbandwidth = c.RxBw;
        cf.txpktlength = cf.rxpktlength = 200;
        cf.durationtime = c.Duration;
        auto t = NewTask(c.Protocol);
        QN_PROBE_DATA_MSG_HEADER d = {};
        EXPECT_EQ(_QN_ProbeTaskConfigHandler(&tc.Task, t.get(), &d), -EINVAL) << c.Name;
    }
    // A signalling task: its count, no lengths, a complete result to start from.
    TaskConf tc(QN_PROBE_PROTO_UDP_SIP, 1);
    tc.Conf.has_txpktinterval = tc.Conf.has_txtotalpkt = 1;
    tc.Conf.txpktinterval = 1500000;
    tc.Conf.txtotalpkt = 7;
    auto t = NewTask(QN_PROBE_PROTO_UDP_SIP);
    QN_PROBE_DATA_MSG_HEADER d = {};
    ASSERT_EQ(_QN_ProbeTaskConfigHandler(&tc.Task, t.get(), &d), 0);
    EXPECT_EQ(t->TxTotalPktNum, 7u);
    EXPECT_EQ(d.PktNum, 7u);
    EXPECT_EQ(t->SendPktTime.tv_sec, 1);
    EXPECT_EQ(t->SendPktTime.tv_nsec, 500000000);
    EXPECT_EQ(t->TxPktLen, 0u);
    EXPECT_EQ(d.PktLen, 0u);
    EXPECT_EQ(t->SharedResult.IsComplete, 1);
    EXPECT_EQ(d.SipInfo.AudioPort[0], 40588);
    TaskConf plain(QN_PROBE_PROTO_TCP, 1);
    EXPECT_EQ(_QN_ProbeTaskConfigHandler(&plain.Task, t.get(), &d), -EINVAL);
}

// ---- Statistics

TEST(ProbeLinkStats, LossSamples)
{
    struct Case {
        const char *Name;
        uint32_t Send, LastSend, Recv, LastRecv;
        uint16_t Smoothed;
        uint16_t WantSmoothed, WantCur;
        uint32_t WantLastSend, WantLastRecv;
    };
    const Case cases[] = {
        {"5 of 100 lost", 100, 0, 95, 0, 0, 50, 400, 100, 95},
        {"9 new: no sample", 109, 100, 96, 95, 50, 50, 77, 100, 95},
        {"more received than sent", 20, 0, 25, 0, 0, 0, 0, 20, 25},
        {"half lost is capped at 25 %", 20, 0, 10, 0, 0, 250, 2000, 20, 10},
        {"send counter wrapped", 20, 4294967290u, 26, 0, 0, 0, 0, 20, 26},
    };
    for (const Case &c : cases) {
        uint32_t ls = c.LastSend, lr = c.LastRecv;
        uint16_t sm = c.Smoothed, cur = 77;
        _QN_ProbeLossRate(c.Send, &ls, c.Recv, &lr, &sm, &cur, QN_PROBE_LOSS_SAMPLE_PKTS);
        EXPECT_EQ(sm, c.WantSmoothed) << c.Name;
        EXPECT_EQ(cur, c.WantCur) << c.Name;
        EXPECT_EQ(ls, c.WantLastSend) << c.Name;
        EXPECT_EQ(lr, c.WantLastRecv) << c.Name;
    }
}

uint32_t NowMs()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u + tv.tv_usec / 1000u);
}

// Heartbeats with the RTT taken from echoed time stamps (no engine flow): the first sample is taken
// as it is, the next ones move by an eighth; each heartbeat counts as a received packet.
TEST(ProbeLinkStats, RttFromEchoedTimeStamps)
{
    auto t = NewTask(QN_PROBE_PROTO_UDP);
    t->ProbeStats.PacketReceiveCounter = 95;
    ASSERT_EQ(QN_CalculateProbeStats(100, NowMs() - 42, t.get()), 0);
    EXPECT_GE(t->ProbeStats.SmoothedSRtt, 336);
    EXPECT_LE(t->ProbeStats.SmoothedSRtt, 336 + 8 * 20) << "42 ms, and the little the test took";
    EXPECT_EQ(t->ProbeStats.SmoothedJitter, 0);
    EXPECT_EQ(t->ProbeStats.PacketLoss, 400);
    EXPECT_EQ(t->ProbeStats.SmoothedPeerPacketLoss, 50);
    EXPECT_EQ(t->ProbeStats.PacketReceiveCounter, 96u);
    auto same = NewTask(QN_PROBE_PROTO_UDP);
    ASSERT_EQ(QN_CalculateProbeStats(0, NowMs(), same.get()), 0);
    EXPECT_GE(same->ProbeStats.SmoothedSRtt, 8) << "an echo within the millisecond is 1 ms, not 0";
}

// ---- RTP framing and data packets

TEST(ProbeRtp, FramingSequenceAndTimeStamps)
{
    QN_AGENT_PROBE_RTP_CONF conf = {0x11223344, 1800, 0};
    std::vector<char> small(99, '#');
    EXPECT_EQ(QN_SetProbePktRtpHeader(small.data(), small.size(), &conf, 0), -EOVERFLOW);
    EXPECT_EQ(small[0], '#');
    for (uint16_t seq = 0; seq < 3; seq++) {
        std::vector<char> pkt(172, 0);
        size_t len = pkt.size();
        ASSERT_EQ(QN_CreateRtpDataPkt(pkt.data(), &len, &conf, seq), 0);
        const uint8_t *p = reinterpret_cast<uint8_t *>(pkt.data());
        const uint32_t ts = 1800u * (seq + 1u);
        const Bytes head = {0x80, 0x60, 0, static_cast<uint8_t>(seq), static_cast<uint8_t>(ts >> 24),
                            static_cast<uint8_t>(ts >> 16), static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts),
                            0x11, 0x22, 0x33, 0x44, 1, 0, 0, 0,
                            // the probe header counts the whole datagram, 172 and not 156
                            0, 0, 0, 172, 0, 0};
        EXPECT_EQ(Hex(p, head.size()), Hex(head)) << seq;
        EXPECT_EQ(len, 172u);
    }
    std::vector<char> exact(100, 0);
    size_t len = exact.size();
    EXPECT_EQ(QN_CreateRtpDataPkt(exact.data(), &len, &conf, 9), 0);
    // Received: 16 bytes or less are taken whole, longer ones lose their first 16.
    const char *msg = nullptr;
    size_t msgLen = 0;
    char dgram[100] = {1};
    QN_ProbeRtpUnframe(dgram, 16, &msg, &msgLen);
    EXPECT_EQ(msg, dgram);
    EXPECT_EQ(msgLen, 16u);
    QN_ProbeRtpUnframe(dgram, 100, &msg, &msgLen);
    EXPECT_EQ(msg, dgram + 16);
    EXPECT_EQ(msgLen, 84u);
}

TEST(ProbeSendPath, DataPacketsByProtocol)
{
    struct Case {
        const char *Name;
        uint32_t Protocol;
        uint32_t TxPktLen;
        QN_ERR_T Result;
        size_t Len;           // the packet's length
        uint16_t LengthField; // its Length field
        size_t Buffer;        // the buffer the send path takes for it
    };
    const Case cases[] = {
        {"UDP", QN_PROBE_PROTO_UDP, 200, 0, 200, 200, 200},
        {"UDP of 83 bytes", QN_PROBE_PROTO_UDP, 83, -ENOMEM, 83, 0, 83},
        {"UDP without length: 64 KiB, Length 0", QN_PROBE_PROTO_UDP, 0, 0, 65536, 0, 65536},
        {"TCP SIP", QN_PROBE_PROTO_TCP_SIP, 0, 0, 2504, 2504, 2504},
        // A signalling packet's buffer follows its template whatever TxPktLen says.
        {"TCP SIP with a small TxPktLen", QN_PROBE_PROTO_TCP_SIP, 100, 0, 2504, 2504, 2504},
        {"UDP SIP", QN_PROBE_PROTO_UDP_SIP, 0, 0, 1357, 1357, 1357},
        {"WebRTC", QN_PROBE_PROTO_WEBRTC_TCP, 0, 0, 3327, 3327, 3327},
        {"RTSP", QN_PROBE_PROTO_RTSP_TCP, 0, 0, 522, 522, 522},
        {"GB28181", QN_PROBE_PROTO_GB28181_TCP, 0, 0, 489, 489, 489},
        {"H.323", QN_PROBE_PROTO_H323_TCP, 0, 0, 244, 244, 244},
        {"unknown", 77, 200, -EINVAL, 200, 0, 200},
    };
    for (const Case &c : cases) {
        auto t = NewTask(c.Protocol);
        t->TxPktLen = c.TxPktLen;
        const size_t buf = QN_ProbeSendPktBufLen(t.get());
        EXPECT_EQ(buf, c.Buffer) << c.Name;
        std::vector<char> pkt(buf, 0);
        size_t len = buf;
        EXPECT_EQ(_QN_CreateSendPkt(pkt.data(), &len, t.get()), c.Result) << c.Name;
        EXPECT_EQ(len, c.Len) << c.Name;
        if (c.Result == 0) {
            EXPECT_EQ(static_cast<uint16_t>((static_cast<uint8_t>(pkt[2]) << 8) | static_cast<uint8_t>(pkt[3])),
                      c.LengthField)
                << c.Name;
            EXPECT_EQ(pkt[0], 0) << c.Name;
        }
    }
    // The SIP INVITE goes from byte 84.
    auto t = NewTask(QN_PROBE_PROTO_TCP_SIP);
    std::vector<char> pkt(2504, 0);
    size_t len = pkt.size();
    ASSERT_EQ(_QN_CreateSendPkt(pkt.data(), &len, t.get()), 0);
    EXPECT_EQ(std::string(pkt.data() + 84, 7), "INVITE ");
    // A buffer smaller than headers and template gets nothing written past it.
    std::vector<char> small(300, 0);
    len = small.size();
    EXPECT_EQ(_QN_CreateSendPkt(small.data(), &len, t.get()), -EOVERFLOW);
}

// ---- Receive path

class ProbeReceive : public ::testing::Test {
protected:
    void SetUp() override { QN_InitProbeEventMap(); }
    void TearDown() override
    {
        for (auto &t : tasks_)
            QN_DelProbeEventMap(t->Fd);
        QN_DestroyProbeEventMap();
    }
    QN_PROBE_PROTOCOL_LIST_NODE *Add(uint32_t Protocol, int Fd, uint32_t TxTotal)
    {
        tasks_.push_back(NewTask(Protocol));
        QN_PROBE_PROTOCOL_LIST_NODE *t = tasks_.back().get();
        t->Fd = Fd;
        t->TxTotalPktNum = TxTotal;
        t->SharedResult.IsComplete = 1;
        EXPECT_EQ(QN_AddProbeEventMap(t), 0);
        return t;
    }
    std::vector<std::unique_ptr<QN_PROBE_PROTOCOL_LIST_NODE>> tasks_;
};

Bytes DataMsg(uint16_t Op, size_t Len, Bytes Record = {})
{
    Bytes b = Zeros(Len);
    b[3] = static_cast<uint8_t>(Len);
    b[2] = static_cast<uint8_t>(Len >> 8);
    b[4] = static_cast<uint8_t>(Op >> 8);
    b[5] = static_cast<uint8_t>(Op);
    for (size_t i = 0; i < Record.size() && 84 + i < Len; i++)
        b[84 + i] = Record[i];
    return b;
}

void Deliver(const Bytes &B, int Fd)
{
    std::unique_ptr<char[]> buf(new char[B.size() + 1]);
    memcpy(buf.get(), B.data(), B.size());
    QN_ProbeDispatchMsg(buf.get(), B.size(), Fd);
}

TEST_F(ProbeReceive, EndCountAndSipMerge)
{
    SocketPair sp(SOCK_DGRAM);
    QN_PROBE_PROTOCOL_LIST_NODE *t = Add(QN_PROBE_PROTO_UDP_SIP, sp.A, 2);
    struct Step {
        const char *Name;
        Bytes Msg;
        uint32_t Received;
        BOOL RxEnd;
        uint8_t Complete, Loss, Nat;
    };
    const Step steps[] = {
        {"83-byte end notice refused", DataMsg(4, 83), 0, FALSE, 1, 0, 0},
        {"87-byte SIP result refused", DataMsg(5, 87, {0, 1, 0, 0}), 0, FALSE, 1, 0, 0},
        {"cancel from the server refused", DataMsg(2, 84), 0, FALSE, 1, 0, 0},
        {"first result: complete, no loss", DataMsg(5, 88, {0, 1, 0, 0}), 1, FALSE, 1, 0, 0},
        {"second result: not complete, NAT; the last expected", DataMsg(5, 88, {1, 0, 1, 0}), 2, TRUE, 0, 1, 1},
        {"a third does not set anything back", DataMsg(5, 88, {0, 1, 0, 0}), 3, TRUE, 0, 1, 1},
    };
    for (const Step &s : steps) {
        Deliver(s.Msg, sp.A);
        EXPECT_EQ(t->ProbeStats.PacketReceiveCounter, s.Received) << s.Name;
        EXPECT_EQ(t->IsRxTaskEnd, s.RxEnd) << s.Name;
        EXPECT_EQ(t->SharedResult.IsComplete, s.Complete) << s.Name;
        EXPECT_EQ(t->SharedResult.IsPktLoss, s.Loss) << s.Name;
        EXPECT_EQ(t->SharedResult.IsNat, s.Nat) << s.Name;
    }
    // A message for a socket no task has is dropped.
    EXPECT_EQ(QN_ProbeEventIncRecvPktCnt(sp.B), -ENOENT);
}

// A stream data socket's messages are framed by their Length whatever reads bring them: back to
// back in one read, or cut at any byte; a Length left 0 counts as the least the operation takes,
// and the tail of a long data packet is passed over.
TEST_F(ProbeReceive, StreamFramedByLength)
{
    SocketPair sp(SOCK_STREAM);
    QN_PROBE_PROTOCOL_LIST_NODE *t = Add(QN_PROBE_PROTO_TCP_SIP, sp.A, 10);
    auto unset = [](Bytes B) {
        B[2] = B[3] = 0;
        return B;
    };
    Bytes stream;
    for (const Bytes &m :
         {DataMsg(5, 88, {0, 1, 0, 0}), DataMsg(0, 700), unset(DataMsg(5, 88, {0, 0, 1, 0})), unset(DataMsg(4, 84))})
        stream.insert(stream.end(), m.begin(), m.end());
    for (size_t cut :
         {size_t(1), size_t(5), size_t(6), size_t(83), size_t(88), size_t(116), size_t(500), stream.size()}) {
        t->ProbeStats.PacketReceiveCounter = 0;
        t->IsRxTaskEnd = FALSE;
        t->SharedResult = {0, 1, 0, 0};
        QN_LockProbeMapList();
        for (size_t off = 0; off < stream.size(); off += cut) {
            const size_t n = std::min(cut, stream.size() - off);
            std::unique_ptr<char[]> read(new char[n]);
            memcpy(read.get(), stream.data() + off, n);
            QN_ProbeStreamFrame(t, read.get(), n, sp.A);
        }
        QN_UnLockProbeMapList();
        EXPECT_EQ(t->ProbeStats.PacketReceiveCounter, 3u) << "reads of " << cut;
        EXPECT_TRUE(t->IsRxTaskEnd) << "reads of " << cut;
        EXPECT_EQ(t->SharedResult.IsComplete, 0) << "reads of " << cut;
        EXPECT_EQ(t->SharedResult.IsNat, 1) << "reads of " << cut;
        EXPECT_EQ(t->RxMsgHave + t->RxMsgSkip, 0u) << "reads of " << cut << ": nothing left over";
    }
}

TEST_F(ProbeReceive, ServerResultsNatRules)
{
    // An inet socket, so that the local address can be compared with what the server saw.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    auto record = [&](bool SameIp, bool SamePort) {
        Bytes r = Zeros(32);
        r[0] = 1; // complete
        const uint16_t port = SamePort ? a.sin_port : static_cast<uint16_t>(a.sin_port ^ 0x0101);
        memcpy(&r[2], &port, 2);
        const uint32_t ip = SameIp ? a.sin_addr.s_addr : htonl(0x0A000001);
        memcpy(&r[4], &ip, 4);
        return r;
    };
    struct Case {
        const char *Name;
        uint32_t Protocol;
        uint16_t Op;
        bool SameIp, SamePort;
        uint8_t Nat;
    };
    const Case cases[] = {
        {"H.323, port differs", QN_PROBE_PROTO_H323_TCP, 6, true, false, 1},
        {"WebRTC, address differs", QN_PROBE_PROTO_WEBRTC_TCP, 7, false, true, 1},
        {"RTSP, both the same", QN_PROBE_PROTO_RTSP_TCP, 8, true, true, 0},
        {"GB28181, port differs only", QN_PROBE_PROTO_GB28181_TCP, 9, true, false, 0},
        {"GB28181, both differ", QN_PROBE_PROTO_GB28181_TCP, 9, false, false, 1},
    };
    for (const Case &c : cases) {
        QN_PROBE_PROTOCOL_LIST_NODE *t = Add(c.Protocol, fd, 5);
        Deliver(DataMsg(c.Op, 115, record(c.SameIp, c.SamePort)), fd);
        EXPECT_EQ(t->ProbeStats.PacketReceiveCounter, 0u) << c.Name << ": 115 bytes refused";
        Deliver(DataMsg(c.Op, 116, record(c.SameIp, c.SamePort)), fd);
        EXPECT_EQ(t->ProbeStats.PacketReceiveCounter, 1u) << c.Name;
        EXPECT_EQ(t->SharedResult.IsNat, c.Nat) << c.Name;
        QN_DelProbeEventMap(fd);
        tasks_.pop_back();
    }
    close(fd);
}

TEST_F(ProbeReceive, HeartbeatsFeedTheStatistics)
{
    SocketPair sp(SOCK_DGRAM);
    QN_PROBE_PROTOCOL_LIST_NODE *t = Add(QN_PROBE_PROTO_UDP, sp.A, 0);
    t->ProbeStats.PacketReceiveCounter = 95;
    Bytes hb = {1, 1, 0, 16, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0x50, 0, 0};
    const uint32_t ts = NowMs();
    hb[8] = static_cast<uint8_t>(ts >> 24);
    hb[9] = static_cast<uint8_t>(ts >> 16);
    hb[10] = static_cast<uint8_t>(ts >> 8);
    hb[11] = static_cast<uint8_t>(ts);
    Deliver(Bytes(hb.begin(), hb.begin() + 15), sp.A);
    EXPECT_EQ(t->ProbeStats.PacketReceiveCounter, 95u) << "15 bytes refused";
    Deliver(hb, sp.A);
    EXPECT_EQ(t->ProbeStats.SmoothedPacketLoss, 0x50);
    EXPECT_EQ(t->ProbeStats.PacketLoss, 400);
    EXPECT_TRUE(t->ProbeStats.IsHasPktLoss);
    EXPECT_EQ(t->ProbeStats.PacketReceiveCounter, 96u);
    Deliver(DataMsg(0, 84), sp.A);
    EXPECT_EQ(t->ProbeStats.PacketReceiveCounter, 97u);
    Deliver(DataMsg(4, 84), sp.A);
    EXPECT_TRUE(t->IsRxTaskEnd);
    EXPECT_EQ(t->ProbeStats.PacketReceiveCounter, 97u) << "the end notice is not counted";
    // The client's own heartbeat after 5 data packets.
    QN_AGENT_PROBE_STATS s = {};
    s.PacketSendCounter = 5;
    s.SmoothedPacketLoss = 80;
    ASSERT_EQ(QN_ProbeClientSendCtrlMsg(sp.A, &s), 0);
    Bytes got = sp.Read();
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(Hex(Bytes(got.begin(), got.begin() + 8)), "01 00 00 10 00 00 00 05 ");
    EXPECT_EQ(Hex(Bytes(got.begin() + 12, got.end())), "00 50 00 00 ");
}

// The quality check of the report: a latency of 500 ms or a loss of 20 % ends the task with 256 and
// tells the server to cancel; just below, nothing happens. A plain TCP emulation stays refused.
TEST(ProbeQualityCheck, CancelAtTheLimits)
{
    struct Case {
        const char *Name;
        uint16_t SRtt, Loss, PeerLoss;
        uint32_t Code;
    };
    const Case cases[] = {
        {"latency 499 ms", 3999, 0, 0, 0},
        {"latency 500 ms", 4000, 0, 0, 256},
        {"loss of A's packets 20 %", 0, 1600, 0, 256},
        {"loss of the server's packets 19.9 %", 0, 0, 1599, 0},
    };
    for (const Case &c : cases) {
        SocketPair sp(SOCK_DGRAM);
        auto t = NewTask(QN_PROBE_PROTO_UDP);
        t->Fd = sp.A;
        t->ProbeStats.PacketReceiveCounter = 10;
        t->ProbeStats.SmoothedSRtt = c.SRtt;
        t->ProbeStats.SmoothedPacketLoss = c.Loss;
        t->ProbeStats.SmoothedPeerPacketLoss = c.PeerLoss;
        _QN_CheckAndSetProbeTaskErrorCode(t.get());
        EXPECT_EQ(t->ErrorCode, c.Code) << c.Name;
        Bytes sent = sp.Read();
        if (c.Code == 256)
            EXPECT_EQ(Hex(sent), Hex(Cat({{0, 0, 0, 0x54, 0, 2}, Zeros(78)}))) << c.Name;
        else
            EXPECT_TRUE(sent.empty()) << c.Name;
    }
    // Nothing received at all: 113, and no cancel.
    SocketPair sp(SOCK_DGRAM);
    auto t = NewTask(QN_PROBE_PROTO_AUDIO);
    t->Fd = sp.A;
    _QN_CheckAndSetProbeTaskErrorCode(t.get());
    EXPECT_EQ(t->ErrorCode, 113u);
    EXPECT_TRUE(sp.Read().empty());

    TaskConf plain(QN_PROBE_PROTO_TCP, 1);
    IpType ip;
    ip_type__init(&ip);
    ip.has_ip = 1;
    ip.ip = 0x0A000001;
    IpType *ipPtr = &ip;
    Range port;
    range__init(&port);
    port.begin = 18000;
    Range *portPtr = &port;
    plain.Match.n_dstips = 1;
    plain.Match.dstips = &ipPtr;
    plain.Match.n_dstports = 1;
    plain.Match.dstports = &portPtr;
    EXPECT_EQ(_QN_CheckProbeTaskParam(&plain.Task), -EINVAL);
}

// ---- A peer that stops reading

std::atomic<uint32_t> s_OtherTicks{0};

void CountTick(QN_TIMER_S *)
{
    s_OtherTicks++;
}

// A TCP SIP task towards a server that stops reading fills its socket: the timer thread that every
// agent timer shares goes on (another timer keeps ticking, deleting the task's timer returns), the
// packets the socket refuses are lost, and what reaches the server is whole packets, in order.
TEST(ProbeSendPath, StalledStreamPeerStopsNoTimer)
{
    ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ASSERT_EQ(setsockopt(l, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(l, 1), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&a), &alen), 0);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    int srv = accept(l, nullptr, nullptr);
    ASSERT_GE(srv, 0);
    close(l);

    auto t = NewTask(QN_PROBE_PROTO_TCP_SIP);
    t->Fd = c;
    t->TxTotalPktNum = 1000000;
    t->SendPktTime.tv_nsec = 1000000;
    ASSERT_EQ(QN_TimerInit(&t->SendPktTimer, QN_ProbeSendDataPkt, QN_TIMER_TYPE_SINGLE, 0), 0);
    QN_TIMER_S other;
    ASSERT_EQ(QN_TimerInit(&other, CountTick, QN_TIMER_TYPE_LOOP, 0), 0);
    ASSERT_EQ(QN_TimerMod(&other, 0, 5000000), 0);
    ASSERT_EQ(QN_TimerMod(&t->SendPktTimer, 0, 1000000), 0);

    // Far more than both socket buffers hold: the server has stopped reading long before.
    const uint32_t stalled = 200;
    EXPECT_TRUE(qntest::WaitUntil([&] { return __atomic_load_n(&t->TxCurrentPktNum, __ATOMIC_RELAXED) >= stalled; }))
        << "the send path stopped after " << t->TxCurrentPktNum << " packets";
    const uint32_t ticks = s_OtherTicks.load();
    EXPECT_TRUE(qntest::WaitUntil([&] { return s_OtherTicks.load() >= ticks + 20; }, std::chrono::seconds(5)))
        << "the other timer stopped at " << s_OtherTicks.load();

    // The server reads again for a while: whole packets arrive, each behind the one before.
    Bytes got;
    const uint32_t resumed = __atomic_load_n(&t->TxCurrentPktNum, __ATOMIC_RELAXED);
    qntest::WaitUntil([&] {
        uint8_t b[65536];
        ssize_t n;
        while ((n = recv(srv, b, sizeof(b), MSG_DONTWAIT)) > 0)
            got.insert(got.end(), b, b + n);
        return __atomic_load_n(&t->TxCurrentPktNum, __ATOMIC_RELAXED) >= resumed + 50 && got.size() >= 50 * 2504;
    });

    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
        QN_TimerDelSync(&t->SendPktTimer);
        deleted = true;
    });
    const bool returned = qntest::WaitUntil([&] { return deleted.load(); }, std::chrono::seconds(5));
    EXPECT_TRUE(returned) << "deleting the task's timer waits for the stalled send";
    if (!returned) {
        // A reset frees a send that blocks, so the test can end.
        struct linger reset = {1, 0};
        setsockopt(srv, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        close(srv);
        srv = -1;
    }
    deleter.join();
    QN_TimerDelSync(&other);
    QN_ProbeDropPendingTx(t.get());

    ASSERT_GE(got.size(), 2504u);
    size_t whole = 0;
    for (size_t off = 0; off + 2504 <= got.size(); off += 2504, whole++) {
        ASSERT_EQ(Hex(&got[off], 4), "00 00 09 C8 ") << "packet " << whole << " at byte " << off;
        ASSERT_EQ(std::string(reinterpret_cast<const char *>(&got[off + 84]), 7), "INVITE ") << whole;
    }
    EXPECT_GT(t->ProbeStats.PacketSendCounter, whole) << "the packets the socket refused are counted as sent";
    if (srv >= 0)
        close(srv);
    close(c);
}

} // namespace
