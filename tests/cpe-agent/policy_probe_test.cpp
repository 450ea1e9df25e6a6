// The policy probe: its table of probed policies, the datapath records it sends, the domain
// resolution through each output, the rounds, the smoothed results and report, and commands 39
// and 40. The datapath is an IMC server in this process (root only), the probe task engine a
// recording stand-in behind the engine hooks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/modules/policy_probe/qnCtrlPolicyProbe.h"
#include "tests/cpe-agent/imc_recorder.h"
#include "tests/cpe-agent/record_bytes.h"
#include "tests/cpe-agent/sent_msg.h"

using namespace qnagenttest;

namespace {

struct FakeEngine {
    int32_t ApplyRc = 0;
    std::deque<uint16_t> Starts; // the blocks granted in order; then 2048
    std::vector<uint16_t> Freed;
    std::deque<int32_t> ResolveRcs; // empty: 0
    uint32_t ResolvedV4 = 0x0a000063;
    std::vector<std::pair<std::string, int>> Resolved; // domain, family
    int32_t AddRc = 0;
    // Copies of the tasks handed over. A test takes TaskKey from here to build the matching
    // result, since this engine sends no results of its own.
    std::vector<QN_POLICY_PROBE_ENGINE_TASK> Tasks;
    // A resolver that does not answer yet: the next resolution waits until Hold is cleared.
    std::mutex HoldLock;
    // Signalled once Hold is cleared. Hold is read under HoldLock, so a waiting resolver cannot
    // miss the change between its check and its sleep.
    std::condition_variable HoldCond;
    bool Hold = false;
    // Atomic, because the test thread polls it without taking HoldLock.
    std::atomic<bool> Waiting{false};
};
// Set before the hooks are installed and cleared after they are removed; the hook functions use it
// without a null check.
FakeEngine *g_Fake = nullptr;

// Writes a start even when ApplyRc makes the call fail. A caller that took the value without
// looking at the return code would therefore end up with 2048, which the refusal test would
// notice.
QN_ERR_T FakeApply(uint32_t, uint16_t *Start)
{
    *Start = 2048;
    if (!g_Fake->Starts.empty()) {
        *Start = g_Fake->Starts.front();
        g_Fake->Starts.pop_front();
    }
    return g_Fake->ApplyRc;
}
// Keeps the order of the calls and any duplicates, so a test can tell a block given back twice
// from one given back once.
void FakeFree(uint32_t, uint16_t Start)
{
    g_Fake->Freed.push_back(Start);
}
// The request is recorded before any wait or failure, so Resolved counts attempts, including one
// that is still blocked.
QN_ERR_T FakeResolve(const char *Domain, int Family, void *Ip, size_t Len, uint32_t)
{
    g_Fake->Resolved.emplace_back(Domain, Family);
    {
        std::unique_lock<std::mutex> lk(g_Fake->HoldLock);
        // Takes Hold's value before the wait, so it turns true just when this call is about to
        // block. With Hold false, the wait below returns at once.
        g_Fake->Waiting = g_Fake->Hold;
        g_Fake->HoldCond.wait(lk, [] { return !g_Fake->Hold; });
        g_Fake->Waiting = false;
    }
    int32_t rc = 0;
    // One queued code is used up per resolution, whichever output it is for. A test that wants one
    // output to fail has to queue codes in the order in which the outputs are resolved.
    if (!g_Fake->ResolveRcs.empty()) {
        rc = g_Fake->ResolveRcs.front();
        g_Fake->ResolveRcs.pop_front();
    }
    // Length 4 is an IPv4 address; for another length each byte becomes 0x20, which is enough to
    // be non-zero. On failure the caller's buffer is left as it was.
    if (rc == 0 && Len == 4)
        memcpy(Ip, &g_Fake->ResolvedV4, 4);
    else if (rc == 0)
        memset(Ip, 0x20, Len);
    return rc;
}
// The task is recorded even when AddRc refuses it. The result function is ignored: tests call
// QNCtrl_PolicyProbeTaskCallback themselves, which lets them choose when a result arrives, or that
// it arrives twice or late.
QN_ERR_T FakeAdd(const QN_POLICY_PROBE_ENGINE_TASK *T, QN_POLICY_PROBE_RESULT_FN)
{
    g_Fake->Tasks.push_back(*T);
    return g_Fake->AddRc;
}
// Any protocol other than the two named here reads as "http". The names turn up in the status
// text, where the command test expects "icmp".
const char *FakeName(uint32_t P)
{
    return P == POLICY_PROBE_PROTO_ICMP_PING ? "icmp" : P == POLICY_PROBE_PROTO_TCP_PING ? "tcping" : "http";
}

// Builds a rule with probing turned on, in VPN 4, matched by access name. Outputs is copied
// without a bound check, so it must fit OutputArray; the longest list used here has 64 entries.
std::unique_ptr<QN_CONF_RULE> Rule(uint32_t Customer, uint32_t Policy, const char *AcsName,
                                   std::vector<QN_CONF_RULE_ACTION_OUTPUT> Outputs)
{
    std::unique_ptr<QN_CONF_RULE> r(new QN_CONF_RULE());
    // Zeroing first also ends AcsName: the copy below leaves out the last byte, which stays zero
    // even for a name that fills the field.
    memset(r.get(), 0, sizeof(*r));
    r->CustomerId = Customer;
    r->Id = Policy;
    r->VpnId = 4;
    r->Flags = QN_CONF_RULE_PROBE;
    r->Match.Flags = QN_CONF_RULE_MATCH_ACS_NAME;
    strncpy(r->Match.AcsName, AcsName, sizeof(r->Match.AcsName) - 1);
    r->Actions.OutputNum = static_cast<uint8_t>(Outputs.size());
    for (size_t i = 0; i < Outputs.size(); i++)
        r->Actions.OutputArray[i] = Outputs[i];
    return r;
}

// Probe decides whether the output asks for probing; without the bit, the table leaves the output
// out of the entry. For type 3, Id also carries the connection's numbers, as in 0x02a00005, which
// the report gives as netid 2, vni 5 and label 5.
QN_CONF_RULE_ACTION_OUTPUT Out(uint32_t Id, uint8_t Type, bool Probe = true)
{
    QN_CONF_RULE_ACTION_OUTPUT o = {};
    o.Id = Id;
    o.Type = Type;
    o.Bits = Probe ? QN_CONF_RULE_OUTPUT_PROBE : 0;
    return o;
}

// The entry of (customer, policy) copied out under its slot lock; null when absent.
std::unique_ptr<POLICY_PROBE_ENTRY> Entry(uint32_t Customer, uint32_t Policy)
{
    uint32_t slot = QNCtrl_PolicyProbeTableHashKey(Customer, Policy);
    // The _NL lookup takes no lock itself, so the slot lock must be held from the lookup until the
    // copy is done.
    QNCtrl_PolicyProbeTableSlotReadLock(slot);
    POLICY_PROBE_ENTRY *e = QNCtrl_PolicyProbeEntryFind_NL(Customer, Policy);
    std::unique_ptr<POLICY_PROBE_ENTRY> out;
    if (e != nullptr) {
        out.reset(new POLICY_PROBE_ENTRY);
        // The copy is a snapshot and does not follow the table. Tests call Entry() again after
        // each step whose effect they want to see.
        memcpy(out.get(), e, sizeof(*e));
    }
    QNCtrl_PolicyProbeTableSlotReadUnLock(slot);
    return out;
}

// Runs F on the entry under its slot lock held exclusively.
template <typename F>
void WithEntry(uint32_t Customer, uint32_t Policy, F Fn)
{
    // Fn may call the _NL functions, which expect the lock to be held, but nothing that takes this
    // slot's lock again, Entry() included.
    uint32_t slot = QNCtrl_PolicyProbeTableHashKey(Customer, Policy);
    QNCtrl_PolicyProbeTableSlotWriteLock(slot);
    POLICY_PROBE_ENTRY *e = QNCtrl_PolicyProbeEntryFind_NL(Customer, Policy);
    if (e != nullptr)
        Fn(e);
    QNCtrl_PolicyProbeTableSlotWriteUnLock(slot);
    // Checked after the unlock, so a missing entry does not leave the slot locked. The assertion
    // returns from this helper and not from the test that called it.
    ASSERT_NE(e, nullptr);
}

// The probe configuration of an access name as module 6 operation 8 answers it.
std::string AcsProbeReply(uint32_t Protocol, uint32_t TargetType, const std::string &Domain, uint32_t Ip,
                          uint16_t DstPort = 0, uint8_t ProtoNum = 1, uint8_t TargetNum = 1,
                          uint32_t Family = QN_IN_ADDR_TYPE_IPV4)
{
    // A zeroed record with the fields the probe reader needs written at their byte offsets. From
    // offset 84 it holds either the domain text or the family followed by the address in network
    // order. ProtoNum and TargetNum are written as given while one protocol and one target are
    // filled in, so a test can claim more than the record holds.
    Bytes b(sizeof(QN_CONF_ACS));
    b.u32(68, 0).u8(72, ProtoNum).u8(73, TargetNum).u32(76, Protocol).u32(80, TargetType);
    if (TargetType == QN_CONF_ACS_PROBE_TARGET_TYPE_DOMAIN)
        b.raw(84, Domain);
    else
        b.u32(84, Family).u32(88, htonl(Ip));
    b.u16(340, DstPort);
    return std::string(b.b.begin(), b.b.end());
}

// Reads in the machine's byte order; memcpy avoids an unaligned access. Off + 4 must lie within B.
uint32_t U32At(const std::string &B, size_t Off)
{
    uint32_t v = 0;
    memcpy(&v, B.data() + Off, sizeof(v));
    return v;
}

// The text with the digits after "TimeOut: " replaced by N: they count real seconds.
std::string SecondsOut(std::string T)
{
    size_t p = T.find("TimeOut: ");
    if (p != std::string::npos) {
        // Steps over the 9 characters of "TimeOut: " to the first digit, so "TimeOut: 7 " becomes
        // "TimeOut: N ". A text without the label comes back unchanged.
        p += 9;
        size_t e = T.find_first_not_of("0123456789", p);
        T.replace(p, e - p, "N");
    }
    return T;
}

// Reads one reply as a header followed by BuffLength bytes of text. On a stream socket a read may
// return less than was asked for, hence MSG_WAITALL. Failures come back as marker texts, so the
// caller's comparison shows what went wrong.
std::string ReplyText(int Fd)
{
    QN_CMD_LINE_REPLY_HDR hdr;
    if (recv(Fd, &hdr, sizeof(hdr), MSG_WAITALL) != static_cast<ssize_t>(sizeof(hdr)))
        return "<no reply>";
    std::string text(hdr.BuffLength, '\0');
    // An empty reply has no second part to read and yields an empty string.
    if (hdr.BuffLength != 0 && recv(Fd, &text[0], hdr.BuffLength, MSG_WAITALL) != static_cast<ssize_t>(hdr.BuffLength))
        return "<short reply>";
    return text;
}

// Each test gets an empty probe table, reset task state, a 10 s interval, the fake engine and a
// running IMC server that records requests. The recorder and the table are process-wide, so what
// one test leaves behind would show up in the next without the clearing at both ends.
class PolicyProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before the hooks are installed, as they go through this pointer.
        g_Fake = &fake_;
        QN_POLICY_PROBE_ENGINE_HOOKS h = {2000, FakeApply, FakeFree, FakeResolve, FakeAdd, FakeName};
        QN_PolicyProbeSetEngineHooks(&h);
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_EQ(QNCtrl_PolicyProbeHashTableInit(), 0);
        QNCtrl_PolicyProbeTaskStateReset();
        // The datapath timing, the round starts and the status texts expected below all assume
        // this interval.
        QNCtrl_PolicyProbeIntervalSet(10);
        ASSERT_TRUE(imc_.Start({QN_IMC_MOD_POLICY_PROBE, QN_IMC_MOD_DP_IF, QN_IMC_MOD_ACS}));
        ImcRecorder::Clear();
    }
    void TearDown() override
    {
        // The table goes first, while the hooks, the fake and the IMC server still work:
        // destroying a table that has entries gives the echo-id block back through the engine
        // hook.
        QNCtrl_PolicyProbeHashTableDestroy();
        QNCtrl_PolicyProbeTaskStateReset();
        imc_.Stop();
        ImcRecorder::Clear();
        QN_PolicyProbeSetEngineHooks(nullptr);
        QN_FlexMsgRelease();
        g_Fake = nullptr;
    }
    // The requests sent to one module, in the order they arrived. One pass may talk to several
    // modules, so tests filter before they count or index.
    static std::vector<ImcRequest> Of(uint8_t Mod)
    {
        std::vector<ImcRequest> out;
        for (auto &r : ImcRecorder::Requests())
            if (r.Mod == Mod)
                out.push_back(r);
        return out;
    }
    FakeEngine fake_;
    ImcRecorder imc_;
};

