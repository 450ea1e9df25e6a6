// The reply handlers of the state reads on well-formed and malformed pages, and the datapath's
// feature list read through the real IMC client and server.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "librtc/rtc_mem.h"
#include "librtc/rtc_query.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/common/qn_flex_log.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace {

// Feeds hand-built reply bytes to the page handlers, and in the last test reads flags from a live
// server. Head and Entry make the parts of a page, and a test joins them with lengths that fit or
// deliberately do not. The handlers hang a node for each accepted record on head_ and count it in
// arg_, so the two must be renewed together between cases. The live test registers its module,
// starts server and client in that order, and undoes this in reverse.
std::string Head(uint32_t Total, uint32_t Count, uint32_t Next, uint8_t Last, uint32_t DataLen)
{
    QN_CONF_MULTI_ENTRY_MSG_HEAD h;
    memset(&h, 0, sizeof(h));
    h.TotalCount = Total;
    h.Count = Count;
    h.NextOffset = Next;
    h.IsLastEntry = Last;
    h.DataLen = DataLen;
    return std::string(reinterpret_cast<const char *>(&h), sizeof(h));
}

// The deltas falsify only the length fields, not the bytes that follow. Entry(0, 0, 8) announces 8
// bytes more than it holds; Entry(1, 0, 0, 8) keeps the outer length right and overstates the
// inner block.
std::string Entry(uint8_t Tcp, uint8_t Udp, int32_t DataLenDelta = 0, int32_t LttLenDelta = 0)
{
    QN_IMC_CONN_INFO info;
    memset(&info, 0, sizeof(info));
    info.Config.TcpTunNum = Tcp;
    info.Config.UdpTunNum = Udp;
    const uint32_t n = static_cast<uint32_t>(Tcp) + Udp;
    std::string ltt;
    // Without tunnels the block is left out altogether, and the flag in the entry head is 0 to
    // match.
    if (n != 0) {
        QN_IMC_CONN_LTT_INFO block;
        memset(&block, 0, sizeof(block));
        block.TcpTunNum = Tcp;
        block.UdpTunNum = Udp;
        block.DataLen = static_cast<uint16_t>(n * sizeof(QN_IMC_CONN_LTT_ENTRY_INFO) + LttLenDelta);
        ltt.assign(reinterpret_cast<const char *>(&block), sizeof(block));
        for (uint32_t i = 0; i < n; i++) {
            QN_IMC_CONN_LTT_ENTRY_INFO e;
            memset(&e, 0, sizeof(e));
            // TCP entries come first with state 1, UDP ones follow with state 2, so a test can
            // tell from the states whether the order was kept.
            e.State = i < Tcp ? 1 : 2;
            ltt.append(reinterpret_cast<const char *>(&e), sizeof(e));
        }
    }
    // The length covers the connection and its LTT block but not this head.
    QN_IMC_CONN_INFO_HEAD head = {static_cast<uint8_t>(n != 0), 0,
                                  static_cast<uint16_t>(sizeof(info) + ltt.size() + DataLenDelta)};
    return std::string(reinterpret_cast<const char *>(&head), sizeof(head)) +
           std::string(reinterpret_cast<const char *>(&info), sizeof(info)) + ltt;
}

class RtcQuery : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QN_LibrtcMemModuleRegister(), 0);
        // Taken from the librtc allocator rather than the stack, because the list is handed to
        // QN_RTCQNConnNodeListRelease as a whole.
        head_ = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD)));
        QN_InitListHead(head_);
        arg_ = {head_, 0};
    }
    void TearDown() override
    {
        // Before the unregister, since the list was allocated through that memory module.
        QN_RTCQNConnNodeListRelease(head_);
        QN_LibrtcMemModuleUnregister();
    }
    QN_LIST_HEAD *head_ = nullptr;
    QN_RtcQNConnListCount arg_;
};

TEST_F(RtcQuery, ConnectionPages)
{
    // Nodes can be non-zero although Rc is an error: when the next offset equals the requested one
    // (5 and 5) on a page that is not the last, the entry is already on the list before -22 is
    // returned. Going on would request the same page forever.
    const struct {
        const char *Name;
        std::string Data;
        uint32_t Next;
        uint8_t Last;
        uint32_t RequestOffset;
        int Rc;
        uint32_t Nodes;
        bool Continue;
    } cases[] = {
        {"one plain entry, last", Entry(0, 0), 1, 1, 0, 0, 1, false},
        {"LTT tunnels", Entry(2, 1), 1, 1, 0, 0, 1, false},
        {"more pages", Entry(0, 0), 1, 0, 0, 0, 1, true},
        {"entry longer than the page", Entry(0, 0, 8), 1, 1, 0, -22, 0, false},
        {"entry shorter than a connection", Entry(0, 0, -8), 1, 1, 0, -22, 0, false},
        {"LTT block longer than its entry", Entry(1, 0, 0, 8), 1, 1, 0, -22, 0, false},
        {"next offset does not move", Entry(0, 0), 5, 0, 5, -22, 1, false},
        {"empty page", "", 0, 1, 0, 0, 0, false},
    };
    for (const auto &c : cases) {
        QN_RTCQNConnNodeListRelease(head_);
        head_ = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD)));
        QN_InitListHead(head_);
        // arg_ holds the list pointer itself, so it has to be set again after head_ is replaced;
        // this also restarts the count.
        arg_ = {head_, 0};
        // The head claims one entry in all cases, even for the empty page, where a data length of
        // 0 must still give no nodes and no error.
        std::string reply = Head(10, 1, c.Next, c.Last, static_cast<uint32_t>(c.Data.size())) + c.Data;
        QN_CONF_MULTI_REQUEST_HEAD req = {c.RequestOffset, 0, QN_CONF_MULTI_MAX_DATA_LEN};
        BOOL more = FALSE;
        EXPECT_EQ(_QN_ConnectionGetAllProcess(&req, sizeof(req), reply.data(), reply.size(), &more, &arg_), c.Rc)
            << c.Name;
        EXPECT_EQ(arg_.Count, c.Nodes) << c.Name;
        EXPECT_EQ(more != FALSE, c.Continue) << c.Name;
        if (c.Continue) {
            // The handler moves the offset inside the request, which makes the same request ready
            // to fetch the next page.
            EXPECT_EQ(req.Offset, c.Next) << c.Name;
        }
    }
}

