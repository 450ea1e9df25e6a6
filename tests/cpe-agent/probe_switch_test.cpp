// The datapath probe switch shared by the two probe clients (each keeps its own count, and RESET
// goes out only when neither needs the switch any more), and the probe-object manager's keys.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "cpe-agent/src/quiltnetAgentProbeCMngr.h"
#include "cpe-agent/src/services/probe_switch.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tests/cpe-agent/imc_recorder.h"

namespace {

using qnagenttest::ImcRecorder;

struct Step {
    enum Kind { Acquire, Release, ReleaseAll } What;
    QN_PROBE_SWITCH_USER User;
    uint32_t Num;   // Release: how many
    bool WantReset; // a RESET went out with this step
};

constexpr auto C = QN_PROBE_SWITCH_USER_CLIENT;
constexpr auto E = QN_PROBE_SWITCH_USER_ENGINE;

TEST(ProbeSwitch, ResetOnlyWhenNeitherUserNeedsIt)
{
    ImcRecorder imc;
    ASSERT_TRUE(imc.Start({QN_IMC_MOD_PROBE}));
    struct Case {
        const char *Name;
        std::vector<Step> Steps;
    };
    const Case cases[] = {
        {"one client task", {{Step::Acquire, C, 0, false}, {Step::Release, C, 1, true}}},
        {"engine still needs it",
         {{Step::Acquire, C, 0, false},
          {Step::Acquire, E, 0, false},
          {Step::Release, C, 1, false},
          {Step::ReleaseAll, E, 0, true}}},
        {"client reset to 0 while the engine runs",
         {{Step::Acquire, E, 0, false},
          {Step::Acquire, C, 0, false},
          {Step::Acquire, C, 0, false},
          {Step::ReleaseAll, C, 0, false},
          {Step::Release, E, 1, true}}},
        {"release past the count stops at 0", {{Step::Acquire, C, 0, false}, {Step::Release, C, 5, true}}},
        {"nothing held: no RESET", {{Step::Release, C, 1, false}, {Step::ReleaseAll, E, 0, false}}},
    };
    for (const auto &c : cases) {
        for (const Step &s : c.Steps) {
            ImcRecorder::Clear();
            BOOL sent = FALSE;
            QN_ERR_T ret = 0;
            if (s.What == Step::Acquire)
                ret = QN_ProbeSwitchAcquire(s.User, TRUE, 3);
            else if (s.What == Step::Release)
                ret = QN_ProbeSwitchRelease(s.User, s.Num, &sent);
            else
                ret = QN_ProbeSwitchReleaseAll(s.User, &sent);
            EXPECT_EQ(ret, 0) << c.Name;
            EXPECT_EQ(sent == TRUE, s.WantReset) << c.Name;
            auto reqs = ImcRecorder::Requests();
            if (s.What == Step::Acquire) {
                ASSERT_EQ(reqs.size(), 1u) << c.Name;
                EXPECT_EQ(reqs[0].Op, QN_CONF_PROBE_OP_TYPE_SET) << c.Name;
                // AllowRelated in bit 0 of byte 0, the time-out at 4.
                EXPECT_EQ(reqs[0].Payload, std::string("\x01\0\0\0\x03\0\0\0", 8)) << c.Name;
            } else {
                ASSERT_EQ(reqs.size(), s.WantReset ? 1u : 0u) << c.Name;
                if (s.WantReset) {
                    EXPECT_EQ(reqs[0].Op, QN_CONF_PROBE_OP_TYPE_RESET) << c.Name;
                }
            }
        }
        EXPECT_EQ(QN_ProbeSwitchCount(C), 0u) << c.Name;
        EXPECT_EQ(QN_ProbeSwitchCount(E), 0u) << c.Name;
    }
}

TEST(ProbeSwitch, FailedSetStillCounts)
{
    ImcRecorder imc;
    ASSERT_TRUE(imc.Start({QN_IMC_MOD_PROBE}));
    ImcRecorder::Answer(-22);
    EXPECT_NE(QN_ProbeSwitchAcquire(C, FALSE, 0), 0);
    EXPECT_EQ(QN_ProbeSwitchCount(C), 1u);
    ImcRecorder::Answer(0);
    BOOL sent = FALSE;
    EXPECT_EQ(QN_ProbeSwitchRelease(C, 1, &sent), 0);
    EXPECT_TRUE(sent);
}

} // namespace

namespace {

TEST(ProbeManager, KeysAndRefusals)
{
    QN_PrbCMngrRealseObjList();
    const std::string key64(64, 'k');
    struct Case {
        const char *Name;
        bool Add;
        const char *Key;
        int64_t ModId; // -1: absent
        QN_ERR_T Want;
    };
    const Case cases[] = {
        {"add", true, "obj-1", 2, 0},
        {"add again changes nothing", true, "obj-1", 2, 0},
        {"no modId", true, "obj-2", -1, -500},
        {"empty key", true, "", 1, -500},
        {"modId 4", true, "obj-3", 4, -504},
        {"64-character key", true, key64.c_str(), 3, -503},
        {"delete unknown", false, "obj-9", 1, 0},
        {"delete modId 0", false, "obj-1", 0, -504},
    };
    for (const auto &c : cases) {
        ProbeObject o;
        probe_object__init(&o);
        o.probetaskid = const_cast<char *>(c.Key);
        o.has_modid = c.ModId >= 0;
        o.modid = c.ModId >= 0 ? static_cast<uint32_t>(c.ModId) : 0;
        EXPECT_EQ(c.Add ? QN_PrbCMngrAddProbeObject(&o) : QN_PrbCMngrDelProbeObject(&o), c.Want) << c.Name;
    }
    EXPECT_EQ(QN_PrbCMngrKeys(), std::vector<std::string>{"obj-1"});
    QN_PrbCMngrRealseObjList();
    EXPECT_TRUE(QN_PrbCMngrKeys().empty());
}

} // namespace