// Follows one entry through its life: add, edit, flagging by access name, delete mark, re-add,
// refused calls and collection. The steps build on each other, so their order matters.
TEST_F(PolicyProbe, TableAddEditDeleteAndTheEchoIdBlock)
{
    // Output 12 does not ask for probing. The kept outputs close the gap, which is why index 1
    // holds output 13 further down.
    auto r = Rule(7, 9, "aces5", {Out(11, 1), Out(12, 1, false), Out(13, 2)});
    EXPECT_EQ(QNCtrl_PolicyProbeConfigByPolicy(r.get(), QN_METHOD_ADD), 0);
    auto e = Entry(7, 9);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->OutputNum, 2) << "only the outputs that ask for probing";
    EXPECT_EQ(e->OutputArray[1].Id, 13U);
    EXPECT_TRUE(e->IsNeedUpdateAu && e->IsUpdateOutput);
    EXPECT_EQ(QNCtrl_PolicyProbeTaskEchoIdBeginGet(), 2048) << "the first entry takes the echo-id block";

    // An edit with another access name keeps the one entry and asks for the new probe.
    WithEntry(7, 9, [](POLICY_PROBE_ENTRY *E) { E->IsNeedUpdateAu = 0; });
    // The flag was cleared just before, so finding it set afterwards shows that this edit raised
    // it and not the earlier add.
    auto edited = Rule(7, 9, "aces6", {Out(13, 2)});
    EXPECT_EQ(QNCtrl_PolicyProbeConfigByPolicy(edited.get(), QN_METHOD_EDIT), 0);
    e = Entry(7, 9);
    EXPECT_EQ(QNCtrl_PolicyProbeEntryNumGet(), 1U);
    EXPECT_EQ(e->OutputNum, 1);
    EXPECT_STREQ(e->AcsName, "aces6");
    EXPECT_TRUE(e->IsNeedUpdateAu);

    // The access-name flagging finds it by the whole name only.
    WithEntry(7, 9, [](POLICY_PROBE_ENTRY *E) { E->IsNeedUpdateAu = 0; });
    // "aces" is a prefix of "aces6", so a comparison by prefix would set the flag. A name that
    // matches no entry still returns 0.
    EXPECT_EQ(QNCtrl_PolicyProbeConfigByAu("aces"), 0);
    EXPECT_FALSE(Entry(7, 9)->IsNeedUpdateAu);
    EXPECT_EQ(QNCtrl_PolicyProbeConfigByAu("aces6"), 0);
    EXPECT_TRUE(Entry(7, 9)->IsNeedUpdateAu);
    EXPECT_EQ(QNCtrl_PolicyProbeConfigByAu(nullptr), -EINVAL);

    // A delete only marks; a re-add before the collection cancels it.
    auto del = Rule(7, 9, "", {});
    // The entry is found by customer and policy id; the rule given for the delete has an empty
    // access name and no outputs.
    EXPECT_EQ(QNCtrl_PolicyProbeConfigByPolicy(del.get(), QN_METHOD_DELETE), 0);
    EXPECT_TRUE(Entry(7, 9)->IsNeedDelete);
    EXPECT_EQ(QNCtrl_PolicyProbeConfigByPolicy(edited.get(), QN_METHOD_ADD), 0);
    EXPECT_FALSE(Entry(7, 9)->IsNeedDelete);

    // Refusals change nothing.
    struct Case {
        // Covers a null rule and methods this call does not take. None of the rows may set the
        // delete mark that the re-add has just cleared.
        const QN_CONF_RULE *Rule;
        uint32_t Method;
        int Rc;
    } cases[] = {{nullptr, QN_METHOD_ADD, -EINVAL},
                 {edited.get(), 0, -EINVAL},
                 {edited.get(), QN_METHOD_DELETE_ALL, -EINVAL},
                 {edited.get(), 5, -EINVAL}};
    for (const auto &c : cases)
        EXPECT_EQ(QNCtrl_PolicyProbeConfigByPolicy(c.Rule, c.Method), c.Rc) << c.Method;
    EXPECT_FALSE(Entry(7, 9)->IsNeedDelete);

    // An edit that turns probing off marks the entry; the collection removes it, clears the
    // policy's output entries in the datapath (sparing its DNS entry) and frees the block.
    auto off = Rule(7, 9, "aces6", {Out(13, 2)});
    // Without the probe flag an edit acts as a delete, even though the rule still lists an output
    // that asks for probing.
    off->Flags = 0;
    EXPECT_EQ(QNCtrl_PolicyProbeConfigByPolicy(off.get(), QN_METHOD_EDIT), 0);
    ImcRecorder::Clear();
    // The removal and its datapath request happen here and not in the edit. The recorder was
    // cleared just before, so the single request counted below comes from the collection.
    QNCtrl_PolicyProbeTableGc();
    EXPECT_FALSE(Entry(7, 9));
    EXPECT_EQ(QNCtrl_PolicyProbeEntryNumGet(), 0U);
    auto dp = Of(QN_IMC_MOD_POLICY_PROBE);
    ASSERT_EQ(dp.size(), 1U);
    EXPECT_EQ(dp[0].Op, QN_CONF_POLICY_PROBE_OP_TYPE_DEL_ENTRY);
    // Customer and policy id followed by 3 at byte 12. The delete of a DNS entry has 0 in that
    // byte, which is how the two requests are told apart in the later tests.
    EXPECT_EQ(dp[0].Payload, Bytes(304).u32(0, 7).u32(4, 9).u8(12, 0x03).str());
    EXPECT_EQ(fake_.Freed, std::vector<uint16_t>{2048});
}