TEST_F(RtcQuery, LttEntriesLandInOrder)
{
    std::string reply = Entry(2, 1);
    reply = Head(1, 1, 1, 1, static_cast<uint32_t>(reply.size())) + reply;
    QN_CONF_MULTI_REQUEST_HEAD req = {0, 0, 0};
    BOOL more = FALSE;
    ASSERT_EQ(_QN_ConnectionGetAllProcess(&req, sizeof(req), reply.data(), reply.size(), &more, &arg_), 0);
    // The cast works only while the list link is the first member of the node.
    auto *node = reinterpret_cast<QN_RTCConnectionListNode *>(head_->next);
    EXPECT_EQ(node->LttInfo[0].State, 1);
    EXPECT_EQ(node->LttInfo[1].State, 1);
    EXPECT_EQ(node->LttInfo[2].State, 2);
}

TEST_F(RtcQuery, LinkReplies)
{
    // One record is 136 bytes, as the table shows: two make 272, and 140 is one record plus 4
    // spare bytes, which are ignored.
    std::string link(sizeof(QN_IMC_LINK_INFO), '\0');
    const struct {
        const char *Name;
        std::string Reply;
        uint32_t Nodes;
    } cases[] = {
        {"no links", Head(0, 0, 0, 1, 0), 0},
        {"two links", Head(2, 2, 0, 1, 272) + link + link, 2},
        {"140 bytes", Head(1, 1, 0, 1, 140) + link + "abcd", 1},
        {"DataLen does not match", Head(1, 1, 0, 1, 300) + link, 0},
        {"short head", std::string(10, '\0'), 0},
    };
    for (const auto &c : cases) {
        QN_RTCQNConnNodeListRelease(head_);
        head_ = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD)));
        QN_InitListHead(head_);
        arg_ = {head_, 0};
        // Malformed replies return 0 too, so the node count is what tells them from good ones.
        EXPECT_EQ(_QN_LinkGetAllProcess(c.Reply.data(), c.Reply.size(), &arg_), 0) << c.Name;
        EXPECT_EQ(arg_.Count, c.Nodes) << c.Name;
    }
    QN_IMC_LINK_INFO info;
    // 100 bytes are less than one record; unlike the list handler, this one reports the short
    // reply as an error.
    EXPECT_EQ(_QN_LinkGetOneProcess(link.data(), 100, &info), -22);
    EXPECT_EQ(_QN_LinkGetOneProcess(link.data(), link.size(), &info), 0);
}

// The datapath's answer to module 2 operation 4: 122 words, flag i set to i % 3 == 0.
QN_ERR_T FeatureModule(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR *hdr = QN_ImcRequestHdr(Msg);
    if (hdr->OpType != QN_IMC_DATAPATH_OPTYPE_GET_FEATURE_LIST)
        return -EINVAL;
    uint32_t flags[122];
    for (uint32_t i = 0; i < 122; i++)
        flags[i] = i % 3 == 0;
    // The header is set up before the payload is attached to the same message.
    QN_ImcReplyInitHdr(Msg, 0);
    return QN_ImcSafeSetReplyPayload(Msg, flags, sizeof(flags)) == 0 ? 0 : -EIO;
}

TEST(RtcFeatureList, FlagsInIndexOrderAndACutReply)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    QN_FlexMsgInit();
    QN_FlexLogInit();
    // The port is chosen before server and client start, so that both use the same free one.
    QN_ImcSetServerPort(qnagenttest::FreeLoopbackPort(), 0);
    ASSERT_EQ(QN_ImcConfRegister(QN_IMC_MOD_DATAPATH, FeatureModule), 0);
    ASSERT_EQ(QN_ImcConfServerInit(), 0);
    ASSERT_EQ(QN_ImcConfClientInit(), 0);
    // 122 flags of 4 bytes are 488 bytes; a buffer of 400 holds the first 100.
    const struct {
        size_t Bytes;
        int Rc;
    } cases[] = {{488, 0}, {400, -ENOBUFS}}; // a cut reply is filled and answered -105
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Bytes);
        // 7 can't come from the module, which sends 0 or 1, so a flag that still has it was not
        // written.
        std::vector<BOOL> flags(122, 7);
        EXPECT_EQ(QN_RtcDatapathFeatureListGet(flags.data(), c.Bytes), c.Rc);
        for (size_t i = 0; i < 122; i++) {
            // With 400 bytes, flag 99 starts at byte 396 and must be filled, while flag 100 starts
            // at 400 and must keep its 7.
            const BOOL want = i * 4 < c.Bytes ? (i % 3 == 0) : 7; // words past the buffer untouched
            EXPECT_EQ(flags[i], want) << i;
        }
    }
    QN_ImcConfClientRelease();
    QN_ImcConfServerRelease();
    QN_ImcConfUnregister(QN_IMC_MOD_DATAPATH);
    QN_FlexMsgRelease();
}

} // namespace
