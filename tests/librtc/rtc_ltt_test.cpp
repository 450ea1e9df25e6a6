// The LTT tunnel and connection-parameter commands: golden texts per record, the datapath's
// codes, the masked key, the tunnel dump and settings readers, and the /proc table and file
// readers, against fixture replies of dispatch module 2 in this process.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "librtc/linuxRtcConfigLttTunnel.h"
#include "librtc/linuxRtcLttTunnel.h"
#include "librtc/linuxRtcProcLttTunnel.h"
#include "tessel/common/qn_flex_msg.h"
#include "tests/librtc/rtc_dispatch_peer.h"

namespace {

using rtctest::DispatchPeer;
using rtctest::LogText;

// Base record that the tests edit. Addresses are in host order, so 0x0A000001 is written as
// 10.0.0.1. Passive stays 0 and only the first of the six links is set, which gives
// link=5,0,0,0,0,0 in the request text.
QN_RTC_LTT_TUNNEL_INFO Client()
{
    QN_RTC_LTT_TUNNEL_INFO t;
    memset(&t, 0, sizeof(t));
    t.NetId = 1;
    t.Label = 2;
    t.VNI = 3;
    t.LocalIp = 0x0A000001; // 10.0.0.1
    t.PeerIp = 0x0A000002;
    t.Link[0] = 5;
    t.TcpTun = 2;
    return t;
}

// One block of the connection layer's dump; Extra lines as the parser's full form has them.
std::string Block(unsigned Net, unsigned Label, unsigned Vni, const std::string &State, bool Full, bool Buddy = true)
{
    // The id prefix is repeated on the lines after the Conn line, so a test can remove one whole
    // line by searching for the prefix plus the field name.
    const std::string p = "{" + std::to_string(Net) + ":" + std::to_string(Label) + ":" + std::to_string(Vni) + "}";
    std::string s = "Conn " + p + " [7]\n" + p + " State: " + State + "\n";
    // 257 is 0x101 and is expected back as passive=1, its low byte.
    if (Full)
        s += p + " Passive: 257\n";
    // The Buddy line is optional for the reader; without it the three buddy ids stay 0.
    if (Buddy)
        s += p + " Buddy: {9:8:7}\n";
    // The pairs use a comma, a slash or a comma with blanks around it, and the reader must take
    // each of these. The second latency is 2^32, one more than 32 bits hold, and is expected back
    // as 0. The first three State numbers, 1,0,1, become the alarm flags.
    s += p + " PolicyId: 42\n" + p + " Sla: Cfg(1,2,3,4,5,6,7,8) State(1,0,1,0,0,0)\n" + p +
         " Latency(sm/rt): 10,4294967296\n" + p + " Jitter(sm/rt): 11/12\n" + p + " Tx-Loss(sm/rt): 13 , 14\n" + p +
         " Rx-Loss(sm/rt): 15,16\n";
    // The Eng- lines have their place between the loss lines and the User counters. A block
    // without them is still valid and leaves these eight values at 0.
    if (Full)
        s += p + " Eng-Latency(sm/rt): 21,22\n" + p + " Eng-Jitter(sm/rt): 23,24\n" + p +
             " Eng-Tx-Loss(sm/rt): 25,26\n" + p + " Eng-Rx-Loss(sm/rt): 27,28\n";
    s += p + " User(txbytes/rxbytes/txpkts/rxpkts): 100,200,3,4\n" + p +
         " Tunnel(txbytes/rxbytes/txpkts/rxpkts): 1000,2000,30,40\n";
    return s;
}

// Flattens a record into one line, so that a single string comparison covers many fields and a
// mismatch prints readable text. The casts make the 64-bit values match %lu whichever type
// uint64_t is.
std::string Describe(const QN_RTC_LTT_TUNNEL_INFO &t)
{
    char buf[512];
    snprintf(buf, sizeof(buf),
             "{%u:%u:%u} %s passive=%u buddy=%u:%u:%u policy=%u alarm=%u,%u,%u lat=%u,%u jit=%lu,%lu tx=%u,%u "
             "rx=%u,%u eng=%u,%u,%lu,%lu,%u,%u,%u,%u user=%lu,%lu,%lu,%lu tun=%lu,%lu,%lu,%lu",
             t.NetId, t.Label, t.VNI, t.State, t.Passive, t.BuddyNetId, t.BuddyLabel, t.BuddyVNI, t.PolicyID,
             t.IsSrttAlarm, t.IsJitterAlarm, t.IsPktLossAlarm, t.Latency, t.RtLatency,
             static_cast<unsigned long>(t.Jitter), static_cast<unsigned long>(t.RtJitter), t.SendLossRate,
             t.RtSendLossRate, t.RecvLossRate, t.RtRecvLossRate, t.PreEngLatency, t.PreEngRtLatency,
             static_cast<unsigned long>(t.PreEngJitter), static_cast<unsigned long>(t.PreEngRtJitter),
             t.PreEngSendLossRate, t.PreEngRtSendLossRate, t.PreEngRecvLossRate, t.PreEngRtRecvLossRate,
             static_cast<unsigned long>(t.TxBytes), static_cast<unsigned long>(t.RxBytes),
             static_cast<unsigned long>(t.TxPkts), static_cast<unsigned long>(t.RxPkts),
             static_cast<unsigned long>(t.TunnelTxBytes), static_cast<unsigned long>(t.TunnelRxBytes),
             static_cast<unsigned long>(t.TunnelTxPkts), static_cast<unsigned long>(t.TunnelRxPkts));
    return buf;
}

// Keeps the order of the list from its head, so comparing the vectors also checks the order in
// which the reader stored the blocks.
std::vector<std::string> Describe(QN_LIST_HEAD *Head)
{
    std::vector<std::string> out;
    QN_RTC_LTT_TUNNEL_INFO *t;
    QN_ListForEachEntry(t, Head, list) out.push_back(Describe(*t));
    return out;
}

// What Block(1, 2, 3, "Up", true) must turn into. The zero in lat=10,0 is the 2^32 of the fixture
// cut to 32 bits.
const char *kFull = "{1:2:3} Up passive=1 buddy=9:8:7 policy=42 alarm=1,0,1 lat=10,0 jit=11,12 tx=13,14 rx=15,16 "
                    "eng=21,22,23,24,25,26,27,28 user=100,200,3,4 tun=1000,2000,30,40";
// What Block(4, 5, 6, "Down", false) must turn into: passive and the eight eng values are 0
// because their lines are absent.
const char *kPlain = "{4:5:6} Down passive=0 buddy=9:8:7 policy=42 alarm=1,0,1 lat=10,0 jit=11,12 tx=13,14 "
                     "rx=15,16 eng=0,0,0,0,0,0,0,0 user=100,200,3,4 tun=1000,2000,30,40";

// Runs the commands against a peer in this process, which records each request and returns a code
// or text chosen by the test. Flex messages are set up before the peer starts and released after
// it has stopped.
class Ltt : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_TRUE(peer_.Start());
        // The peer has to answer for this module before a command is sent; the assertion skips the
        // test body if it cannot.
        ASSERT_TRUE(peer_.Fake(QN_DISPATCH_MOD_QNCONN));
    }
    void TearDown() override
    {
        peer_.Stop();
        QN_FlexMsgRelease();
    }
    DispatchPeer peer_;
};

