// The set text command language and dispatch module 6, with the text dump of type 10.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tessel/common/dispatch_frame.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_mem.h"
#include "tests/ipset/ipset_test_util.h"

using namespace ipsettest;

namespace {

// Code is meaningful only when the reply payload is exactly four bytes long; a reply of any other
// length is taken as text and gets Code 1. Text holds the raw payload bytes in both cases.
struct DispatchReply {
    int32_t Code;
    std::string Text;
};

// Builds one request, hands it straight to the handler on the calling thread and unpacks the
// answer. No other thread takes part, which is what lets the planted-name test below run its
// requests inside its own mount namespace.
DispatchReply Dispatch(uint16_t Type, const std::string &Payload)
{
    QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(0);
    EXPECT_NE(d, nullptr);
    QN_DispatchInitHdr(d, QN_DISPATCH_MOD_IPSET, Type);
    QN_DispatchPut(d, Payload.data(), static_cast<uint32_t>(Payload.size()));
    // Length counts the header as well as the payload, so this index is the byte right behind the
    // last payload byte. It must come after the Put calls, and the terminator itself is not
    // counted in Length.
    d->Buff[QN_DispatchHeader(d)->Length] = '\0';
    QN_DISPATCH_DESC *r = _QN_IpsetDispatchFunc(d);
    uint32_t len = QN_DispatchHeader(r)->Length - QN_DISPATCH_HDR_LEN;
    // A text reply yields 1, which is neither success nor one of the negative error codes, so a
    // test expecting 0 or -EINVAL cannot pass on text by mistake.
    DispatchReply out{len == 4 ? QN_DispatchGetRetCode(r) : 1, std::string(QN_DispatchPayload(r), len)};
    // The payload was copied into the string above, so the result stays valid after the reply is
    // released.
    QN_DispatchFreeDesc(r);
    return out;
}

// Sends the structure itself instead of a text line, so the command parser has no part in this
// path. The result 1 stands for a failed allocation and differs from both success and the negative
// codes.
int32_t ImcCode(uint16_t Op, const QN_CONF_IPSET &Conf)
{
    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    if (msg == nullptr)
        return 1;
    QN_ImcRequstInitHdr(msg, QN_IMC_MOD_IPSET, Op);
    QN_ImcSafeSetRequestPayload(msg, &Conf, sizeof(Conf));
    _QN_IPSetImcConfFunc(msg);
    // The handler answers inside the request message, so the code has to be read out before the
    // message is freed.
    int32_t code = QN_ImcReplyHdr(msg)->RetCode;
    QN_FlexMsgFree(msg);
    return code;
}

// Passes the parser's result out through Ret: above zero for a line that was taken, -EINVAL for
// one that was refused. The structure is not cleared here, so a test should read only fields the
// parser fills for that command.
QN_CONF_IPSET Parse(const std::string &Line, uint8_t *Op, int *Ret)
{
    QN_CONF_IPSET c;
    *Ret = QN_IPSetCmdParse(Line.c_str(), Line.size(), &c, Op);
    return c;
}

} // namespace

class CmdTest : public IpsetTest {
protected:
    void SetUp() override
    {
        IpsetTest::SetUp();
        // The minus one keeps the terminating NUL out of the name length. The module is registered
        // after the base setup and given back before the base teardown, so the two nest.
        g_MemModId = QN_MemModRegister("dispatch_test", sizeof("dispatch_test") - 1);
    }
    void TearDown() override
    {
        QN_MemModUnRegister(g_MemModId);
        // Resetting the id keeps a stale registration from being used once the module is gone.
        g_MemModId = -1;
        IpsetTest::TearDown();
    }
};