// The collection removes the last probed policy while a first new one is added in another slot:
// the block given back is the one the old entries held, and the new entry keeps a block.
TEST_F(PolicyProbe, LastDeleteRacingAFirstAddGivesBackTheOldBlock)
{
    // Two different starts, so that the block given back can be recognised. With the default, both
    // grants would be 2048 and a mix-up would go unseen.
    fake_.Starts = {2048, 3072};
    auto old = Rule(7, 9, "a", {Out(11, 1)});
    ASSERT_EQ(QNCtrl_PolicyProbeConfigByPolicy(old.get(), QN_METHOD_ADD), 0);
    // Looks for a policy id that hashes to another slot. In the same slot the add would simply
    // wait for the slot lock, and the two threads could not overlap.
    uint32_t fresh = 10;
    while (QNCtrl_PolicyProbeTableHashKey(7, fresh) == QNCtrl_PolicyProbeTableHashKey(7, 9))
        fresh++;
    QNCtrl_PolicyProbeTableMarkDel(7, 9);

    // The collection stops in the middle of the delete, at its datapath request.
    ImcRecorder::Hold(QN_IMC_MOD_POLICY_PROBE);
    // Runs in its own thread because it stays blocked until the recorder is released.
    std::thread gc([] { QNCtrl_PolicyProbeTableGc(); });
    ASSERT_TRUE(WaitUntil([] { return ImcRecorder::Waiting(); }));
    // Also in its own thread, since the add may have to wait for the delete that is being held up.
    std::thread add([&] {
        EXPECT_EQ(QNCtrl_PolicyProbeConfigByPolicy(Rule(7, fresh, "a", {Out(11, 1)}).get(), QN_METHOD_ADD), 0);
    });
    // The add may wait for the delete; give it the chance to run ahead of it.
    WaitUntil([&] { return Entry(7, fresh) != nullptr; }, std::chrono::milliseconds(300));
    // Must come before the joins, as the collection cannot finish while its request is held.
    // Whether the add got in first is not checked, because both orders are valid.
    ImcRecorder::Release();
    gc.join();
    add.join();

    ASSERT_TRUE(Entry(7, fresh));
    EXPECT_FALSE(Entry(7, 9));
    const uint16_t held = QNCtrl_PolicyProbeTaskEchoIdBeginGet();
    std::vector<uint16_t> freed = fake_.Freed;
    // Two outcomes are valid. If the new entry joined before the old one was gone, block 2048
    // stays in use and nothing has been freed. If the old entry went first, 2048 was given back
    // and the new entry took 3072.
    EXPECT_TRUE(held == 2048 || held == 3072) << held;
    EXPECT_EQ(std::count(freed.begin(), freed.end(), held), 0) << "the block in use was given back";
    if (held == 3072) {
        EXPECT_EQ(freed, std::vector<uint16_t>{2048});
    } else {
        EXPECT_TRUE(freed.empty());
    }
    // The new entry's delete gives back exactly the block it held, and every block taken is back.
    QNCtrl_PolicyProbeTableMarkDel(7, fresh);
    QNCtrl_PolicyProbeTableGc();
    freed = fake_.Freed;
    // Read before the sort, which loses the order in which the blocks were given back.
    EXPECT_EQ(freed.back(), held);
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(freed, held == 3072 ? std::vector<uint16_t>({2048, 3072}) : std::vector<uint16_t>({2048}));
}

// Two refusals an add can meet: a full table, which leaves no entry behind, and an engine that
// grants no echo-id block, which leaves the entry in place. The caller sees the error in both
// cases.
TEST_F(PolicyProbe, RefusedAddsReachThePolicyConfiguration)
{
    // Fills the table to its limit. All these entries share one echo-id block, so destroying the
    // table later gives back one block, not one per entry.
    for (uint32_t p = 1; p <= POLICY_PROBE_ENTRY_MAX; p++)
        ASSERT_EQ(QNCtrl_PolicyProbeConfigByPolicy(Rule(1, p, "a", {Out(1, 1)}).get(), QN_METHOD_ADD), 0) << p;
    EXPECT_EQ(QNCtrl_PolicyProbeConfigByPolicy(Rule(1, 33, "a", {Out(1, 1)}).get(), QN_METHOD_ADD), -ENOMEM)
        << "the 33rd policy";
    EXPECT_EQ(QNCtrl_PolicyProbeEntryNumGet(), POLICY_PROBE_ENTRY_MAX);
    EXPECT_FALSE(Entry(1, 33));
    QNCtrl_PolicyProbeHashTableDestroy();
    EXPECT_EQ(fake_.Freed.size(), 1U) << "the block goes back with the last entry";

    // A destroyed table has to be set up again before the next add. The task state is reset as
    // well, so that the echo-id start is back at 1 for the last check.
    ASSERT_EQ(QNCtrl_PolicyProbeHashTableInit(), 0);
    QNCtrl_PolicyProbeTaskStateReset();
    fake_.ApplyRc = -ENOSPC;
    EXPECT_EQ(QNCtrl_PolicyProbeConfigByPolicy(Rule(1, 1, "a", {Out(1, 1)}).get(), QN_METHOD_ADD), -ENOSPC)
        << "an echo-id block refused";
    EXPECT_TRUE(Entry(1, 1)) << "the entry stays";
    // FakeApply wrote 2048 although it refused, so a start of 1 shows that the value was not taken
    // over.
    EXPECT_EQ(QNCtrl_PolicyProbeTaskEchoIdBeginGet(), 1) << "the echo-id range keeps its values";
}

TEST_F(PolicyProbe, IntervalFromTheConfiguration)
{
    // The rows run in order and share the interval: After is the value in force once the row is
    // done. A refused row has to leave the previous value, so 9 leaves 10, and one above the
    // maximum leaves the maximum.
    struct Case {
        bool Has;
        uint32_t Value;
        int Rc;
        uint32_t After;
    } cases[] = {
        {false, 0, -EINVAL, 10},
        {true, 9, -EINVAL, 10},
        {true, 10, 0, 10},
        {true, 25, 0, 25},
        {true, POLICY_PROBE_INTERVAL_MAX, 0, POLICY_PROBE_INTERVAL_MAX},
        {true, POLICY_PROBE_INTERVAL_MAX + 1, -EINVAL, POLICY_PROBE_INTERVAL_MAX}, // time-out past 32 bits
        {true, UINT32_MAX, -EINVAL, POLICY_PROBE_INTERVAL_MAX},
    };
    for (const auto &c : cases) {
        PolicyProbeConf conf = POLICY_PROBE_CONF__INIT;
        // The presence flag counts separately from the value: a message without the field is
        // refused instead of being read as an interval of 0.
        conf.has_probeinterval = c.Has;
        conf.probeinterval = c.Value;
        EXPECT_EQ(QNCtrl_PolicyProbeConfig(&conf), c.Rc) << c.Value;
        EXPECT_EQ(QNCtrl_PolicyProbeIntervalGet(), c.After) << c.Value;
    }
    EXPECT_EQ(QNCtrl_PolicyProbeConfig(nullptr), -EINVAL);
}