TEST_F(Ltt, AddAndDeleteTextsPerRecord)
{
    // The part shared by the add requests. The VNI comes first here, while the dump writes its ids
    // as network, label, VNI.
    const char *base = "vni=3 netid=1 label=2 localip=10.0.0.1 peerip=10.0.0.2";
    // Edit changes a fresh Client() record, Call is the command under test, and Want is the
    // complete request as the peer received it. It starts with the command number: 13 for both
    // kinds of add, 14 for delete.
    struct Case {
        const char *What;
        std::function<void(QN_RTC_LTT_TUNNEL_INFO *)> Edit;
        std::function<int32_t(QN_RTC_LTT_TUNNEL_INFO *)> Call;
        std::string Want;
    } cases[] = {
        {"client end", [](QN_RTC_LTT_TUNNEL_INFO *) {}, QN_RTCLttTunnelClientAdd,
         std::string("13 ") + base + " link=5,0,0,0,0,0 tcptun=2 sla=0,0,0,0,0,0,0,0"},
        {"server end: no link piece", [](QN_RTC_LTT_TUNNEL_INFO *) {}, QN_RTCLttTunnelServerAdd,
         std::string("13 ") + base + " passive=1 tcptun=2 sla=0,0,0,0,0,0,0,0"},
        {"type, keepalive, optional numbers",
         [](QN_RTC_LTT_TUNNEL_INFO *t) {
             // Type 5 is sent as type=1, not as its own value.
             t->Type = 5;
             // Interval and timeout travel as a pair, so setting only the timeout still writes the
             // interval, giving keepalive=0,7.
             t->KeepAliveTimeout = 7;
             t->UdpTun = 1;
             t->Probetimeout = 9;
             t->TOS = 4;
             t->WanId = 2;
             // Larger than 32 bits can hold, so a narrowed value would show up in the request.
             t->Timestamp = 5000000000ULL;
             t->SessionId = 77;
             // These two fields are the first and the last of the eight sla numbers, giving
             // sla=1,0,0,0,0,0,0,8, so a shifted order would be noticed.
             t->ConnSRttLow = 1;
             t->PktLossHigh = 8;
         },
         QN_RTCLttTunnelClientAdd,
         std::string("13 ") + base +
             " link=5,0,0,0,0,0 type=1 keepalive=0,7 tcptun=2 udptun=1 sla=1,0,0,0,0,0,0,8 probetimeout=9 tos=4 "
             "wanid=2 timestamp=5000000000 sessionid=77"},
        {"an empty key is still sent, then its length",
         [](QN_RTC_LTT_TUNNEL_INFO *t) {
             // The algorithm decides whether the key pieces are written, not the key or its
             // length. The next row has a key but no algorithm and must send neither inkey nor
             // keylen.
             t->Encryptalgo = 3;
             t->KeyLen = 0;
         },
         QN_RTCLttTunnelServerAdd,
         std::string("13 ") + base + " passive=1 tcptun=2 sla=0,0,0,0,0,0,0,0 encryptalgo=3 inkey= keylen=0"},
        {"no algorithm: no key whatever it holds", [](QN_RTC_LTT_TUNNEL_INFO *t) { strcpy(t->Key, "abc"); },
         QN_RTCLttTunnelServerAdd, std::string("13 ") + base + " passive=1 tcptun=2 sla=0,0,0,0,0,0,0,0"},
        {"mode 1 sends nothing", [](QN_RTC_LTT_TUNNEL_INFO *t) { t->Mode = 1; }, QN_RTCLttTunnelServerAdd,
         std::string("13 ") + base + " passive=1 tcptun=2 sla=0,0,0,0,0,0,0,0"},
        {"mode 2 with its buddy",
         [](QN_RTC_LTT_TUNNEL_INFO *t) {
             // Mode 2 is written together with the buddy's connection id, whereas the row above
             // shows that mode 1 leaves no trace in the request.
             t->Mode = 2;
             t->BuddyConnId = 9;
         },
         QN_RTCLttTunnelServerAdd,
         std::string("13 ") + base + " passive=1 tcptun=2 sla=0,0,0,0,0,0,0,0 mode=2 buddyConnId=9"},
        {"delete", [](QN_RTC_LTT_TUNNEL_INFO *) {}, QN_RTCLttTunnelDel, "14 vni=3 netid=1 label=2"},
        {"delete with its time stamp", [](QN_RTC_LTT_TUNNEL_INFO *t) { t->Timestamp = 123; }, QN_RTCLttTunnelDel,
         "14 vni=3 netid=1 label=2 timestamp=123"},
    };
    for (const auto &c : cases) {
        // Each row needs its own record, because the add calls write Passive into the one they are
        // given.
        QN_RTC_LTT_TUNNEL_INFO t = Client();
        c.Edit(&t);
        EXPECT_EQ(c.Call(&t), 0) << c.What;
        EXPECT_EQ(peer_.Requests().back(), c.Want) << c.What;
    }
    // Only the delay value goes into the request; the second member, the load time stamp, is not
    // sent. Unlike the tunnel requests, this text ends with a newline.
    QN_CONN_CONF_PARAM p = {300, 0};
    EXPECT_EQ(QN_RTCConfigConnParam(&p), 0);
    EXPECT_EQ(peer_.Requests().back(), "17 max_delay_bottom: 300\n");
}