TEST_F(CmdTest, ParseEntries)
{
    // Mask is compared for the two network kinds only. The rows fix some less obvious rules: /40
    // on an IPv4 address becomes 32, "strict" turns a bare address into a /32 network, and a blank
    // after "timeout=" is accepted. A time-out counts when it stands before the extension:
    // "policyid=4 timeout=5" leaves TimeOut at 0.
    struct {
        const char *Line;
        uint8_t Kind;
        uint8_t Mask;
        uint32_t TimeOut;
    } cases[] = {
        {"ADD s 10.0.0.1", QN_CONF_IPSET_ENTRY_TYPE_IP, 0, 0},
        {"add s 10.0.0.0/8 timeout=300", QN_CONF_IPSET_ENTRY_TYPE_NET, 8, 300},
        {"add s 10.0.0.1/40", QN_CONF_IPSET_ENTRY_TYPE_NET, 32, 0},
        {"test strict s 10.0.0.1", QN_CONF_IPSET_ENTRY_TYPE_NET, 32, 0},
        {"test s 10.0.0.1", QN_CONF_IPSET_ENTRY_TYPE_IP, 0, 0},
        {"add s 10.0.0.1,8080", QN_CONF_IPSET_ENTRY_TYPE_IP_PORT, 0, 0},
        {"add s 2001:db8::/32 policyid=4", QN_CONF_IPSET_ENTRY_TYPE_NET_EXT, 32, 0},
        {"add s 10.0.0.0/8 timeout= 5 domain=example.com", QN_CONF_IPSET_ENTRY_TYPE_NET_EXT, 8, 5},
        {"add s 10.0.0.0/8 policyid=4 timeout=5", QN_CONF_IPSET_ENTRY_TYPE_NET_EXT, 8, 0},
        {"add s 02:00:00:00:00:01", QN_CONF_IPSET_ENTRY_TYPE_MAC, 0, 0},
        {"add s 4500", QN_CONF_IPSET_ENTRY_TYPE_PORT, 0, 0},
        {"add s member", QN_CONF_IPSET_ENTRY_TYPE_SUBSET, 0, 0},
    };
    for (auto &c : cases) {
        uint8_t op = 0xFF;
        int ret = 0;
        QN_CONF_IPSET conf = Parse(c.Line, &op, &ret);
        // Stops at a refused line, since the fields compared below would then say nothing.
        ASSERT_GT(ret, 0) << c.Line;
        EXPECT_STREQ(conf.Name, "s") << c.Line;
        EXPECT_EQ(conf.Entry.EntryType, c.Kind) << c.Line;
        if (c.Kind == QN_CONF_IPSET_ENTRY_TYPE_NET || c.Kind == QN_CONF_IPSET_ENTRY_TYPE_NET_EXT) {
            // The mask is read through NetEntry for the extended kind too, which relies on both
            // forms keeping it in the same place.
            EXPECT_EQ(conf.Entry.NetEntry.Mask, c.Mask) << c.Line;
        }
        EXPECT_EQ(conf.Entry.TimeOut, c.TimeOut) << c.Line;
    }
    uint8_t op;
    int ret;
    // 99999 is above 65535. The line is still taken as an address with a port, but the port is
    // stored as 0.
    QN_CONF_IPSET c = Parse("add s 10.0.0.1,99999", &op, &ret);
    EXPECT_EQ(c.Entry.IpPortEntry.Port, 0);
    c = Parse("add s 10.0.0.1", &op, &ret);
    EXPECT_EQ(c.Entry.IpEntry.Addr.Ip, 0x0A000001U);
    // A size may be written in hexadecimal: 0x100 is 256.
    c = Parse("create s hash:net 0x100", &op, &ret);
    EXPECT_EQ(op, QN_CONF_IPSET_OP_TYPE_CREATE);
    EXPECT_EQ(c.CreateParam.Type, QN_IPSET_TYPE_HASH_NET);
    EXPECT_EQ(c.CreateParam.Size, 256U);
    c = Parse("create s hash:net", &op, &ret);
    // An omitted size is stored as 0, a value that QN_IPSetHashCreateBits turns into 10 bits
    // rather than into the smallest table.
    EXPECT_EQ(c.CreateParam.Size, 0U);
    // Only the word "recurse" sets the flag; another word in that place is passed over without an
    // error.
    c = Parse("destroy s other", &op, &ret);
    EXPECT_EQ(c.DestroyParam.RecurFlag, 0);
    c = Parse("destroy s recurse", &op, &ret);
    EXPECT_EQ(c.DestroyParam.RecurFlag, 1);
    // A missing version is stored as 0, so it cannot be told from an explicit 0. The largest
    // 64-bit number is still taken whole.
    c = Parse("set_version s", &op, &ret);
    EXPECT_EQ(c.Version, 0U);
    c = Parse("set_version s 18446744073709551615", &op, &ret);
    EXPECT_EQ(c.Version, UINT64_MAX);
    c = Parse("diff a b /tmp/diff_a_b", &op, &ret);
    // The second set name goes into AdOpParam next to the path, while the first one takes the
    // usual place in Name.
    EXPECT_STREQ(c.AdOpParam.Name, "b");
    EXPECT_STREQ(c.AdOpParam.FilePath, "/tmp/diff_a_b");
    // Blank lines, missing operands, an unknown type or verb and an over-long member name all give
    // the same -EINVAL.
    for (const char *bad : {"", "   ", "test strict", "create s hash:nope", "frobnicate s", "add", "rename s",
                            "add s 0123456789012345678901234567890123456789012345678901234567890123x"})
        EXPECT_EQ(QN_IPSetCmdParse(bad, strlen(bad), &c, &op), -EINVAL) << bad;
    // Here the set name itself is too long: 64 characters are already refused.
    std::string longName(64, 'n');
    EXPECT_EQ(Cmd("create " + longName + " hash:ip"), -EINVAL);
}