// Compares whole records, so a shifted offset, a changed width or a stray byte in a field that
// should be zero fails here.
TEST_F(PolicyProbe, DatapathRecordsByteForByte)
{
    ASSERT_EQ(QNCtrl_PolicyProbeConfigByPolicy(Rule(7, 9, "a", {Out(0x01000005, 1), Out(0x02a00005, 3)}).get(),
                                               QN_METHOD_ADD),
              0);
    ImcRecorder::Clear();
    WithEntry(7, 9, [](POLICY_PROBE_ENTRY *E) {
        // The task is filled in by hand instead of by a round, so the ranges are known numbers.
        // The first output has an echo-id range and the second a source-port range, giving one
        // record of each kind.
        E->Task.OutputNum = 2;
        E->Task.PerOutputTask[0].Output = E->OutputArray[0];
        E->Task.PerOutputTask[0].LowerEchoId = 2048;
        E->Task.PerOutputTask[0].UpperEchoId = 2048;
        E->Task.PerOutputTask[1].Output = E->OutputArray[1];
        E->Task.PerOutputTask[1].LowerSrcPort = 52000;
        E->Task.PerOutputTask[1].UpperSrcPort = 52019;
        strcpy(E->Probe.Target[0].Domain, "probe.example");
        // The five calls from here on produce the five expected records in the same order; moving
        // one means moving its row too.
        QNCtrl_PolicyProbeOutputDpConfig_NL(E, 0);
        QNCtrl_PolicyProbeOutputDpConfig_NL(E, 1);
        QNCtrl_PolicyProbeDnsOutputDpConfig_NL(E, 0, 0);
        QNCtrl_PolicyProbeDnsOutputDpReset_NL(E);
        QNCtrl_PolicyProbeOutputDpReset_NL(E);
    });
    // The part all records share: 304 bytes, zero except for the customer id at 0 and the policy
    // id at 4.
    auto head = [] { return Bytes(304).u32(0, 7).u32(4, 9); };
    // The number at offset 8 is the output index plus one, so index 0 gives 1 and index 1 gives 2,
    // while the DNS record leaves it at 0. The echo range sits at 16 and 18 behind its flag at 14,
    // the port range at 22 and 24 behind its flag at 20, and the domain at 27 behind its flag at
    // 26.
    struct Case {
        uint16_t Op;
        std::string Bytes;
    } want[] = {
        {0, head()
                .u32(8, 1)
                .u8(14, 1)
                .u16(16, 2048)
                .u16(18, 2048)
                .u32(288, 0x01000005)
                .u8(292, 1)
                .u8(293, 2)
                .u32(296, 10)
                .str()},
        {0, head()
                .u32(8, 2)
                .u8(20, 1)
                .u16(22, 52000)
                .u16(24, 52019)
                .u32(288, 0x02a00005)
                .u8(292, 3)
                .u8(293, 2)
                .u32(296, 10)
                .str()},
        {0, head().u8(26, 1).raw(27, "probe.example").u32(288, 0x01000005).u8(292, 1).u8(293, 2).u32(296, 10).str()},
        {1, head().str()},
        {1, head().u8(12, 3).str()},
    };
    auto got = Of(QN_IMC_MOD_POLICY_PROBE);
    // Has to stop the test on a mismatch, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(got.size(), sizeof(want) / sizeof(want[0]));
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].Op, want[i].Op) << i;
        EXPECT_EQ(got[i].Payload, want[i].Bytes) << i;
    }
}

TEST_F(PolicyProbe, OutputStateFromTheDatapath)
{
    // Status byte 0 means up; 1 and 2 both count as not up. When the query itself fails, the
    // output counts as up, so a datapath that cannot answer does not stop the probing.
    struct Case {
        std::string Reply; // empty: the acknowledgement, which is no status byte
        int32_t Code;
        bool Up;
    } cases[] = {{std::string(1, '\0'), 0, true},
                 {std::string(1, '\1'), 0, false},
                 {std::string(1, '\2'), 0, false},
                 {"", -ENOENT, true}};
    for (const auto &c : cases) {
        ImcRecorder::Clear();
        ImcRecorder::ReplyPayload(QN_IMC_MOD_DP_IF, c.Reply);
        ImcRecorder::Answer(c.Code);
        QN_CONF_RULE_ACTION_OUTPUT o = Out(0x02a00005, 3);
        EXPECT_EQ(QNCtrl_PolicyProbeIsOutputUp(&o, 4) == TRUE, c.Up) << c.Code;
        auto req = Of(QN_IMC_MOD_DP_IF);
        ASSERT_EQ(req.size(), 1U);
        EXPECT_EQ(req[0].Op, QN_CONF_DP_IF_OP_TYPE_GET_STATUS);
        // The request is 16 bytes: the VPN id passed as second argument at 0, the output type at 4
        // and the output id at 8.
        EXPECT_EQ(req[0].Payload, Bytes(16).u32(0, 4).u8(4, 3).u32(8, 0x02a00005).str());
    }
}

TEST_F(PolicyProbe, ProbeConfigurationIsCheckedBeforeUse)
{
    ASSERT_EQ(QNCtrl_PolicyProbeConfigByPolicy(Rule(7, 9, "aces5", {Out(1, 1)}).get(), QN_METHOD_ADD), 0);
    // Refused are a protocol count and a target count the configuration cannot have, and an
    // unknown address family. The accepted row comes last, because it leaves TargetNum at 1 and
    // the refused rows are expected to show 0.
    struct Case {
        uint8_t Protos, Targets;
        uint32_t Family;
        bool Taken;
    } cases[] = {{2, 1, QN_IN_ADDR_TYPE_IPV4, false},
                 {1, 200, QN_IN_ADDR_TYPE_IPV4, false},
                 {1, 1, 7, false}, // an address of no known family
                 {1, 1, QN_IN_ADDR_TYPE_IPV4, true}};
    for (const auto &c : cases) {
        ImcRecorder::Clear();
        ImcRecorder::ReplyPayload(QN_IMC_MOD_ACS, AcsProbeReply(POLICY_PROBE_PROTO_ICMP_PING, 1, "", 0x0a000009, 0,
                                                                c.Protos, c.Targets, c.Family));
        WithEntry(7, 9, [&](POLICY_PROBE_ENTRY *E) {
            E->IsNeedUpdateAu = 1;
            EXPECT_EQ(QNCtrl_PolicyProbeEntryUpdateAu_NL(E) >= 0, c.Taken);
            // A refused answer leaves the flag set, so the configuration is still wanted; an
            // accepted one clears it.
            EXPECT_EQ(E->IsNeedUpdateAu == 0, c.Taken);
            EXPECT_EQ(E->Probe.TargetNum, c.Taken ? 1 : 0);
        });
        auto req = Of(QN_IMC_MOD_ACS);
        ASSERT_EQ(req.size(), 1U);
        EXPECT_EQ(req[0].Op, QN_CONF_ACS_OP_TYPE_GET_PROBE);
        // The access name starts at byte 1 of the request. The explicit length of 6 makes the
        // comparison include the terminating zero, which a plain literal would drop.
        EXPECT_EQ(req[0].Payload.substr(1, 6), std::string("aces5\0", 6));
    }
}