TEST_F(Ltt, PassiveIsSetInTheCallersRecordAndCodesPassThrough)
{
    QN_RTC_LTT_TUNNEL_INFO t = Client();
    // The code stays in force for later requests too, so the server add and the client add below
    // both get -2.
    peer_.SetReplyCode(-2);
    LogText(true);
    EXPECT_EQ(QN_RTCLttTunnelServerAdd(&t), -2);
    EXPECT_EQ(t.Passive, 1) << "also when the datapath refuses";
    EXPECT_NE(LogText().find("dispatch error code is -2\n"), std::string::npos);
    EXPECT_EQ(QN_RTCLttTunnelClientAdd(&t), -2);
    // The client add puts back to 0 what the server add had set to 1, so one record can be used
    // for either end.
    EXPECT_EQ(t.Passive, 0);
    // Taken before the null calls, so that an unchanged count proves they were refused with -1
    // before a request went out.
    const size_t sent = peer_.Requests().size();
    EXPECT_EQ(QN_RTCLttTunnelServerAdd(nullptr), -1);
    EXPECT_EQ(QN_RTCLttTunnelClientAdd(nullptr), -1);
    EXPECT_EQ(QN_RTCLttTunnelDel(nullptr), -1);
    EXPECT_EQ(QN_RTCConfigConnParam(nullptr), -1);
    EXPECT_EQ(QN_RTCGetConnParam(nullptr), -1);
    EXPECT_EQ(peer_.Requests().size(), sent) << "nothing sent for a null record";
    // With no server there is no datapath code to pass on, and the calls report the dispatch
    // failure itself. That keeps it apart from a refusal by the datapath such as the -2 above.
    peer_.StopServer();
    EXPECT_EQ(QN_RTCLttTunnelDel(&t), -QN_RTC_ERROR_DISPATCH_FAILED);
    QN_CONN_CONF_PARAM p = {};
    EXPECT_EQ(QN_RTCGetConnParam(&p), -QN_RTC_ERROR_DISPATCH_FAILED);
    // Starts at a value other than 0 to show that a failed dump writes the count and does not
    // merely leave it alone.
    int32_t count = 5;
    EXPECT_EQ(QN_RTCLttTunnelGetAll(&count), nullptr);
    EXPECT_EQ(count, 0);
}