// A number too large for its field is never cut to fit: it is no port, a prefix that means the
// full length, or an entry that is refused.
TEST_F(CmdTest, NumbersTooLargeForTheirFieldAreNotCut)
{
    // Kind is an int in this table so that it can hold this value, which no uint8_t entry kind can
    // equal.
    constexpr int kRefused = -1;
    // The numbers are picked so that cutting them to 32 bits would leave a plausible value:
    // 4294967376 is 2^32 + 80, 4294967304 is 2^32 + 8, 4294967303 is 2^32 + 7 and 4294967297 is
    // 2^32 + 1. Beside them stand the largest values that fit, such as port 65535 and time-out
    // 4294967295, which must come through unchanged.
    struct {
        const char *Line;
        int Kind; // kRefused: the line is refused
        uint16_t Port;
        uint8_t Mask;
        uint32_t TimeOut;
        uint32_t PolicyId;
    } cases[] = {
        {"add s 4294967376", kRefused, 0, 0, 0, 0},
        {"add s 70000", kRefused, 0, 0, 0, 0},
        {"add s 65535", QN_CONF_IPSET_ENTRY_TYPE_PORT, 65535, 0, 0, 0},
        {"add s 10.0.0.1,4294967376", QN_CONF_IPSET_ENTRY_TYPE_IP_PORT, 0, 0, 0, 0},
        {"add s 10.0.0.1,65536", QN_CONF_IPSET_ENTRY_TYPE_IP_PORT, 0, 0, 0, 0},
        {"add s 10.0.0.1,65535", QN_CONF_IPSET_ENTRY_TYPE_IP_PORT, 65535, 0, 0, 0},
        {"add s 10.0.0.0/4294967304", QN_CONF_IPSET_ENTRY_TYPE_NET, 0, 32, 0, 0},
        {"add s 10.0.0.0/99999999999999999999999", QN_CONF_IPSET_ENTRY_TYPE_NET, 0, 32, 0, 0},
        {"add s 2001:db8::/4294967304", QN_CONF_IPSET_ENTRY_TYPE_NET, 0, 128, 0, 0},
        {"add s 10.0.0.1 timeout=4294967297", kRefused, 0, 0, 0, 0},
        {"add s 10.0.0.1 timeout=99999999999999999999999", kRefused, 0, 0, 0, 0},
        {"add s 4500 timeout=4294967297", kRefused, 0, 0, 0, 0},
        {"add s 10.0.0.1 timeout=4294967295", QN_CONF_IPSET_ENTRY_TYPE_IP, 0, 0, 4294967295U, 0},
        {"add s 10.0.0.0/8 policyid=4294967303", kRefused, 0, 0, 0, 0},
        {"add s 10.0.0.0/8 policyid=4294967295", QN_CONF_IPSET_ENTRY_TYPE_NET_EXT, 0, 8, 0, 4294967295U},
    };
    for (auto &c : cases) {
        uint8_t op = 0xFF;
        int ret = 0;
        QN_CONF_IPSET conf = Parse(c.Line, &op, &ret);
        if (c.Kind == kRefused) {
            EXPECT_EQ(ret, -EINVAL) << c.Line;
            // A refused line has no entry to compare, so the field checks are skipped.
            continue;
        }
        ASSERT_GT(ret, 0) << c.Line;
        EXPECT_EQ(conf.Entry.EntryType, c.Kind) << c.Line;
        EXPECT_EQ(conf.Entry.TimeOut, c.TimeOut) << c.Line;
        if (c.Kind == QN_CONF_IPSET_ENTRY_TYPE_PORT) {
            EXPECT_EQ(conf.Entry.PortEntry.Port, c.Port) << c.Line;
        }
        if (c.Kind == QN_CONF_IPSET_ENTRY_TYPE_IP_PORT) {
            EXPECT_EQ(conf.Entry.IpPortEntry.Port, c.Port) << c.Line;
        }
        if (c.Kind == QN_CONF_IPSET_ENTRY_TYPE_NET || c.Kind == QN_CONF_IPSET_ENTRY_TYPE_NET_EXT) {
            EXPECT_EQ(conf.Entry.NetEntry.Mask, c.Mask) << c.Line;
        }
        if (c.Kind == QN_CONF_IPSET_ENTRY_TYPE_NET_EXT) {
            EXPECT_EQ(conf.Entry.NetExtEntry.Ext.PolicyId, c.PolicyId) << c.Line;
        }
    }
    uint8_t op;
    int ret;
    // The number is 2^64, one more than fits. Unlike an oversized time-out it does not refuse the
    // line: the version becomes 0, as if it had been left out.
    QN_CONF_IPSET c = Parse("set_version s 18446744073709551616", &op, &ret);
    EXPECT_GT(ret, 0);
    EXPECT_EQ(c.Version, 0U) << "a version beyond 64 bits is no number";

    // Through the set itself: the refused line adds nothing, port 80 least of all.
    ASSERT_EQ(Cmd("create p bitmap:port"), 0);
    EXPECT_EQ(Cmd("add p 4294967376"), -EINVAL);
    EXPECT_NE(Cmd("test p 80"), 0);
}

