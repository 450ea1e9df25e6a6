/*
 * Checks which dispatch requests the owner may make without being root. The first table asks by
 * module and type alone, the second by whole request frames, where the payload text can matter
 * too. The two differ for engine type 15: the bare pair is refused, but a frame that only sets the
 * capture file count is allowed. Frame tests register a memory module before they allocate a
 * descriptor and free every descriptor before the module goes away.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "tessel/common/dispatch_access.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/qn_mem.h"

namespace {

struct AccessCase {
    uint8_t Module;
    uint16_t Type;
    bool OwnerMay;
    const char *What;
};

// The owner reads, dumps and switches captures; every change of datapath state is root's.
const AccessCase kCases[] = {
    {QN_DISPATCH_MOD_DISPATCH, 3, true, "version"},
    {QN_DISPATCH_MOD_DISPATCH, 5, false, "set dispatch buffers"},
    {QN_DISPATCH_MOD_LOG, 2, true, "log listing"},
    {QN_DISPATCH_MOD_LOG, 1, false, "log level and rate limit"},
    {QN_DISPATCH_MOD_IPSET, 10, true, "one set's listing"},
    {QN_DISPATCH_MOD_IPSET, 1, false, "set commands (create, destroy, add)"},
    {QN_DISPATCH_MOD_IPSET, 11, false, "set version"},
    {QN_DISPATCH_MOD_QNCONN, 16, true, "tunnel dump the GUI reads"},
    {QN_DISPATCH_MOD_QNCONN, 17, false, "global arguments"},
    {QN_DISPATCH_MOD_QNCONN, 240, false, "connection-state acknowledgement"},
    {QN_DISPATCH_MOD_NETIO, 22, true, "virtual address the GUI reads"},
    {QN_DISPATCH_MOD_NETIO, 15, true, "capture on/off"},
    {QN_DISPATCH_MOD_NETIO, 17, true, "capture folder"},
    {QN_DISPATCH_MOD_NETIO, 1, false, "interface add"},
    {QN_DISPATCH_MOD_NETIO, 21, false, "virtual address set"},
    {QN_DISPATCH_MOD_NETIO, 14, false, "interface notification"},
    {QN_DISPATCH_MOD_DATAPATH, 1, true, "flow listing"},
    {QN_DISPATCH_MOD_DATAPATH, 17, true, "DNS rule listing the diagnosis dump reads"},
    {QN_DISPATCH_MOD_DATAPATH, 22, true, "DNS proxy rule listing the diagnosis dump reads"},
    {QN_DISPATCH_MOD_DATAPATH, 33, true, "authentication rule listing"},
    {QN_DISPATCH_MOD_DATAPATH, 18, false, "DNS rule add"},
    {QN_DISPATCH_MOD_DATAPATH, 23, false, "DNS proxy rule add"},
    {QN_DISPATCH_MOD_DATAPATH, 34, false, "authentication rule add"},
    {QN_DISPATCH_MOD_DATAPATH, 28, false, "flush LAN online statistics"},
    {QN_DISPATCH_MOD_DATAPATH, 31, false, "flow revalidation"},
    {QN_DISPATCH_MOD_ENGINE, 303, true, "engine setting read"},
    {QN_DISPATCH_MOD_ENGINE, 3, false, "engine setting update"},
    {QN_DISPATCH_MOD_ENGINE, 10, true, "engine capture on/off"},
    {QN_DISPATCH_MOD_ENGINE, 15, false, "engine command (only its capture file count, by its text)"},
    {QN_DISPATCH_MOD_ENGINE, 11, false, "host fairness switch"},
    {QN_DISPATCH_MOD_ENGINE, 310, true, "engine capture state"},
    {QN_DISPATCH_MOD_ACS, 1, false, "access name create"},
    {QN_DISPATCH_MOD_SECURITY, 1, false, "security keep-alive"},
    {QN_DISPATCH_MOD_STATS, 1, true, "statistics"},
    {QN_DISPATCH_MOD_PROCESSOR, 4, true, "transmit worker statistics"},
    {QN_DISPATCH_MOD_PROCESSOR, 5, false, "past the processor types"},
    {QN_DISPATCH_MOD_UNSPEC, 0, false, "module without handler"},
    {QN_DISPATCH_MOD_DEBUG, 1, false, "unlisted module"},
};

TEST(DispatchAccess, OwnerGetsReadsDumpsAndCaptureSwitchesOnly)
{
    // EXPECT lets the loop go through the whole table after a mismatch. The module is cast to int
    // for the message because a uint8_t would be printed as a character.
    for (const AccessCase &c : kCases)
        EXPECT_EQ(QN_DispatchOwnerMay(c.Module, c.Type), c.OwnerMay)
            << c.What << " (" << int(c.Module) << "/" << c.Type << ")";
}

// A null Text leaves the frame with its header only, while "" goes through QN_DispatchPut with
// length 0; for engine type 15 both are refused, as there is no command to recognise.
struct RequestCase {
    uint8_t Module;
    uint16_t Type;
    const char *Text; // null: no payload
    bool OwnerMay;
};

// Whole requests: the engine's capture switch and its file count are the owner's (the diagnosis
// sends them); every other engine command changes the engine and stays root's, whatever it
// looks like.
const RequestCase kRequests[] = {
    {QN_DISPATCH_MOD_ENGINE, 10, "engine=0 1", true},
    {QN_DISPATCH_MOD_ENGINE, 10, "engine=0 0", true},
    {QN_DISPATCH_MOD_ENGINE, 15, "engine=0 pcapFileNum: 1", true},
    {QN_DISPATCH_MOD_ENGINE, 15, "engine=3 pcapFileNum 255\n", true},
    {QN_DISPATCH_MOD_ENGINE, 15, "engine=0\tpcapFileNum:\t2 ", true},
    {QN_DISPATCH_MOD_ENGINE, 15, "engine=0 tcpFlags: 0x182000", false},
    {QN_DISPATCH_MOD_ENGINE, 15, "engine=0 pcapFileSize: 1", false},
    {QN_DISPATCH_MOD_ENGINE, 15, "engine=0 pcapFilterIp: 0a000001/32", false},
    {QN_DISPATCH_MOD_ENGINE, 15, "engine=0 pcapFileNumber: 1", false},
    {QN_DISPATCH_MOD_ENGINE, 15, "engine=0 pcapFileNum: 1 tcpFlags 0", false},
    {QN_DISPATCH_MOD_ENGINE, 15, "engine=0 pcapFileNum: 1\ntcpFlags: 0", false},
    {QN_DISPATCH_MOD_ENGINE, 15, "engine=0 pcapFileNum:", false},
    {QN_DISPATCH_MOD_ENGINE, 15, "engine=0 pcapFileNum: -1", false},
    {QN_DISPATCH_MOD_ENGINE, 15, "engine=0 pcapFileNum: 0x10", false},
    {QN_DISPATCH_MOD_ENGINE, 15, "engine=0 pcapFileNum: 12345678901", false},
    {QN_DISPATCH_MOD_ENGINE, 15, "engine=0pcapFileNum: 1", false},
    {QN_DISPATCH_MOD_ENGINE, 15, "engine=1000 pcapFileNum: 1", false},
    {QN_DISPATCH_MOD_ENGINE, 15, "ENGINE=0 pcapFileNum: 1", false},
    {QN_DISPATCH_MOD_ENGINE, 15, " engine=0 pcapFileNum: 1", false},
    {QN_DISPATCH_MOD_ENGINE, 15, "", false},
    {QN_DISPATCH_MOD_ENGINE, 15, nullptr, false},
    {QN_DISPATCH_MOD_ENGINE, 3, "engine=0 0", false},
    {QN_DISPATCH_MOD_ENGINE, 14, "engine=0 pcapFileNum: 1", false},
    {QN_DISPATCH_MOD_NETIO, 15, "1", true},
    {QN_DISPATCH_MOD_LOG, 1, "engine=0 pcapFileNum: 1", false},
};

// Descriptors from a memory module of the test's own.
class DispatchAccessRequest : public testing::Test {
protected:
    void SetUp() override
    {
        // sizeof counts the terminating NUL of the name, so one is subtracted to pass the length
        // of the text.
        mod_ = QN_MemModRegister("access_test", sizeof("access_test") - 1);
        ASSERT_GE(mod_, 0);
        // Descriptors are allocated from the module named by this global, so it has to be set
        // before the first QN_DispatchAllocDesc.
        g_MemModId = mod_;
    }
    void TearDown() override
    {
        QN_MemModUnRegister(mod_);
        // Back to the value for no module, so that nothing after this test allocates from the one
        // just unregistered.
        g_MemModId = -1;
    }
    int32_t mod_ = -1;
};

TEST_F(DispatchAccessRequest, OwnerGetsTheEngineCaptureSwitchAndItsFileCountOnly)
{
    // The engine command has to match from its first to its last character. A trailing newline or
    // blank is tolerated, as in "pcapFileNum 255\n", but a second setting after the count is
    // refused, or it would be carried along with the permitted one. The same text under engine
    // type 14 or the log module is refused as well, so the text opens nothing but engine type 15.
    for (const RequestCase &c : kRequests) {
        QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(QN_DISPATCH_DEFAULT_BUF_SIZE);
        ASSERT_NE(d, nullptr);
        // The header comes first, as QN_DispatchPut then adds the text to the frame it describes.
        QN_DispatchInitHdr(d, c.Module, c.Type);
        if (c.Text != nullptr) {
            ASSERT_EQ(QN_DispatchPut(d, c.Text, static_cast<uint32_t>(strlen(c.Text))), 0);
        }
        EXPECT_EQ(QN_DispatchOwnerMayRequest(d), c.OwnerMay)
            << int(c.Module) << "/" << c.Type << " \"" << (c.Text != nullptr ? c.Text : "(none)") << "\"";
        QN_DispatchFreeDesc(d);
    }
}

// The text ends where the frame ends, NUL or not: bytes past its length are not read as part of it.
TEST_F(DispatchAccessRequest, EngineCommandTextEndsWithItsFrame)
{
    QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(QN_DISPATCH_DEFAULT_BUF_SIZE);
    ASSERT_NE(d, nullptr);
    QN_DispatchInitHdr(d, QN_DISPATCH_MOD_ENGINE, 15);
    const char text[] = "engine=0 pcapFileNum: 1 tcpFlags: 0";
    ASSERT_EQ(QN_DispatchPut(d, text, sizeof(text) - 1), 0);
    EXPECT_FALSE(QN_DispatchOwnerMayRequest(d));
    // The same bytes behind a frame cut after the count: only the count is the request.
    QN_DispatchHeader(d)->Length = QN_DISPATCH_HDR_LEN + static_cast<uint32_t>(strlen("engine=0 pcapFileNum: 1"));
    EXPECT_TRUE(QN_DispatchOwnerMayRequest(d));
    QN_DispatchFreeDesc(d);
}

} // namespace