TEST_F(Ltt, TheTunnelKeyNeverReachesTheLog)
{
    QN_RTC_LTT_TUNNEL_INFO t = Client();
    t.Encryptalgo = 1;
    strcpy(t.Key, "0123456789abcdef");
    // Matches the 16 characters of the key; the log is expected to show the same number of
    // asterisks.
    t.KeyLen = 16;
    peer_.SetReplyCode(-22); // an error line also writes the thread's flex log out
    LogText(true);
    EXPECT_EQ(QN_RTCLttTunnelClientAdd(&t), -22);
    EXPECT_NE(peer_.Requests().back().find(" inkey=0123456789abcdef keylen=16"), std::string::npos)
        << "the datapath gets the key";
    const std::string log = LogText();
    // Searches the whole log, including the flex log dump. The last check below confirms that this
    // dump was really written, since otherwise the key's absence would prove little.
    EXPECT_EQ(log.find("0123456789abcdef"), std::string::npos) << log;
    EXPECT_NE(log.find(" inkey=**************** keylen=16"), std::string::npos) << log;
    EXPECT_NE(log.find("dump flexlog"), std::string::npos) << log;
}

TEST_F(Ltt, TunnelDumpReader)
{
    // Count is the value left after the call, also on failure: the block before the 32-character
    // state was read completely, so that row expects 1 although no list is returned. A state may
    // have at most 31 characters. The 31-character row builds its text from kFull by skipping 10
    // characters, the length of "{1:2:3} Up". Logged is null where no error is expected.
    struct Case {
        const char *What;
        std::string Reply;
        bool Ok;
        int32_t Count;
        std::vector<std::string> Want;
        const char *Logged;
    } cases[] = {
        {"no block at all", "No memory for conn list.\n", true, 0, {}, nullptr},
        {"two blocks, the last first",
         Block(1, 2, 3, "Up", true) + Block(4, 5, 6, "Down", false),
         true,
         2,
         {kPlain, kFull},
         nullptr},
        {"the connection layer's own form: no Passive, no Eng- lines",
         Block(4, 5, 6, "Down", false),
         true,
         1,
         {kPlain},
         nullptr},
        {"no Buddy line",
         Block(4, 5, 6, "Down", false, false),
         true,
         1,
         {"{4:5:6} Down passive=0 buddy=0:0:0 policy=42 alarm=1,0,1 lat=10,0 jit=11,12 tx=13,14 rx=15,16 "
          "eng=0,0,0,0,0,0,0,0 user=100,200,3,4 tun=1000,2000,30,40"},
         nullptr},
        {"a state of 31 characters",
         Block(1, 2, 3, std::string(31, 's'), true),
         true,
         1,
         {std::string("{1:2:3} ") + std::string(31, 's') + std::string(kFull).substr(10)},
         nullptr},
        {"a state of 32 characters",
         Block(1, 2, 3, "Up", true) + Block(4, 5, 6, std::string(32, 's'), true),
         false,
         1,
         {},
         "tunnel state is overflow"},
        {"a missing PolicyId",
         [] {
             std::string b = Block(4, 5, 6, "Down", false);
             // Removes exactly one line, prefix and newline included, so the lines around it stay
             // well formed and only the missing field can cause the failure.
             b.erase(b.find("{4:5:6} PolicyId"), strlen("{4:5:6} PolicyId: 42\n"));
             return b;
         }(),
         false,
         0,
         {},
         "Parse for Tunnel PolicyId error"},
        {"two separators in a row",
         [] {
             std::string b = Block(4, 5, 6, "Down", false);
             // The first number still reads as 100, and the second separator then stands where the
             // received bytes should begin, so the error names RxBytes.
             b.replace(b.find("100,200"), 7, "100,,200");
             return b;
         }(),
         false,
         0,
         {},
         "Parse for Tunnel User RxBytes error"},
        {"a block without its counters",
         "Conn {1:2:3} [1]\n{1:2:3} State: Up\n",
         false,
         0,
         {},
         "Parse for Tunnel PolicyId error"},
    };
    for (const auto &c : cases) {
        peer_.SetReplyText(c.Reply);
        LogText(true);
        // Starts at -1, so the rows expecting 0 only pass if the reader writes the count itself.
        int32_t count = -1;
        QN_LIST_HEAD *head = QN_RTCLttTunnelGetAll(&count);
        EXPECT_EQ(head != nullptr, c.Ok) << c.What;
        EXPECT_EQ(count, c.Count) << c.What;
        // Only a successful read hands over a list, which the caller must then release. After a
        // failure the result is null, even if some blocks had already been read.
        if (head != nullptr) {
            EXPECT_EQ(Describe(head), c.Want) << c.What;
            QN_RTCLttTunnelRelease(head);
        }
        if (c.Logged != nullptr) {
            // A failure leaves two traces in the log: the message naming the field, and the
            // general line.
            EXPECT_NE(LogText().find(c.Logged), std::string::npos) << c.What;
            EXPECT_NE(LogText().find("Get tunnel info error: "), std::string::npos) << c.What;
        }
        // The dump request is the command number and a blank with no arguments, whatever the reply
        // turns out to be.
        EXPECT_EQ(peer_.Requests().back(), "16 ");
    }
    // The count pointer is required, and null is refused with a null list. The release, in
    // contrast, accepts null.
    EXPECT_EQ(QN_RTCLttTunnelGetAll(nullptr), nullptr);
    QN_RTCLttTunnelRelease(nullptr);
}

