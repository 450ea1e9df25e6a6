// What a renewal of the link's keys at one end first, and the cookie a responder's checks carry
// while it lasts, leave a rightful site and a third party, tried the way a controller, a network
// and an attacker would. Built on the two-end fixture of prot_v2_test.cpp (this end's responder of
// link 5 and the site's own initiator of it, each running its own second, the harness the network
// between them).
#define QN_PROT_V2_FIXTURE_ONLY
#include "tests/qnconn/prot_v2_test.cpp"
#undef QN_PROT_V2_FIXTURE_ONLY

namespace {

uint64_t LinkRenewClockMs = 0;

// Helpers of the fixture's file that only its own tests call.
[[maybe_unused]] void (*const kWireR)() = &Wire;
[[maybe_unused]] bool (*const kFilteredR)(const char *) = &Filtered;

class LinkRenewBreakTest : public PeerMoveTest {
protected:
    // A clock of this end's and the site's that the wire moves a second each second, so that the
    // cookies turn as they do over a real minute.
    static uint64_t Clock() { return LinkRenewClockMs; }
    void TearDown() override
    {
        QN_ConnClockSet(nullptr);
        PeerMoveTest::TearDown();
    }
    void Clocked()
    {
        LinkRenewClockMs = 1000000;
        QN_ConnClockSet(Clock);
    }
    void ClockedSecond(Wire &W)
    {
        LinkRenewClockMs += 1000;
        WireSecond(W);
    }
    // The site restarts its initiator link: a new life, which holds no cookie of this end's yet.
    static void RestartSite(uint8_t Version)
    {
        const QN_CONF_LINK c = PeerEndConf(Version);
        ASSERT_EQ(QN_LinkDel(1, 5, nullptr), 0);
        ASSERT_EQ(QN_LinkAdd(1, &c, nullptr), 0);
    }
    // Seconds over the wire; how many of them either link was not UP.
    int DownSeconds(Wire &W, int Seconds)
    {
        int down = 0;
        for (int second = 0; second < Seconds; second++) {
            ClockedSecond(W);
            down += StateOf(5) != QN_LINK_STATE_UP || SiteStateOf() != QN_LINK_STATE_UP;
        }
        return down;
    }
    // The receive loss either end reads (its smoothed and its real-time figure, the larger).
    static uint16_t RcvLossOf(uint8_t Net)
    {
        QN_LINK *l = QN_LinkGet(Net, 5);
        uint16_t v;
        {
            std::lock_guard<std::mutex> lg(l->Lock);
            v = std::max(l->RcvLossRate, l->RealTimeRcvLossRate);
        }
        QN_LinkPut(l);
        return v;
    }
};

// A host that was on the path kept the site's requests, carrying this end's cookies of then. The
// site restarts its link (a new life, which holds only the cookies of the replies since). The host
// sends every request it kept in the site's exact source each second after the site's own: their
// MAC is right and their life one this end left, so they are refused, and the cookie they name
// must not become the one this end's checks carry unless the restarted site holds it. Beside it
// the rightful restart without the copies. Both links stay UP, the site counts every check (no
// echo says untaken), neither end reads a loss, and the site stays proven. Keyed, both versions.
TEST_F(LinkRenewBreakTest, ACopyOfTheLeftLifesRequestNamesNoCookieTheRestartedSiteLacks)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1})
        for (bool replay : {false, true}) {
            SCOPED_TRACE(std::to_string(version) + (replay ? " copies replayed" : " control"));
            AddKeyedEnds(version, kC1);
            Wire w;
            std::vector<std::vector<uint8_t>> kept;
            w.OnPath = [&kept](bool ToHere, const std::vector<uint8_t> &D) {
                if (ToHere && KindOf(D) == QN_QNC_NH_LINK_REQUEST)
                    kept.push_back(D);
                return true;
            };
            for (int second = 0; second < 5; second++)
                WireSecond(w);
            ASSERT_EQ(StateOf(5), QN_LINK_STATE_UP);
            ASSERT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
            ASSERT_FALSE(kept.empty());
            size_t echoedUncounted = 0;
            w.OnPath = [&echoedUncounted](bool ToHere, const std::vector<uint8_t> &D) {
                // The site's echoes it could not count say so in their trailer.
                if (ToHere && KindOf(D) == QN_QNC_NH_LINK_DUMMY_REPLY) {
                    QN_CTL_TRAILER t = {};
                    if (D.size() >= 64U + QN_CTL_TRAILER_LEN &&
                        QN_CtlTrailerGet(&D[64], static_cast<uint32_t>(D.size() - 64), &t) && QN_CtlTrailerUntaken(&t))
                        echoedUncounted++;
                }
                return true;
            };
            RestartSite(version);
            EXPECT_GE(UpWithin(w, 4), 1) << "both UP again after the restart";
            echoedUncounted = 0;
            if (replay)
                w.Speak = [&kept] {
                    for (const auto &d : kept)
                        EXPECT_EQ(QN_ConnRx(Received(d)), 0);
                };
            const int down = DownSeconds(w, 10);
            EXPECT_EQ(down, 0) << "seconds either link was not UP";
            EXPECT_EQ(echoedUncounted, 0U) << "echoes of checks the site could not count";
            EXPECT_EQ(RcvLossOf(0), 0) << "here";
            EXPECT_EQ(RcvLossOf(1), 0) << "at the site";
            EXPECT_EQ(LearntOf(0), std::make_pair(true, true));
            w.Speak = nullptr;
            DropEnds();
        }
}