// Drives the resolution with made-up times, so the 120 s lifetime and the retries are checked
// without waiting.
TEST_F(PolicyProbe, DomainResolvedThroughEachOutput)
{
    ASSERT_EQ(QNCtrl_PolicyProbeConfigByPolicy(Rule(7, 9, "a", {Out(21, 1), Out(22, 1)}).get(), QN_METHOD_ADD), 0);
    WithEntry(7, 9, [](POLICY_PROBE_ENTRY *E) {
        // The probe configuration is written by hand here, so the entry is marked as not needing a
        // fetch. The address flag asks for a resolution, which has to clear it again.
        E->IsNeedUpdateAu = 0;
        E->IsNeedResetAddr = 1;
        E->Probe.ProtocolNum = 1;
        E->Probe.TargetNum = 1;
        E->Probe.Protocol[0] = POLICY_PROBE_PROTO_HTTP;
        E->Probe.Target[0].Type = QN_CONF_ACS_PROBE_TARGET_TYPE_DOMAIN;
        strcpy(E->Probe.Target[0].Domain, "probe.example");
    });
    ImcRecorder::Clear();
    const QN_TIME_T t0 = 1000000;
    WithEntry(7, 9, [&](POLICY_PROBE_ENTRY *E) { EXPECT_EQ(QNCtrl_PolicyProbeEntryDomainResolve_NL(E, t0), 0); });
    // Add with output 21, add with output 22 (the same sub id 0 replaces), then one delete.
    auto dp = Of(QN_IMC_MOD_POLICY_PROBE);
    ASSERT_EQ(dp.size(), 3U);
    EXPECT_EQ(dp[0].Op, 0);
    EXPECT_EQ(U32At(dp[0].Payload, 288), 21U);
    EXPECT_EQ(dp[1].Op, 0);
    EXPECT_EQ(U32At(dp[1].Payload, 288), 22U);
    EXPECT_EQ(dp[2].Op, 1);
    EXPECT_EQ(dp[2].Payload, Bytes(304).u32(0, 7).u32(4, 9).str());
    EXPECT_EQ(fake_.Resolved.size(), 2U);
    auto e = Entry(7, 9);
    EXPECT_FALSE(e->IsNeedResetAddr);
    EXPECT_EQ(e->Addr.TargetAddr[1][0].Addr.Addr.Ip, htonl(0x0a000063)) << "kept in network order";
    EXPECT_EQ(e->Addr.TargetAddr[1][0].NextTime, t0 + 120000);

    // Within its 120 s nothing is resolved again; the delete is still sent.
    ImcRecorder::Clear();
    // One millisecond before the stored NextTime of t0 + 120000, so the addresses still count as
    // fresh.
    WithEntry(7, 9, [&](POLICY_PROBE_ENTRY *E) { QNCtrl_PolicyProbeEntryDomainResolve_NL(E, t0 + 119999); });
    EXPECT_EQ(Of(QN_IMC_MOD_POLICY_PROBE).size(), 1U);
    EXPECT_EQ(fake_.Resolved.size(), 2U);

    // Two failures in a row keep the old address, the third clears it.
    struct Step {
        int32_t Rc;
        bool Kept;
    } steps[] = {{-ETIMEDOUT, true}, {-ETIMEDOUT, true}, {-ETIMEDOUT, false}};
    // Past the expiry at t0 + 120000, so both outputs are due again in the first step.
    QN_TIME_T at = t0 + 200000;
    // In the first step the queue is 0 and then the step's error: output 21 takes the 0 and
    // succeeds, output 22 takes the error. Output 21 is then fresh for another 120 s, so in the
    // later steps the one code queued goes to output 22.
    fake_.ResolveRcs = {0};
    for (const auto &s : steps) {
        fake_.ResolveRcs.push_back(s.Rc);
        WithEntry(7, 9, [&](POLICY_PROBE_ENTRY *E) { QNCtrl_PolicyProbeEntryDomainResolve_NL(E, at); });
        // Moves 2 s on, by which time the failed output is tried again; the output that succeeded
        // is not due for much longer.
        at += 2000;
        e = Entry(7, 9);
        EXPECT_EQ(e->Addr.TargetAddr[1][0].Addr.Addr.Ip != 0, s.Kept);
        EXPECT_EQ(e->Addr.TargetAddr[0][0].FailCnt, 0) << "the other output resolved";
    }

    // A DNS entry the datapath no longer holds is what the delete asks for; other refusals stay.
    for (int32_t answer : {-ENOENT, -EIO}) {
        ImcRecorder::Answer(answer);
        WithEntry(7, 9, [&](POLICY_PROBE_ENTRY *E) {
            EXPECT_EQ(QNCtrl_PolicyProbeDnsOutputDpReset_NL(E), answer == -ENOENT ? 0 : answer);
        });
    }
    // Goes back to accepting requests, so the clean-up after the test does not meet the last
    // refusal.
    ImcRecorder::Answer(0);
}