TEST_F(CmdTest, DispatchLines)
{
    Make("f1", QN_IPSET_TYPE_HASH_NET);
    Make("f2", QN_IPSET_TYPE_HASH_NET);
    // With several lines in one request the code of the last one is returned. A missing set on the
    // first line is hidden by the good line after it, while the reverse order gives -ENOENT.
    EXPECT_EQ(Dispatch(9, "flush f1\nflush f2\n").Code, 0);
    EXPECT_EQ(Dispatch(9, "flush missing\nflush f2\n").Code, 0);
    EXPECT_EQ(Dispatch(9, "flush f2\nflush missing\n").Code, -ENOENT);
    EXPECT_EQ(Dispatch(3, "add f1 10.0.0.0/8\nadd f1 10.0.0.0/8").Code, 0); // -EEXIST folds into 0
    // The same line succeeds under type 9, so it is the type number that is refused here.
    EXPECT_EQ(Dispatch(0, "flush f1").Code, -EINVAL);
    EXPECT_EQ(Dispatch(12, "flush f1").Code, -EINVAL);
    // An empty payload is an error, not a request with nothing to do.
    EXPECT_EQ(Dispatch(3, "").Code, -EINVAL);
    // A line of 512 characters and a newline stops the request; without the newline it runs.
    std::string line = "add f2 192.0.2.0/24";
    // Padding with blanks leaves the command valid and makes it exactly 512 characters, so the two
    // requests below differ only in the newline.
    line.resize(512, ' ');
    EXPECT_EQ(Dispatch(3, line + "\n").Code, -EINVAL);
    // Shows that the refused request had no effect. The 2 is the length of the name "f2".
    EXPECT_EQ(QN_IPSetQueryIpByName("f2", 2, Ip("192.0.2.1"), nullptr, nullptr), -ENOENT);
    EXPECT_EQ(Dispatch(3, line).Code, 0);
    EXPECT_EQ(QN_IPSetQueryIpByName("f2", 2, Ip("192.0.2.1"), nullptr, nullptr), 0);
    EXPECT_EQ(Dispatch(5, "test strict f2 192.0.2.1").Code, -ENOENT);
    EXPECT_EQ(Dispatch(5, "test f2 192.0.2.1").Code, 0);
}