TEST_F(Ltt, OneTunnelIsACopyOfTheLastListed)
{
    // Two blocks have the ids 1:2:3 and differ in their state, which shows which one is returned:
    // the later one in the reply.
    peer_.SetReplyText(Block(1, 2, 3, "First", true) + Block(4, 5, 6, "Down", false) + Block(1, 2, 3, "Last", true));
    QN_RTC_LTT_TUNNEL_INFO *t = QN_RTCLttTunnelGetOne(1, 2, 3);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->State, "Last");
    // The result is a single record owned by the caller, so it is freed directly and not with the
    // list release.
    QN_LibrtcMemFree(t);
    LogText(true);
    // A tunnel that is not in a filled list gives null without the "list is empty" message. Only
    // the empty reply below produces that line, so the log tells the two cases apart.
    EXPECT_EQ(QN_RTCLttTunnelGetOne(7, 7, 7), nullptr);
    EXPECT_EQ(LogText().find("list is empty"), std::string::npos);
    peer_.SetReplyText("");
    EXPECT_EQ(QN_RTCLttTunnelGetOne(1, 2, 3), nullptr);
    EXPECT_NE(LogText().find("list is empty \n"), std::string::npos);
}

TEST_F(Ltt, LoadTimeOfTheSettingsText)
{
    // Only a line that starts with "LoadTime:" and ends with a newline counts, so a blank before
    // the colon or a missing newline leaves 77 in place and still returns 0. A value that is no
    // number returns -11 and sets the stamp to 0. Of two such lines the first wins, giving 5; the
    // cmd file reader further down takes the last.
    struct Case {
        const char *Reply;
        int32_t Want;
        uint64_t Stamp; // the caller's 77 when unchanged
    } cases[] = {
        {"version: 1\nLoadTime: 4096\nnetid: 1\n", 0, 4096},
        {"LoadTime: 1765771200123\n", 0, 1765771200123ULL},
        {"LoadTime: soon\n", -11, 0},
        {"LoadTime : 5\n", 0, 77},
        {"Get Config Failed,ret=-12\n", 0, 77},
        {"no colon here\nLoadTime: 9\n", 0, 9},
        {"LoadTime: 9", 0, 77},
        {"", 0, 77},
        {"LoadTime: 5\nLoadTime: 6\n", 0, 5},
    };
    for (const auto &c : cases) {
        peer_.SetReplyText(c.Reply);
        // Both members start with known values: 77 shows whether the stamp was written, and the 1
        // must survive because reading the load time does not touch the delay.
        QN_CONN_CONF_PARAM p = {1, 77};
        EXPECT_EQ(QN_RTCGetConnParam(&p), c.Want) << c.Reply;
        EXPECT_EQ(p.LoadTimestamp, c.Stamp) << c.Reply;
        EXPECT_EQ(p.MaxDelayBottom, 1U);
        EXPECT_EQ(peer_.Requests().back(), "18 ");
    }
}