// Polls Fn until it holds or 10 s pass.
template <typename F>
bool Eventually(F Fn)
{
    // Fn may be called many times, and once more after it has held, so it should have no side
    // effects and its condition must stay true once reached.
    for (int i = 0; i < 1000 && !Fn(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Fn();
}

// The table's resolution pass lets the slot go while the resolver waits: readers of the slot
// (the result callback, the round thread, the status dump) are not held up behind a domain that
// does not answer. An entry collected meanwhile is not touched again; the DNS entry still goes.
TEST_F(PolicyProbe, ResolutionWaitsWithoutHoldingTheSlot)
{
    struct Case {
        const char *What;
        bool Collected;
    } cases[] = {{"the entry stays", false}, {"the entry is collected meanwhile", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.What);
        ASSERT_EQ(QNCtrl_PolicyProbeConfigByPolicy(Rule(7, 9, "a", {Out(21, 1), Out(22, 1)}).get(), QN_METHOD_ADD), 0);
        WithEntry(7, 9, [](POLICY_PROBE_ENTRY *E) {
            E->IsNeedUpdateAu = 0;
            E->IsNeedResetAddr = 1;
            E->Probe.ProtocolNum = 1;
            E->Probe.TargetNum = 1;
            E->Probe.Protocol[0] = POLICY_PROBE_PROTO_ICMP_PING;
            E->Probe.Target[0].Type = QN_CONF_ACS_PROBE_TARGET_TYPE_DOMAIN;
            strcpy(E->Probe.Target[0].Domain, "probe.example");
        });
        ImcRecorder::Clear();
        // Cleared before the thread starts, because the fake appends to this list without a lock.
        fake_.Resolved.clear();
        // Set before the pass begins, so its first resolution is certain to block.
        fake_.Hold = true;
        std::thread pass([] { QNCtrl_PolicyProbeTableDomainResolve(); });
        // From here on the pass is known to be inside the resolver, so the steps that follow
        // really do run during the wait.
        ASSERT_TRUE(Eventually([&] { return fake_.Waiting.load(); }));

        // The reader reports through a flag that is polled with a limit. Joining it directly would
        // hang the test if the slot were still locked.
        std::atomic<bool> read{false};
        std::thread reader([&] {
            EXPECT_NE(Entry(7, 9), nullptr);
            read = true;
        });
        EXPECT_TRUE(Eventually([&] { return read.load(); })) << "the slot is free while the resolver waits";
        if (c.Collected) {
            // Both the delete and the collection have to change the slot, so this also shows that
            // a writer can get in during the wait.
            ASSERT_EQ(QNCtrl_PolicyProbeConfigByPolicy(Rule(7, 9, "a", {}).get(), QN_METHOD_DELETE), 0);
            QNCtrl_PolicyProbeTableGc();
            EXPECT_EQ(Entry(7, 9), nullptr);
        }
        {
            // Changed under the lock the resolver checks it with; otherwise the resolver could
            // test the old value and go to sleep after the notify.
            std::lock_guard<std::mutex> g(fake_.HoldLock);
            fake_.Hold = false;
        }
        fake_.HoldCond.notify_all();
        // The pass has to be over before the requests are read, since its delete is the last thing
        // it sends.
        pass.join();
        reader.join();

        auto dp = Of(QN_IMC_MOD_POLICY_PROBE);
        ASSERT_FALSE(dp.empty());
        EXPECT_EQ(dp.back().Op, 1) << "the DNS entry's delete ends the pass";
        // Byte 12 is 0 here. The collection's own delete carries 3 there, so it cannot be mistaken
        // for the DNS delete that is expected last.
        EXPECT_EQ(dp.back().Payload, Bytes(304).u32(0, 7).u32(4, 9).str());
        if (c.Collected) {
            // The one call is the resolution that was already waiting.
            EXPECT_EQ(fake_.Resolved.size(), 1U) << "the second output is not resolved for a collected entry";
        } else {
            EXPECT_EQ(fake_.Resolved.size(), 2U);
            auto e = Entry(7, 9);
            ASSERT_NE(e, nullptr);
            EXPECT_FALSE(e->IsNeedResetAddr);
            for (int o = 0; o < 2; o++)
                EXPECT_EQ(e->Addr.TargetAddr[o][0].Addr.Addr.Ip, htonl(0x0a000063)) << o;
            // Removes the entry, so the next case starts from a fresh add of the same policy
            // instead of an edit of this one.
            ASSERT_EQ(QNCtrl_PolicyProbeConfigByPolicy(Rule(7, 9, "a", {}).get(), QN_METHOD_DELETE), 0);
            QNCtrl_PolicyProbeTableGc();
        }
    }
}

// One round of an entry with two outputs and an ICMP target; the engine's results make the
// round complete, and its report carries both outputs.
TEST_F(PolicyProbe, RoundsTasksResultsAndReport)
{
    ASSERT_TRUE(SendQueueReady());
    ASSERT_EQ(QNCtrl_PolicyProbeConfigByPolicy(Rule(7, 9, "a", {Out(0x01000005, 1), Out(0x02a00005, 3)}).get(),
                                               QN_METHOD_ADD),
              0);
    ImcRecorder::ReplyPayload(QN_IMC_MOD_ACS, AcsProbeReply(POLICY_PROBE_PROTO_ICMP_PING, 1, "", 0x0a000009));
    ImcRecorder::ReplyPayload(QN_IMC_MOD_DP_IF, std::string(1, '\0'));
    // A made-up clock in milliseconds. Each pass gets its time as an argument, so rounds 10 s
    // apart need no waiting.
    QN_TIME_T now = 5000000;
    // Answers both tasks of the running round and forgets them, so the next size check counts new
    // tasks alone. Latencies are in microseconds: 20000 appears as 20 in the report. The second
    // output is given 100 percent loss, to tell the two apart.
    auto results = [&](uint32_t Latency0, uint32_t Latency1) {
        ASSERT_EQ(fake_.Tasks.size(), 2U);
        for (size_t i = 0; i < 2; i++) {
            QN_POLICY_PROBE_ENGINE_RESULT r = {};
            // The key alone ties a result to its task, so it is copied back byte for byte.
            memcpy(r.TaskKey, fake_.Tasks[i].TaskKey, sizeof(r.TaskKey));
            r.Protocol = POLICY_PROBE_PROTO_ICMP_PING;
            r.Latency = i == 0 ? Latency0 : Latency1;
            r.Jitter = 3000;
            r.PktLoss = i == 0 ? 0 : 100;
            QNCtrl_PolicyProbeTaskCallback(&r);
            QNCtrl_PolicyProbeTaskCallback(&r); // a second result of the same task changes nothing
        }
        fake_.Tasks.clear();
    };

    QNCtrl_PolicyProbeTaskPass(now);
    EXPECT_EQ(QNCtrl_PolicyProbeStatusGet(), POLICY_PROBE_ENTRY_STATUS_RUNNING);
    ASSERT_EQ(fake_.Tasks.size(), 2U);
    const auto &t0 = fake_.Tasks[0];
    // 50 packets sent 120 ms apart take about 6 s, which fits within the 8 s task time-out and
    // that within the 10 s round.
    EXPECT_EQ(t0.TaskTimeOutMs, 8000U);
    EXPECT_EQ(t0.PktNum, 50U);
    EXPECT_EQ(t0.PktIntervalMs, 120U);
    EXPECT_EQ(t0.DstType, POLICY_PROBE_DST_TYPE_IP_V4);
    // Host order here, although the configuration carried the address in network order.
    EXPECT_EQ(t0.DstIpv4, 0x0a000009U);
    EXPECT_EQ(t0.EchoId, 2048);
    EXPECT_EQ(fake_.Tasks[1].EchoId, 2049) << "each output its own echo id";
    POLICY_PROBE_TASK_KEY key;
    // The key holds the customer, the policy and the output index, which is how a result finds its
    // way back to one output of one entry.
    memcpy(&key, fake_.Tasks[1].TaskKey, sizeof(key));
    EXPECT_EQ(key.CustomerId, 7U);
    EXPECT_EQ(key.PolicyId, 9U);
    EXPECT_EQ(key.OutputIndex, 1);
    results(20000, 80000);
    // The results alone do not end the round; the next pass sees that all tasks are complete and
    // returns the status to READY.
    QNCtrl_PolicyProbeTaskPass(now + 200);
    EXPECT_EQ(QNCtrl_PolicyProbeStatusGet(), POLICY_PROBE_ENTRY_STATUS_READY);
    EXPECT_TRUE(TakeSent().empty()) << "the first round after the probe fetch is not reported";

    QNCtrl_PolicyProbeTableDomainResolve();
    QNCtrl_PolicyProbeTaskPass(now + 5000);
    EXPECT_TRUE(fake_.Tasks.empty()) << "the next round waits for its start";
    // Exactly one interval after the first start, the earliest time at which the next round may
    // begin.
    QNCtrl_PolicyProbeTaskPass(now + 10000);
    results(20000, 80000);
    QNCtrl_PolicyProbeTaskPass(now + 10200);
    auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1U);
    ASSERT_NE(sent[0]->msgbase, nullptr);
    const PolicyProbeReportC2O *rep = sent[0]->msgbase->policyprobereport;
    ASSERT_NE(rep, nullptr);
    ASSERT_EQ(rep->n_policyprobeitem, 1U);
    const PolicyProbeItem *item = rep->policyprobeitem[0];
    EXPECT_EQ(item->customerid, 7U);
    EXPECT_EQ(item->policyid, 9U);
    ASSERT_EQ(item->n_outport, 2U);
    EXPECT_EQ(item->outport[0]->realtimelatency, 20U);
    EXPECT_EQ(item->outport[1]->realtimelatency, 80U);
    EXPECT_EQ(item->outport[1]->realtimepktloss, 100U);
    // An eighth of the new value is added: 0 + 80000 / 8 = 10000 microseconds, reported as 10. Had
    // the unreported first round counted, this second one would have given 18.
    EXPECT_EQ(item->outport[1]->latency, 10U) << "the smoothed value starts from 0";
    EXPECT_EQ(item->outport[0]->outportconn, nullptr) << "no connection id for a WAN";
    ASSERT_NE(item->outport[1]->outportconn, nullptr);
    // All three numbers come out of the output id 0x02a00005.
    EXPECT_EQ(item->outport[1]->outportconn->netid, 2U);
    EXPECT_EQ(item->outport[1]->outportconn->vni, 5U);
    EXPECT_EQ(item->outport[1]->outportconn->label, 5U);

    // A round whose outputs are down completes at once with error code 1 on each.
    ImcRecorder::ReplyPayload(QN_IMC_MOD_DP_IF, std::string(1, '\1'));
    QNCtrl_PolicyProbeTaskPass(now + 20000);
    // No task reaches the engine for an output that is down, so there is no result to wait for,
    // and the pass 200 ms later can already report.
    EXPECT_TRUE(fake_.Tasks.empty());
    QNCtrl_PolicyProbeTaskPass(now + 20200);
    sent = TakeSent();
    ASSERT_EQ(sent.size(), 1U);
    item = sent[0]->msgbase->policyprobereport->policyprobeitem[0];
    ASSERT_EQ(item->n_outport, 2U);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(item->outport[i]->errcode, 1U);
        EXPECT_EQ(item->outport[i]->latency, 0U);
    }

    // A round nobody answers is timed out at the next start; late results are dropped.
    ImcRecorder::ReplyPayload(QN_IMC_MOD_DP_IF, std::string(1, '\0'));
    QNCtrl_PolicyProbeTaskPass(now + 30000);
    // Copied so that the round can be answered after it has been timed out.
    auto late = fake_.Tasks;
    // 9 s after the round's start, still short of the 10 s interval, so the round must not be
    // given up yet.
    QNCtrl_PolicyProbeTaskPass(now + 39000);
    EXPECT_EQ(QNCtrl_PolicyProbeStatusGet(), POLICY_PROBE_ENTRY_STATUS_RUNNING);
    // This pass ends the old round and reports it but does not begin the next one, hence READY and
    // not RUNNING.
    QNCtrl_PolicyProbeTaskPass(now + 40000);
    EXPECT_EQ(QNCtrl_PolicyProbeStatusGet(), POLICY_PROBE_ENTRY_STATUS_READY);
    sent = TakeSent();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0]->msgbase->policyprobereport->policyprobeitem[0]->outport[0]->errcode, 1U);
    // Puts the old tasks back, because the results helper builds its answers from this list.
    fake_.Tasks = late;
    results(1000, 1000);
    auto e = Entry(7, 9);
    // The task was closed by the time-out, and the late success does not reopen it.
    EXPECT_EQ(e->Task.PerOutputTask[0].Task[0][0].Status, POLICY_PROBE_TASK_STATUS_TIMEOUT);
}