TEST_F(CmdTest, AnyRequestedSizeMakesAWorkingSetOfBoundedTable)
{
    // The largest sizes once asked for up to 2^31 buckets, every one touched at create.
    struct {
        const char *Name, *Type, *Entry;
    } cases[] = {{"big_net", "hash:net", "10.0.0.0/8"},
                 {"big_ip", "hash:ip", "10.0.0.1"},
                 {"big_ipport", "hash:ip,port", "10.0.0.1,80"}};
    for (auto &c : cases) {
        std::string name = c.Name;
        // 4294967295 is the largest 32-bit size; QN_IPSetHashCreateBits answers 20 bits for it,
        // which is 1048576 buckets.
        ASSERT_EQ(Cmd("create " + name + " " + c.Type + " 4294967295"), 0) << c.Type;
        EXPECT_EQ(Cmd("add " + name + " " + c.Entry), 0) << c.Type;
        EXPECT_EQ(Cmd("test " + name + " " + c.Entry), 0) << c.Type;
        // Each set is destroyed before the next is created, so the large tables do not pile up
        // during the test.
        EXPECT_EQ(Cmd("destroy " + name), 0) << c.Type;
    }
}

TEST_F(CmdTest, TextDump)
{
    ASSERT_EQ(Cmd("create ipset_a hash:ip"), 0);
    ASSERT_EQ(Cmd("add ipset_a 192.0.2.1"), 0);
    // The repeated add reports -EEXIST but still counts one more reference, which the dump below
    // prints as refcnt=2.
    ASSERT_EQ(Cmd("add ipset_a 192.0.2.1"), -EEXIST);
    ASSERT_EQ(Cmd("create ports cntarray:port"), 0);
    ASSERT_EQ(Cmd("add ports 80"), 0);
    ASSERT_EQ(Cmd("add ports 443"), 0);
    // In a counted port array the repeated add returns 0, not -EEXIST. The dump marks the second
    // reference as "443(r2)", while port 80 with a single one carries no suffix.
    ASSERT_EQ(Cmd("add ports 443"), 0);
    ASSERT_EQ(Cmd("create ext hash:net,extension"), 0);
    ASSERT_EQ(Cmd("add ext 10.0.0.0/8 policyid=7"), 0);
    // A second policy id for the same network joins the existing entry at the front of its list.
    // That is why the dump shows entrynum:1 and policyid=9,7.
    ASSERT_EQ(Cmd("add ext 10.0.0.0/8 policyid=9"), 0);
    ASSERT_EQ(Cmd("set_version ext 12"), 0);

    DispatchReply r = Dispatch(10, "ipset_a");
    ASSERT_NE(r.Text.find("Ipset:\nversion v.QN IpSet version: 6.1.0.1436"), std::string::npos) << r.Text;
    // UseNum counts the three sets created above although only one is dumped, so another set made
    // in this test would change the expected text.
    EXPECT_NE(r.Text.find("\nArraySize:65536\nUseNum:3\nMemoryUsage:"), std::string::npos);
    EXPECT_NE(r.Text.find("name:ipset_a type:hash:ip version:0 entrynum:1 mem:"), std::string::npos);
    EXPECT_NE(r.Text.find("\n192.0.2.1 refcnt=2\n"), std::string::npos) << r.Text;

    r = Dispatch(10, "ports");
    EXPECT_NE(r.Text.find("\n80\n443(r2)\n"), std::string::npos) << r.Text;

    r = Dispatch(10, "ext");
    EXPECT_NE(r.Text.find("type:hash:net,extension version:12 entrynum:1"), std::string::npos) << r.Text;
    // The match stops at "addtime=" because the value behind it depends on when the test runs. The
    // end of the line is checked separately.
    EXPECT_NE(r.Text.find("\n10.0.0.0/8 timeout=0 addtime="), std::string::npos) << r.Text;
    EXPECT_NE(r.Text.find(" policyid=9,7\n"), std::string::npos) << r.Text;

    // An empty name asks for all sets. Each one starts with an "id:" line, and searching again
    // from p + 1 steps past the match just counted.
    r = Dispatch(10, "");
    size_t lines = 0;
    for (size_t p = r.Text.find("\nid:"); p != std::string::npos; p = r.Text.find("\nid:", p + 1))
        lines++;
    EXPECT_EQ(lines, 3U);
    r = Dispatch(10, "missing");
    // The failure arrives as text, so Code would only be 1 here; the -2 inside the text is
    // -ENOENT.
    EXPECT_EQ(r.Text, "Error happened when constructing set dump list: name=missing, err=-2.\n");
    // A name of 64 characters is turned down for its length and gets a different message from that
    // of a set that does not exist.
    r = Dispatch(10, std::string(64, 'x'));
    EXPECT_EQ(r.Text, "Invalid ipset name length: " + std::string(64, 'x') + ".\n");
}