// The controller renews the keys of the link's one connection at one end first and at the other
// up to 40 s later (a busy controller, a site reached late), or at both at once. Both ends still
// share a key meanwhile, and the cookies this end gives turn in that time. Each row: both links UP
// in every second, neither end reading a loss (nothing is lost on the wire), and the site proven
// and giving a MAC again at the end. Both versions.
struct RenewStep {
    int Who; // 0: here, 1: at the site, 2: both
    uint32_t Gen;
    int Seconds;
};
struct RenewRow {
    const char *Name;
    std::vector<RenewStep> Steps;
    // One end renewed first over the key the link MACs with: until the other end shows the key both
    // hold, what it sent under the key gone is refused and reads as lost (T11 of docs/trust.md).
    bool LossOfT11 = false;
};

class LinkRenewOrderTest : public LinkRenewBreakTest {
protected:
    void RunRows(const std::vector<RenewRow> &Rows)
    {
        for (uint8_t version : {2, 1})
            for (const RenewRow &row : Rows) {
                SCOPED_TRACE(std::to_string(version) + " " + row.Name);
                Clocked();
                QN_CONN *here, *site;
                std::tie(here, site) = AddKeyedEnds(version, 100);
                Wire w;
                for (int second = 0; second < 5; second++)
                    ClockedSecond(w);
                ASSERT_EQ(StateOf(5), QN_LINK_STATE_UP);
                ASSERT_EQ(LearntOf(0), std::make_pair(true, true));
                int down = 0;
                for (const RenewStep &s : row.Steps) {
                    if (s.Who != 1)
                        Rekey(here, s.Gen);
                    if (s.Who != 0)
                        Rekey(site, s.Gen);
                    down += DownSeconds(w, s.Seconds);
                }
                EXPECT_EQ(down, 0) << "seconds either link was not UP";
                if (!row.LossOfT11) {
                    EXPECT_EQ(RcvLossOf(0), 0) << "the receive loss here";
                    EXPECT_EQ(RcvLossOf(1), 0) << "the receive loss at the site";
                }
                EXPECT_EQ(LearntOf(0), std::make_pair(true, true));
                DropEnds();
            }
    }
};

// Over the other slot (the first renewal), at both ends at once, or here first over the key the
// link MACs with for the 12 s of the guard test: holds.
TEST_F(LinkRenewOrderTest, ARenewalOverTheOtherSlotOrAtBothAtOnceLeavesBothEndsUpWithoutLoss)
{
    RunRows({
        {"here first, the site 40 s later", {{0, 2, 40}, {1, 2, 8}}},
        {"the site first, here 40 s later", {{1, 2, 40}, {0, 2, 8}}},
        {"both at once, twice", {{2, 2, 6}, {2, 3, 8}}},
        {"here first over the key the link MACs with, the site 12 s later", {{2, 2, 6}, {0, 3, 12}, {1, 3, 6}}},
    });
}

// Over the key the link MACs with (both renewed once, then one end first again) for 40 s, at
// either end first, or renewed here first twice in turn: both links stay UP every second (before
// the checks were MACed with each key in turn, here first went DOWN for 37 of 54 s, and here first
// twice for 9 s). What either end sent under the key gone meanwhile reads as lost, as T11 says
// (here first: 160 of 8,000 here and 80 at the site; the site first, 80 and 160).
TEST_F(LinkRenewOrderTest, ARenewalFirstAtOneEndOverTheKeyTheLinkMacsWithKeepsBothEndsUp)
{
    RunRows({
        {"here first over the key the link MACs with, the site 40 s later", {{2, 2, 6}, {0, 3, 40}, {1, 3, 8}}, true},
        {"the site first over the key the link MACs with, here 40 s later", {{2, 2, 6}, {1, 3, 40}, {0, 3, 8}}, true},
        {"here first over it, the site 12 s later, then here first again",
         {{2, 2, 6}, {0, 3, 12}, {1, 3, 6}, {0, 4, 20}, {1, 4, 8}},
         true},
    });
}

} // namespace