// A result that passed the callback's round check while its round was still running, and reaches
// the table only after the next round began, is dropped there: it would otherwise complete the
// new round's task of the same key with the old round's figures. The new round's own result is
// still taken.
TEST_F(PolicyProbe, ALateResultIsNotWrittenIntoTheNextRoundsTask)
{
    ASSERT_TRUE(SendQueueReady());
    ASSERT_EQ(QNCtrl_PolicyProbeConfigByPolicy(Rule(7, 9, "a", {Out(0x01000005, 1)}).get(), QN_METHOD_ADD), 0);
    ImcRecorder::ReplyPayload(QN_IMC_MOD_ACS, AcsProbeReply(POLICY_PROBE_PROTO_ICMP_PING, 1, "", 0x0a000009));
    ImcRecorder::ReplyPayload(QN_IMC_MOD_DP_IF, std::string(1, '\0'));
    // Builds a result for exactly the task given, so the old and the new round's results each
    // carry the key of their own round.
    auto result = [](const QN_POLICY_PROBE_ENGINE_TASK &T, uint32_t Latency) {
        QN_POLICY_PROBE_ENGINE_RESULT r = {};
        memcpy(r.TaskKey, T.TaskKey, sizeof(r.TaskKey));
        r.Protocol = POLICY_PROBE_PROTO_ICMP_PING;
        r.Latency = Latency;
        return r;
    };
    const QN_TIME_T now = 5000000;
    QNCtrl_PolicyProbeTaskPass(now);
    ASSERT_EQ(fake_.Tasks.size(), 1U);
    // Prepared during the first round and delivered in the second. The latency of 777000 differs
    // from the other figures used here, so it would stand out if it got into the entry.
    const QN_POLICY_PROBE_ENGINE_RESULT late = result(fake_.Tasks[0], 777000);
    fake_.Tasks.clear();

    // Nobody answers: the round is timed out at the next start, and the next round begins.
    QNCtrl_PolicyProbeTaskPass(now + 10000);
    ASSERT_EQ(QNCtrl_PolicyProbeStatusGet(), POLICY_PROBE_ENTRY_STATUS_READY);
    // A second pass at the same time: the one before closed the unanswered round, this one starts
    // the next.
    QNCtrl_PolicyProbeTaskPass(now + 10000);
    ASSERT_EQ(QNCtrl_PolicyProbeStatusGet(), POLICY_PROBE_ENTRY_STATUS_RUNNING);
    ASSERT_EQ(fake_.Tasks.size(), 1U);
    auto e = Entry(7, 9);
    ASSERT_EQ(e->Task.PerOutputTask[0].Task[0][0].Status, POLICY_PROBE_TASK_STATUS_RUNNING);

    // The old round's result as the table gets it after the callback let it through.
    EXPECT_EQ(QNCtrl_PolicyProbeTableUpdateResult(&late), 0);
    // The same late result by the normal way in, which has to refuse it as well. The call above
    // goes past the callback's own check and shows that the table drops it and still returns 0.
    QNCtrl_PolicyProbeTaskCallback(&late);
    e = Entry(7, 9);
    EXPECT_EQ(e->Task.PerOutputTask[0].Task[0][0].Status, POLICY_PROBE_TASK_STATUS_RUNNING);
    EXPECT_EQ(e->Task.PerOutputTask[0].Task[0][0].Result.Latency, 0U);
    // Counting the late result would end the new round before its own answer came in.
    EXPECT_EQ(e->Task.TaskCompleteNum, 0U);

    const QN_POLICY_PROBE_ENGINE_RESULT own = result(fake_.Tasks[0], 20000);
    QNCtrl_PolicyProbeTaskCallback(&own);
    e = Entry(7, 9);
    EXPECT_EQ(e->Task.PerOutputTask[0].Task[0][0].Status, POLICY_PROBE_TASK_STATUS_SUCCESS);
    EXPECT_EQ(e->Task.PerOutputTask[0].Task[0][0].Result.Latency, 20000U);
    EXPECT_EQ(e->Task.TaskCompleteNum, 1U);
    (void)TakeSent();
}

// Calls the calculation directly with prepared task results, so no round or engine is involved and
// each step of the smoothing can be checked.
TEST_F(PolicyProbe, SmoothingOverRounds)
{
    ASSERT_EQ(QNCtrl_PolicyProbeConfigByPolicy(Rule(7, 9, "a", {Out(1, 1)}).get(), QN_METHOD_ADD), 0);
    // The rows share one entry, so each builds on the one before. A success moves the smoothed
    // value an eighth of the way to the new one: 0 to 5000, then 5000 + 35000 / 8 = 9375, then
    // 9375 + 30625 / 8 = 13203, rounded down. A time-out sets it to 0, so the next success gives
    // 5000 again.
    struct Round {
        POLICY_PROBE_TASK_STATUS Status;
        uint32_t ErrCode, Latency;
        uint32_t WantErr, WantSmooth, WantCur;
    } rounds[] = {
        {POLICY_PROBE_TASK_STATUS_SUCCESS, 0, 40000, 0, 5000, 40000},
        {POLICY_PROBE_TASK_STATUS_SUCCESS, 0, 40000, 0, 9375, 40000},
        {POLICY_PROBE_TASK_STATUS_SUCCESS, 0, 40000, 0, 13203, 40000},
        {POLICY_PROBE_TASK_STATUS_TIMEOUT, 0, 0, 1, 0, 0},
        {POLICY_PROBE_TASK_STATUS_SUCCESS, 0, 40000, 0, 5000, 40000},
        {POLICY_PROBE_TASK_STATUS_FAILED, 258, 0, 258, 0, 0}, // the engine's code passed on
        {POLICY_PROBE_TASK_STATUS_READY, 0, 0, 1, 0, 0},      // never ran
    };
    for (const auto &r : rounds) {
        WithEntry(7, 9, [&](POLICY_PROBE_ENTRY *E) {
            E->Task.OutputNum = 1;
            auto &t = E->Task.PerOutputTask[0].Task[0][0];
            t.Status = r.Status;
            // The fields are error code, latency, jitter and packet loss. A task that timed out or
            // did not run has no code of its own, and the calculation gives it 1.
            t.Result = POLICY_PROBE_TASK_RESULT{r.ErrCode, r.Latency, 0, 0};
            QNCtrl_PolicyProbeResultCalculate_NL(E);
            EXPECT_EQ(E->Task.PerOutputTask[0].SmoothResult.Latency, r.WantSmooth);
            EXPECT_EQ(E->Task.PerOutputTask[0].CurResult.Latency, r.WantCur);
            EXPECT_EQ(E->Task.PerOutputTask[0].CurResult.ErrCode, r.WantErr);
        });
    }
}

TEST_F(PolicyProbe, ReportRefusedWhileNotConnectedIsFreedOnce)
{
    ASSERT_TRUE(SendQueueReady());
    ASSERT_EQ(QNCtrl_PolicyProbeConfigByPolicy(Rule(7, 9, "a", {Out(1, 1)}).get(), QN_METHOD_ADD), 0);
    // The status is a global the sender looks at. It is set back right after the refused call,
    // since the second half of the test needs a report to go out.
    g_AgentStatus.store(QN_AGENT_STATUS_RECONNECTING);
    WithEntry(7, 9, [](POLICY_PROBE_ENTRY *E) { EXPECT_EQ(QNCtrl_PolicyProbeTableReportOnce_NL(E), -EINVAL); });
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    EXPECT_TRUE(TakeSent().empty());
    // A policy with 64 outputs fits one message.
    std::vector<QN_CONF_RULE_ACTION_OUTPUT> outs;
    for (uint32_t i = 0; i < 64; i++)
        outs.push_back(Out(i + 1, 3));
    ASSERT_EQ(QNCtrl_PolicyProbeConfigByPolicy(Rule(7, 10, "a", outs).get(), QN_METHOD_ADD), 0);
    WithEntry(7, 10, [](POLICY_PROBE_ENTRY *E) {
        // No round has run for this policy, so the task's outputs are filled in from the
        // configured ones for the report to list.
        E->Task.OutputNum = 64;
        for (uint32_t i = 0; i < 64; i++)
            E->Task.PerOutputTask[i].Output = E->OutputArray[i];
        EXPECT_EQ(QNCtrl_PolicyProbeTableReportOnce_NL(E), 0);
    });
    auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0]->msgbase->policyprobereport->policyprobeitem[0]->n_outport, 64U);
}