TEST_F(CmdTest, HeldEntryShowsExceeded)
{
    ASSERT_EQ(Cmd("create h hash:net,extension"), 0);
    QN_CONF_IPSET_ENTRY e{};
    e.EntryType = QN_CONF_IPSET_ENTRY_TYPE_NET;
    // Entry addresses are in host byte order: 0x0A000000 is 10.0.0.0.
    e.NetEntry.Addr.Ip = 0x0A000000;
    e.NetEntry.Mask = 8;
    e.TimeOut = 1;
    // Action 1 keeps the entry in the set after its one-second time-out. Queries stop matching it,
    // which the wait below looks for, but the dump still lists it.
    e.TimeOutAct = 1;
    ASSERT_EQ(QN_IPSetAddByName("h", 1, &e), 0);
    ASSERT_TRUE(qntest::WaitUntil([] { return QN_IPSetQueryIpByName("h", 1, Ip("10.0.0.1"), nullptr, nullptr) != 0; },
                                  std::chrono::seconds(5)));
    DispatchReply r = Dispatch(10, "h");
    EXPECT_NE(r.Text.find("\n10.0.0.0/8 timeout=exceeded"), std::string::npos) << r.Text;
}

// A name planted where the diff file goes (a link to a file of someone else, a file of another
// user, a folder) is answered as an error on both channels, so that the peer never reads it as
// the difference; the planted thing is left as it was. The diff files have a fixed folder (/tmp):
// the checks run on a thread of their own in a mount namespace of its own with a tmpfs there (the
// set engine writes the file on the thread that asks). A forked child would inherit the work
// queue of this process without its worker, and RCU's list of its reader threads.
TEST_F(CmdTest, DiffOntoAPlantedNameIsAnErrorOnBothChannels)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private /tmp";
    Make("pa", QN_IPSET_TYPE_HASH_NET);
    Make("pb", QN_IPSET_TYPE_HASH_NET);
    ASSERT_EQ(Cmd("add pa 10.0.0.0/8"), 0);
    // Written by the thread and read only after join(), so it needs no lock.
    std::string got;
    // The sets belong to the process and are visible from here, but unshare changes the mounts of
    // this thread alone. The namespace goes away with the thread, so nothing has to be unmounted.
    std::thread([&got] {
        std::string out;
        // The order matters: the mount tree is made private before the tmpfs is mounted, as
        // otherwise the new /tmp could propagate to the namespace the thread came from. A failing
        // step ends the chain and leaves its message in the result.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
            out = "no private /tmp";
        } else {
            const std::string path = "/tmp/diff_pa_pb";
            // Cleared first because this structure goes to the second channel as it is, with no
            // parser to fill the remaining fields.
            QN_CONF_IPSET conf{};
            snprintf(conf.Name, sizeof(conf.Name), "pa");
            snprintf(conf.AdOpParam.Name, sizeof(conf.AdOpParam.Name), "pb");
            snprintf(conf.AdOpParam.FilePath, sizeof(conf.AdOpParam.FilePath), "%s", path.c_str());
            const struct {
                const char *Name;
                // Returns false when the obstacle could not be set up; the row then reads "not
                // planted" and the final comparison fails.
                std::function<bool()> Plant;
            } cases[] = {
                {"link", [&] { return symlink("/tmp/target", path.c_str()) == 0; }},
                {"foreign file",
                 [&] {
                     // O_EXCL makes this fail if the previous round left something under the name.
                     int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                     // The test runs as root, so the file has to be handed to another user id
                     // before it counts as foreign.
                     bool ok = fd >= 0 && write(fd, "keep\n", 5) == 5 && fchown(fd, 65534, 65534) == 0;
                     if (fd >= 0)
                         close(fd);
                     return ok;
                 }},
                {"folder", [&] { return mkdir(path.c_str(), 0700) == 0; }},
            };
            for (const auto &c : cases) {
                // Written afresh in every round, so damage done through the link in one round
                // cannot carry over into the next.
                qntest::WriteFile("/tmp/target", "keep\n");
                out += c.Name;
                out += c.Plant() ? ":" : ": not planted";
                out += " dispatch=" + std::to_string(Dispatch(1, "diff pa pb " + path).Code);
                // Runs against the same planted object as the dispatch request before it, so the
                // check below covers both channels.
                out += " imc=" + std::to_string(ImcCode(QN_CONF_IPSET_OP_TYPE_DIFF, conf));
                struct stat st;
                // lstat looks at the link itself and not at its target. If the link or folder had
                // been replaced by a regular file, S_ISREG would hold and the contents would no
                // longer be "keep".
                bool kept = lstat(path.c_str(), &st) == 0 && qntest::ReadFile("/tmp/target") == "keep\n" &&
                            (!S_ISREG(st.st_mode) || qntest::ReadFile(path) == "keep\n");
                out += kept ? " kept\n" : " changed\n";
                // rmdir succeeds only for the folder; for the link and the file it fails and
                // unlink removes them. The name must be free for the next round and for the last
                // request.
                if (rmdir(path.c_str()) != 0)
                    unlink(path.c_str());
            }
            // With the name free the same request writes the difference.
            out += "free: dispatch=" + std::to_string(Dispatch(1, "diff pa pb " + path).Code);
            out += " " + qntest::ReadFile(path);
        }
        got = out;
    }).join();
    EXPECT_EQ(got, "link: dispatch=-22 imc=-22 kept\n"
                   "foreign file: dispatch=-22 imc=-22 kept\n"
                   "folder: dispatch=-22 imc=-22 kept\n"
                   "free: dispatch=0 pa\n10.0.0.0/8\npb\n");
}