// ---- The /proc back end's texts and readers ----

FILE *Text(const std::string &S)
{
    // fmemopen reads from the caller's buffer without copying it, so the string has to outlive
    // this function. Adding another string can move the earlier ones, so a stream must be closed
    // before the next call, as both users do.
    static std::vector<std::string> keep;
    keep.push_back(S);
    // The cast is needed because fmemopen takes a non-const pointer; mode "r" does not write to
    // it. The empty-file row opens a buffer of size 0, which the C library has to accept.
    return fmemopen(const_cast<char *>(keep.back().data()), keep.back().size(), "r");
}

TEST(LttProc, AddAndDeleteLines)
{
    QN_RTC_LTT_TUNNEL_INFO t = Client();
    t.SessionId = 5; // never on the /proc line
    // The /proc form starts with + for an add or - for a delete and ends with a newline, where the
    // dispatch form has a command number.
    EXPECT_EQ(
        _QN_RTCLttTunnelAddText(&t, true),
        "+vni=3 netid=1 label=2 localip=10.0.0.1 peerip=10.0.0.2 link=5,0,0,0,0,0 tcptun=2 sla=0,0,0,0,0,0,0,0\n");
    // One text function serves both ends here: Passive in the record replaces the link piece with
    // passive=1. Type 7 is written as type=1, just as type 5 is in the dispatch request.
    t.Passive = 1;
    t.Type = 7;
    t.Mode = 2;
    t.BuddyConnId = 9;
    t.KeepAliveTimeout = 30;
    EXPECT_EQ(_QN_RTCLttTunnelAddText(&t, true), "+vni=3 netid=1 label=2 localip=10.0.0.1 peerip=10.0.0.2 passive=1 "
                                                 "type=1 keepalive=0,30 tcptun=2 sla=0,0,0,0,0,0,0,0 mode=2 "
                                                 "buddyConnId=9\n");
    EXPECT_EQ(_QN_RTCLttTunnelDelText(&t, true), "-vni=3 netid=1 label=2\n");
    // The time stamp is appended only when it is set; the line before, with 0, has no such piece.
    t.Timestamp = 123;
    EXPECT_EQ(_QN_RTCLttTunnelDelText(&t, true), "-vni=3 netid=1 label=2 timestamp=123\n");
}