TEST_F(PolicyProbe, EchoIdsAndPortsHandedOutCyclically)
{
    // The ports run from 52000 to 59999. The third request fits exactly, as 52040 + 7960 = 60000,
    // so the next one starts over at 52000. A request that does not fit in what is left also
    // starts over, as the ranges handed out must be contiguous.
    struct Case {
        uint32_t Num;
        uint16_t Want;
    } ports[] = {{20, 52000}, {20, 52020}, {7960, 52040}, {20, 52000}, {7980, 52020}, {1, 52000}};
    for (const auto &c : ports)
        EXPECT_EQ(QNCtrl_PolicyProbeTaskAssignPorts(c.Num), c.Want) << c.Num;
    // A block of 1024 ids from 64512 ends at 65535, the largest 16-bit value, so the position
    // after the last id no longer fits in 16 bits.
    QNCtrl_PolicyProbeTaskEchoIdBeginSet(64512);
    QNCtrl_PolicyProbeTaskEchoIdRangeSizeSet(1024);
    // The engine's last block: the next id never wraps past 65535 to 0.
    Case echo[] = {{1, 64512}, {1022, 64513}, {1, 65535}, {1, 64512}, {1024, 64512}, {2, 64512}};
    // 1 and 1022 ids lead up to 65535, which is still handed out; the next request goes back to
    // 64512. The 1024 after that do not fit behind the single id just taken, so they start over
    // too, and they use up the block for the last request.
    for (const auto &c : echo)
        EXPECT_EQ(QNCtrl_PolicyProbeTaskAssignEchoIds(c.Num), c.Want) << c.Num;
}

// A status longer than one command-line reply is cut to what a reply holds: sent whole, it was
// refused and the operator got no answer at all.
TEST_F(PolicyProbe, StatusLongerThanOneReplyIsCutToIt)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    struct timeval tv = {2, 0};
    // If no reply is sent, the read gives up after 2 s and the test fails with a marker text
    // instead of hanging.
    setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ImcRecorder::ReplyPayload(QN_IMC_MOD_ACS, AcsProbeReply(POLICY_PROBE_PROTO_ICMP_PING, 1, "", 0x0a000009));
    ImcRecorder::ReplyPayload(QN_IMC_MOD_DP_IF, std::string(1, '\0'));
    std::vector<QN_CONF_RULE_ACTION_OUTPUT> outs;
    // 64 outputs in each of 32 policies make 2048 outputs, each with several lines of status,
    // which is far more than one reply holds.
    for (uint32_t i = 0; i < 64; i++)
        outs.push_back(Out(i + 1, 1));
    for (uint32_t p = 1; p <= 32; p++)
        ASSERT_EQ(QNCtrl_PolicyProbeConfigByPolicy(Rule(7, p, "a", outs).get(), QN_METHOD_ADD), 0);
    QNCtrl_PolicyProbeTaskPass(1000000); // a round: every output has its task
    // The message is followed by its text, so the buffer has room for that behind the structure
    // and is aligned for it.
    alignas(QN_CMD_LINE_MSG) char buf[sizeof(QN_CMD_LINE_MSG) + 64];
    auto *msg = reinterpret_cast<QN_CMD_LINE_MSG *>(buf);
    msg->Fd = sv[0];
    QNCtrl_PolicyProbeStatusCmdPrint(msg);
    const std::string text = ReplyText(sv[1]);
    EXPECT_EQ(text.size(), static_cast<size_t>(QN_CMD_LINE_REPLY_TEXT_MAX));
    // The first line is 53 characters long including its newline. Finding it whole shows that the
    // text was cut at its end and not at its start.
    EXPECT_EQ(text.compare(0, 53, "ProbeStatus: 1, ProbeEntryNum: 32, ProbeInterval: 10\n"), 0) << text.substr(0, 80);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(PolicyProbe, CommandsStatusAndInterval)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    alignas(QN_CMD_LINE_MSG) char buf[sizeof(QN_CMD_LINE_MSG) + 64];
    auto *msg = reinterpret_cast<QN_CMD_LINE_MSG *>(buf);
    msg->Fd = sv[0];

    QNCtrl_PolicyProbeStatusCmdPrint(msg);
    EXPECT_EQ(ReplyText(sv[1]), "ProbeStatus: 0, ProbeEntryNum: 0, ProbeInterval: 10\n");

    // After is the interval left by the row, so a refused text has to keep the previous one. A
    // number below 10 gets its own message. 4294970 fits in 32 bits, but its 4294970000 ms do not.
    // 4294967306 is 2^32 + 10 and would pass as 10 if it were cut to 32 bits.
    struct Case {
        const char *Text;
        std::string Reply;
        uint32_t After;
    } cases[] = {
        {"9", "Set policy probe interval 9 failed, Must be greater than or equal to 10\n", 10},
        {"abc", "Set policy probe interval abc failed\n", 10},
        {"0x1e", "Set policy probe interval 30 success\n", 30},
        {" 20 ", "Set policy probe interval 20 success\n", 20},
        {"4294970", "Set policy probe interval 4294970 failed\n", 20},
        {"4294967306", "Set policy probe interval 4294967306 failed\n", 20},
        {"-5", "Set policy probe interval -5 failed\n", 20},
    };
    for (const auto &c : cases) {
        // The length includes the terminating zero, so the command gets a complete string even
        // after a longer text was in the buffer.
        msg->Len = static_cast<uint16_t>(strlen(c.Text) + 1);
        memcpy(msg->Buff, c.Text, msg->Len);
        QNCtrl_PolicyProbeSetIntervalCmd(msg);
        EXPECT_EQ(ReplyText(sv[1]), c.Reply) << c.Text;
        EXPECT_EQ(QNCtrl_PolicyProbeIntervalGet(), c.After) << c.Text;
    }
    // The rows above leave 20; the status text below is written for 10.
    QNCtrl_PolicyProbeIntervalSet(10);

    // One entry after a round with an ICMP target.
    ImcRecorder::ReplyPayload(QN_IMC_MOD_ACS, AcsProbeReply(POLICY_PROBE_PROTO_ICMP_PING, 1, "", 0x0a000009));
    ImcRecorder::ReplyPayload(QN_IMC_MOD_DP_IF, std::string(1, '\0'));
    ASSERT_EQ(QNCtrl_PolicyProbeConfigByPolicy(Rule(7, 9, "aces5", {Out(21, 1)}).get(), QN_METHOD_ADD), 0);
    // Starts the round without answering it, which is why the text below shows 0/1 complete and a
    // task in status 1.
    QNCtrl_PolicyProbeTaskPass(1000000);
    QN_FLEXIBLE_MSG *text = QN_FlexMsgAlloc();
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(QNCtrl_PolicyProbeStatusText(text), 0);
    // Compares the whole text. Two parts are not fixed: the remaining seconds, which are replaced
    // by N, and the task id, which is read back from the entry.
    EXPECT_EQ(SecondsOut(std::string(text->FlexBuf, text->Pos)),
              "ProbeStatus: 1, ProbeEntryNum: 1, ProbeInterval: 10\n"
              "ProbeComplete: 0/1 TimeOut: N \n"
              "CustomerId: 7, VpnId: 4, PolicyId: 9, AcsName: aces5\n"
              "  Output: 1:21 \n"
              "  ProbeConf:\n"
              "    IpType: Ipv4\n"
              "    Protocol: icmp \n"
              "    Target: 10.0.0.9 \n"
              "  ProbeTask:\n"
              "  Complete:0/1\n"
              "  Output:1:21 Complete:0/1 EchoIdRange: 2048-2048 \n"
              "    LastResult(realtime): ErrCode: 0 Latency: 0 Jitter: 0 PktLoss: 0 \n"
              "    LastResult(smooth): ErrCode: 0 Latency: 0 Jitter: 0 PktLoss: 0 \n"
              "    TaskId: " +
                  std::to_string(Entry(7, 9)->Task.PerOutputTask[0].Task[0][0].TaskId) +
                  " Status: 1 Protocol: icmp Target: 10.0.0.9 EchoId: 2048 \n"
                  "\n");
    QN_FlexMsgFree(text);
    close(sv[0]);
    close(sv[1]);
}

} // namespace