TEST(LttProc, TunnelTable)
{
    // A complete table line of 27 columns separated by blanks. Some columns hold several numbers
    // joined by commas or slashes, and many of these differ so that mixed-up positions show in the
    // checks below.
    const std::string line = "1:2:3 0 1 2 4,5,6,7,8,9 100 10.0.0.1 10.0.0.2 a b c 3,9 2/1 Up 0 1 5 10/12 3/4 0/0/1/1 "
                             "8/9 1/1 0/0/0/0 123 77 1000/2000/10/20 1500/2500/15/25\n";
    std::string second = line;
    // Replaces only the five characters of the id triple, so the second line is as valid as the
    // first and can be told apart by its network id 4.
    second.replace(0, 5, "4:5:6");
    // Cutting at the last blank drops the final column, which leaves 26.
    std::string shortLine = line.substr(0, line.rfind(' ')) + "\n";
    std::string badLinks = line;
    // The column is still there but holds five numbers instead of six, so the column count is
    // right and the links themselves must be refused.
    badLinks.replace(badLinks.find("4,5,6,7,8,9"), 11, "4,5,6,7,8");
    std::string badStamp = line;
    // The blanks in the search text make it match the whole column and not digits inside another
    // number; the replacement keeps them so that the number of columns does not change.
    badStamp.replace(badStamp.find(" 123 "), 5, " x12 ");
    // Count also holds for failures: lines read before the bad one stay counted, so the row with
    // 26 columns expects 1. A file with just the header is a valid empty table, while a file
    // without even that line is a read failure.
    struct Case {
        const char *What;
        std::string Text;
        int Want;
        int32_t Count;
        std::vector<uint32_t> NetIds;
    } cases[] = {
        {"one line", "header\n" + line, 0, 1, {1}},
        {"two lines, the last first", "header\n" + line + second, 0, 2, {4, 1}},
        {"only the header", "header\n", 0, 0, {}},
        {"empty file", "", -QN_RTC_ERROR_FGETS_FAILED, 0, {}},
        {"26 columns", "header\n" + line + shortLine, -QN_RTC_ERROR_BUFF_PARSE, 1, {}},
        {"five links", "header\n" + badLinks, -QN_RTC_ERROR_BUFF_PARSE, 0, {}},
        {"a time stamp that is no number", "header\n" + badStamp, -QN_RTC_ERROR_BUFF_PARSE, 0, {}},
    };
    // This test has no fixture, and the memory module has to be ready before entries are created
    // and later given to QN_LibrtcMemFree.
    ASSERT_EQ(QN_LibrtcMemModuleEnsure(), 0);
    for (const auto &c : cases) {
        QN_LIST_HEAD head;
        // The reader adds to a list supplied by the caller, so the head must be a valid empty list
        // first.
        QN_InitListHead(&head);
        int32_t count = 0;
        FILE *fp = Text(c.Text);
        EXPECT_EQ(_QN_RTCProcLttTunnelTableRead(fp, &head, &count), c.Want) << c.What;
        fclose(fp);
        EXPECT_EQ(count, c.Count) << c.What;
        std::vector<uint32_t> ids;
        QN_RTC_LTT_TUNNEL_INFO *t;
        QN_ListForEachEntry(t, &head, list) ids.push_back(t->NetId);
        // After a failure the list may still hold earlier entries, so the ids are compared only
        // for successful rows.
        if (c.Want == 0) {
            EXPECT_EQ(ids, c.NetIds) << c.What;
        }
        // The detailed checks suit only the row with the single original line; the two-line row
        // has the second tunnel at the head.
        if (c.Want == 0 && c.Count == 1) {
            QN_RTC_LTT_TUNNEL_INFO *r = QN_ListFirstEntry(&head, QN_RTC_LTT_TUNNEL_INFO, list);
            EXPECT_EQ(r->Label, 2U);
            EXPECT_EQ(r->VNI, 3U);
            EXPECT_EQ(r->Type, 1U);
            EXPECT_EQ(r->Mode, 2U);
            EXPECT_EQ(r->Link[0], 4U);
            EXPECT_EQ(r->Link[5], 9U);
            EXPECT_EQ(r->PolicyID, 100U);
            EXPECT_EQ(r->SrcIP, 0x0A000001U);
            EXPECT_EQ(r->DstIP, 0x0A000002U);
            EXPECT_EQ(r->KeepAliveInterval, 3U);
            EXPECT_EQ(r->KeepAliveTimeout, 9U);
            EXPECT_EQ(r->TcpTun, 2U);
            EXPECT_EQ(r->UdpTun, 1U);
            EXPECT_STREQ(r->State, "Up");
            EXPECT_EQ(r->WanId, 1U);
            EXPECT_EQ(r->Probetimeout, 5U);
            // The second number of the pair 10/12 is the real-time one; the jitter pair 3/4 is
            // read the same way.
            EXPECT_EQ(r->RtLatency, 12U);
            EXPECT_EQ(r->RtJitter, 4U);
            EXPECT_EQ(r->RtSendLossRate, 1U);
            EXPECT_EQ(r->PreEngRtLatency, 9U);
            EXPECT_EQ(r->PreEngRtJitter, 1U);
            EXPECT_EQ(r->Timestamp, 123U);
            EXPECT_EQ(r->SessionId, 77U);
            // The last of the four counters in 1000/2000/10/20; the tunnel's counterpart is the 25
            // in the next column.
            EXPECT_EQ(r->RxPkts, 20U);
            EXPECT_EQ(r->TunnelRxPkts, 25U);
        }
        // The reader's caller releases the list after a failure; the head's own memory is ours.
        QN_RTC_LTT_TUNNEL_INFO *n;
        // The safe form remembers the next entry in n before the body runs, which is needed
        // because the body frees the current one.
        QN_ListForEachEntrySafe(t, n, &head, list)
        {
            // The entry is unlinked before its memory goes, so the list never points to freed
            // memory.
            QN_ListDelInit(&t->list);
            QN_LibrtcMemFree(t);
        }
    }
}

TEST(LttProc, CmdFileLoadTime)
{
    // Here the last LoadTime line wins, so 5 followed by 6 gives 6. A line without its newline
    // counts as an overflow, as does one of 1100 characters, and both leave 77 untouched. A value
    // that is no number is a parse error and sets the stamp to 0.
    struct Case {
        std::string Text;
        int32_t Want;
        uint64_t Stamp;
    } cases[] = {
        {"max_delay_bottom: 100\nLoadTime: 123\n", 0, 123},
        {"LoadTime : 5\n", 0, 77},
        {"LoadTime: 5\nLoadTime: 6\n", 0, 6},
        {"LoadTime: 5", -QN_RTC_ERROR_BUFF_OVERFLOW, 77},
        {"LoadTime: x\n", -QN_RTC_ERROR_BUFF_PARSE, 0},
        {std::string(1100, 'a') + "\n", -QN_RTC_ERROR_BUFF_OVERFLOW, 77},
    };
    for (const auto &c : cases) {
        // The stamp starts at 77, a value that none of the texts contains, so an unwritten stamp
        // can be told from one that was set to 0.
        QN_CONN_CONF_PARAM p = {0, 77};
        FILE *fp = Text(c.Text);
        EXPECT_EQ(_QN_RTCProcConnParamRead(fp, "cmd", &p), c.Want) << c.Text;
        fclose(fp);
        EXPECT_EQ(p.LoadTimestamp, c.Stamp) << c.Text;
    }
}

} // namespace
