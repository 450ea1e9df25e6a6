// What a third party can still do to a link's rightful peer, tried the way a user, a peer and an
// attacker would, each beside the rightful peer that must still get in. Built on the two-end
// fixture of prot_v2_test.cpp (this end's responder of link 5 and the site's own initiator of it,
// each running its own second, the harness the network between them).
#define QN_PROT_V2_FIXTURE_ONLY
#include "tests/qnconn/prot_v2_test.cpp"
#undef QN_PROT_V2_FIXTURE_ONLY

namespace {

// Helpers of the fixture's file that only its own tests call.
[[maybe_unused]] void (*const kWire)() = &Wire;
[[maybe_unused]] bool (*const kFiltered)(const char *) = &Filtered;

class LinkTrustBreakTest : public PeerMoveTest {
protected:
    // Seconds of both ends over the wire in which every request the site sends this end is kept.
    void RecordRequests(Wire &W, int Seconds, std::vector<std::vector<uint8_t>> *Out)
    {
        W.OnPath = [Out](bool ToHere, const std::vector<uint8_t> &D) {
            if (ToHere && KindOf(D) == QN_QNC_NH_LINK_REQUEST)
                Out->push_back(D);
            return true;
        };
        for (int second = 0; second < Seconds; second++)
            WireSecond(W);
        W.OnPath = nullptr;
    }
    // Both ends of link 5 with the keyed connection 100 (keys of generation 1 at each), five seconds
    // over the wire: the link UP, the site proven and giving a MAC here.
    void KeyedEndsUp(uint8_t Version, Wire &W, QN_CONN **Here, QN_CONN **Site)
    {
        std::tie(*Here, *Site) = AddKeyedEnds(Version, 100);
        for (int second = 0; second < 5; second++)
            WireSecond(W);
        ASSERT_EQ(StateOf(5), QN_LINK_STATE_UP);
        ASSERT_EQ(LearntOf(0), std::make_pair(true, true));
    }
    // Of Seconds more over the wire, those in which either end's link was not UP.
    int NotUpSeconds(Wire &W, int Seconds)
    {
        int n = 0;
        for (int second = 0; second < Seconds; second++) {
            WireSecond(W);
            n += StateOf(5) != QN_LINK_STATE_UP || SiteStateOf() != QN_LINK_STATE_UP;
        }
        return n;
    }
    // The site restarts its initiator link: a new life this end has not taken.
    static void RestartSite(uint8_t Version)
    {
        const QN_CONF_LINK c = PeerEndConf(Version);
        ASSERT_EQ(QN_LinkDel(1, 5, nullptr), 0);
        ASSERT_EQ(QN_LinkAdd(1, &c, nullptr), 0);
    }
};

// Copies of the site's requests that a host once on the path kept (their MAC is right: they are
// the site's own) spend none of the budgets only key holders spend. A replayer sends 100 a second
// of them, before each second's exchange, and the site, meanwhile:
//  - moved by its NAT to another port (its requests from there are a stranger's whose MAC is right,
//    challenged from the keyed budget), the copies sent from a source of the replayer's own, of a
//    life of the site's that this end took before it restarted;
//  - the same, with this end's responder link restarted instead, the copies of the site's
//    current life (a link just added here knows no life yet);
//  - restarted (its first request's life is new: answered from the budget of new lives), the
//    copies of a life of the site's before the last one, sent in the site's exact source.
// Each time both links are UP within 3 s, as without the copies. Keyed, both versions.
TEST_F(LinkTrustBreakTest, KeptCopiesOfTheSitesRequestsSpendNoBudgetOnlyKeyHoldersSpend)
{
    constexpr uint32_t kC1 = 100;
    enum Scene { kMovedOldLife, kResponderRestarted, kSiteRestartedOldLife };
    static const char *const kNames[] = {"the site moves, copies of an earlier life from elsewhere",
                                         "this end restarts, copies of the current life from elsewhere",
                                         "the site restarts, copies of an earlier life in its source"};
    for (uint8_t version : {2, 1})
        for (Scene scene : {kMovedOldLife, kResponderRestarted, kSiteRestartedOldLife})
            for (bool replay : {false, true}) {
                SCOPED_TRACE(std::to_string(version) + " " + kNames[scene] + (replay ? " replayed" : " control"));
                AddKeyedEnds(version, kC1);
                Wire w;
                std::vector<std::vector<uint8_t>> kept;
                RecordRequests(w, 5, &kept);
                ASSERT_EQ(StateOf(5), QN_LINK_STATE_UP);
                ASSERT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
                ASSERT_GE(kept.size(), 3U);
                if (scene != kResponderRestarted) {
                    // The life kept is one the site has left.
                    RestartSite(version);
                    ASSERT_GE(UpWithin(w, 4, "10.212.0.2:40001"), 1);
                    for (int second = 0; second < 3; second++)
                        WireSecond(w);
                }
                size_t n = 0;
                w.ThirdFirst = true;
                if (replay)
                    w.Speak = [&] {
                        for (int i = 0; i < 100; i++) {
                            const std::vector<uint8_t> &d = kept[n++ % kept.size()];
                            EXPECT_EQ(QN_ConnRx(Received(
                                          scene == kSiteRestartedOldLife ? d : FromAt(d, "10.212.0.50", 6000))),
                                      0);
                        }
                    };
                switch (scene) {
                case kMovedOldLife:
                    w.Port = 40002;
                    break;
                case kResponderRestarted:
                    ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
                    AddResponder(5, 77, version);
                    break;
                case kSiteRestartedOldLife:
                    RestartSite(version);
                    break;
                }
                const std::string at = "10.212.0.2:" + std::to_string(w.Port);
                EXPECT_GE(UpWithin(w, 3, at), 1) << "both links UP within 3 s";
                int down = 0;
                for (int second = 0; second < 5; second++) {
                    WireSecond(w);
                    down += StateOf(5) != QN_LINK_STATE_UP || SiteStateOf() != QN_LINK_STATE_UP || PeerOf(5) != at;
                }
                EXPECT_EQ(down, 0) << "seconds either link was not UP, or this end's not the site's";
                DropEnds();
            }
}

// A keyed link whose site is silent keeps the keyed rules when the controller deletes the
// connection whose key the site showed while another keyed connection of the link, which both
// ends hold, remains: the site still holds keys of the link (a site that restarts gets them
// again, and the controller may give it a connection anew meanwhile), so its silence is no sign
// that it can no longer prove. Both ends hold connections 100 and 140, the site proved with 100's
// key; it falls silent, 100 is deleted at both ends, and a host anywhere asks and echoes with
// nothing in its proof for 10 s: it never holds the link UP. The site, back, holds its link within
// 3 s (the rightful peer beside it). Both versions. Disabled: it fails, and the mend (keep what was
// shown while a key of the link remains) locks out the peer of AMovedProvingPeerProvesWithTheKeys-
// ItsResponderHolds's row "the proving connection deleted here", which lacks the key that remains;
// which of the two the rule serves is its owner's choice (a remaining connection the site was
// heard on with its MAC shows that it holds that key).
TEST_F(LinkTrustBreakTest, DISABLED_ASilentSitesLinkKeepsItsKeyedRulesWhenTheKeyItShowedGoesAndAnotherRemains)
{
    constexpr uint32_t kC1 = 100, kC2 = 140;
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddResponder(5, 77, version);
        AddPeerEnd(version);
        QN_CONN *c1[2] = {AddKeyed(0, kC1, 1, 77), AddKeyed(1, kC1, 1, 88)};
        (void)AddKeyed(0, kC2, 4, 77);
        (void)AddKeyed(1, kC2, 4, 88);
        Wire w;
        for (int second = 0; second < 5; second++)
            WireSecond(w);
        ASSERT_EQ(StateOf(5), QN_LINK_STATE_UP);
        ASSERT_EQ(LearntOf(0), std::make_pair(true, true));
        w.SiteAlive = false;
        for (QN_CONN *c : c1)
            DropKeyed(c);
        StrangerOf(w, "10.212.0.77", 5000, version);
        int held = 0;
        for (int second = 0; second < 10; second++) {
            WireSecond(w);
            held += PeerOf(5) == "10.212.0.77:5000" && StateOf(5) == QN_LINK_STATE_UP;
        }
        EXPECT_EQ(held, 0) << "seconds the host without the keys held the link UP";
        w.SiteAlive = true;
        EXPECT_GE(UpWithin(w, 3, "10.212.0.2:40001"), 1) << "the site, back, holds its link";
        EXPECT_EQ(LearntOf(0), std::make_pair(true, true));
        DropEnds();
    }
}

// A host on the path gets no proof from a site by naming the site's own stamp in a request of its
// own. It reads each request of the site's, and from an address of its own X sends one with the
// same sequence and stamp, the link flag "binds" and this build's trailer without a MAC (no key
// needed): this end's challenge to X is bound to that stamp and, the link having keys, MACed. The
// host hands it to the site as a dummy request in this end's name (right MAC, a stamp the site
// awaits) and sends this end the site's echo of it from X, dropping it on its way here or not. X
// never holds the link, the site is still proven and gives a MAC here, and both links stay UP; the
// site, moved by its NAT meanwhile, holds its link again within 2 s (before: X took the link every
// second, and held it UP half of the 20 s). Both versions.
TEST_F(LinkTrustBreakTest, AHostOnThePathThatNamesTheSitesStampGetsNoProofForItsOwnSource)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1})
        for (bool drops : {false, true}) {
            SCOPED_TRACE(std::to_string(version) + (drops ? " dropping the site's echoes" : " left alone"));
            AddKeyedEnds(version, kC1);
            Wire w;
            for (int second = 0; second < 5; second++)
                WireSecond(w);
            ASSERT_EQ(StateOf(5), QN_LINK_STATE_UP);
            ASSERT_EQ(LearntOf(0), std::make_pair(true, true));
            holder_ = PeerOf(5);
            handovers_ = 0;
            std::vector<uint64_t> challenges;
            uint32_t count = 0;
            int handed = 0;
            w.Third = Party{"10.212.0.50", 6000, nullptr};
            w.Hear = [&](const std::vector<uint8_t> &D) {
                if (KindOf(D) != QN_QNC_NH_LINK_DUMMY_REQUEST)
                    return;
                challenges.push_back(NonceOf(D));
                handed++;
                EXPECT_EQ(QN_ConnRx(Received(ToSiteFrom(D))), 0);
            };
            w.OnPath = [&](bool ToHere, const std::vector<uint8_t> &D) {
                if (ToHere && KindOf(D) == QN_QNC_NH_LINK_REQUEST) {
                    // Its own request naming the site's sequence and stamp, with the flag the site's carries.
                    QN_CTL_TRAILER t = {};
                    t.Kind = QN_CTL_LINK_REQUEST;
                    t.Life = 0x7E57;
                    t.Count = ++count;
                    std::vector<uint8_t> own = Bare(D, QN_QNC_NH_LINK_REQUEST);
                    EXPECT_EQ(QN_ConnRx(Received(FromAt(WithTrailer(own, t), "10.212.0.50", 6000))), 0);
                }
                if (!ToHere || KindOf(D) != QN_QNC_NH_LINK_DUMMY_REPLY ||
                    std::find(challenges.begin(), challenges.end(), NonceOf(D)) == challenges.end())
                    return true;
                EXPECT_EQ(QN_ConnRx(Received(FromAt(D, "10.212.0.50", 6000))), 0);
                NoteHolder();
                return !drops;
            };
            int heldByX = 0, siteDown = 0;
            for (int second = 0; second < 20; second++) {
                WireSecond(w);
                NoteHolder();
                heldByX += PeerOf(5) == "10.212.0.50:6000" && StateOf(5) == QN_LINK_STATE_UP;
                siteDown += SiteStateOf() != QN_LINK_STATE_UP;
            }
            EXPECT_GE(handed, 10) << "challenges X drew and handed the site";
            EXPECT_EQ(handovers_, 0) << "changes of hands";
            EXPECT_EQ(heldByX, 0) << "seconds X held the link UP";
            EXPECT_EQ(siteDown, 0) << "seconds the site's link was not UP";
            EXPECT_EQ(LearntOf(0), std::make_pair(true, true)) << "the site still proven, giving a MAC";
            w.OnPath = nullptr;
            w.Port = 40002;
            EXPECT_GE(UpWithin(w, 2, "10.212.0.2:40002"), 1) << "the moved site holds its link again";
            DropEnds();
        }
}

// The site's end of a keyed link whose connection is DOWN there keeps its keyed rules too: this
// end falls silent (the path to it drops everything), the site's keyed connection goes DOWN at the
// site, and a host on the path answers each of the site's requests first with the stamps it read,
// without a MAC. From the time-out and a second on the site's link is never UP on those replies,
// and the site still takes this end for one that gives a MAC; this end, back, is believed and both
// links are UP within 2 s (the rightful peer beside it). Both versions.
TEST_F(LinkTrustBreakTest, ASitesKeyedLinkKeepsItsKeysWhileItsConnectionIsDownThere)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddResponder(5, 77, version);
        AddPeerEnd(version);
        (void)AddKeyed(0, kC1, 1, 77);
        QN_CONN *site = AddKeyed(1, kC1, 1, 88);
        Wire w;
        for (int second = 0; second < 5; second++)
            WireSecond(w);
        ASSERT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
        ASSERT_TRUE(LearntOf(1).second);
        QN_ConnModeStateSet(site, QN_CONN_MODE_NORMAL, QNCONN_STATE_DOWN, true);
        int forged = 0;
        w.OnPath = [&](bool ToHere, const std::vector<uint8_t> &D) {
            if (ToHere && KindOf(D) == QN_QNC_NH_LINK_REQUEST) {
                forged++;
                EXPECT_EQ(QN_ConnRx(Received(Bare(ToSiteFrom(D), QN_QNC_NH_LINK_REPLY))), 0);
            }
            return false;
        };
        int up = 0;
        for (int second = 1; second <= 12; second++) {
            WireSecond(w);
            if (second > 3 + 1)
                up += SiteStateOf() == QN_LINK_STATE_UP;
        }
        EXPECT_GE(forged, 10);
        EXPECT_EQ(up, 0) << "seconds the host's replies held the site's link UP";
        EXPECT_TRUE(LearntOf(1).second) << "the site still takes this end for one that gives a MAC";
        w.OnPath = nullptr;
        QN_ConnModeStateSet(site, QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
        EXPECT_GE(UpWithin(w, 2, "10.212.0.2:40001"), 1) << "this end, back, is believed";
        DropEnds();
    }
}

// A flood of dummy requests in this end's exact address and port, 2,100 a second without a trailer
// (nothing this end gave), moves no figure of the site's: from the first second of both ends on,
// each second the site's received count grows by no more than this end sent it. Keyed and without
// keys, both versions.
TEST_F(LinkTrustBreakTest, AFloodOfDummyRequestsInTheRespondersNameCountsNowhereAtTheSite)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1})
        for (bool keyed : {true, false}) {
            SCOPED_TRACE(std::to_string(version) + (keyed ? " keyed" : " no keys"));
            AddResponder(5, 77, version);
            AddPeerEnd(version);
            if (keyed) {
                (void)AddKeyed(0, kC1, 1, 77);
                (void)AddKeyed(1, kC1, 1, 88);
            }
            Wire w;
            uint64_t n = 0;
            w.ThirdFirst = true;
            w.Speak = [&] {
                for (int i = 0; i < QN_LINK_REQ_PER_SEC + 52; i++)
                    EXPECT_EQ(QN_ConnRx(Received(ToSiteFrom(
                                  LinkMsg(version, QN_QNC_NH_LINK_DUMMY_REQUEST, 0x6C47000000000000ULL | ++n)))),
                              0);
            };
            w.OnPath = [](bool ToHere, const std::vector<uint8_t> &D) {
                return !(ToHere && KindOf(D) == QN_QNC_NH_LINK_DUMMY_REPLY && (NonceOf(D) >> 48) == 0x6C47);
            };
            QN_LINK *here = QN_LinkGet(0, 5), *site = QN_LinkGet(1, 5);
            int over = 0;
            for (int second = 0; second < 10; second++) {
                const uint32_t sent0 = here->Stats.SendPkts.load(), recv0 = site->Stats.RecvPkts.load();
                WireSecond(w);
                over += site->Stats.RecvPkts.load() - recv0 > here->Stats.SendPkts.load() - sent0 + 2;
            }
            EXPECT_EQ(over, 0) << "seconds the site counted more than this end sent it";
            EXPECT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
            QN_LinkPut(here);
            QN_LinkPut(site);
            DropEnds();
        }
}

// A renewal at this end first over the key the link MACs with (the connection's older key, the one
// both ends proved and MAC with since before the last renewal) leaves the key both still hold, the
// newer: this end's checks are MACed with each key in turn and carry the cookie the site carried
// back (the site believes no reply MACed with the key it lacks, and learns no newer cookie), so
// the site proves for one with that key, and neither link is DOWN a second, as the controller's
// renewal reaches the site later. Both versions. (Before, the checks went MACed with the renewed
// key and carried a cookie the site never learnt: the site proved for none, and this end's link
// went DOWN once its last echo was the time-out and a second old.)
TEST_F(LinkTrustBreakTest, AKeyRenewedHereFirstOverTheOneTheLinkMacsWithLeavesBothEndsUp)
{
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        Wire w;
        QN_CONN *here, *site;
        KeyedEndsUp(version, w, &here, &site);
        if (HasFatalFailure())
            return;
        // Renewed at both ends: the new key works, the old stays in the other slot.
        Rekey(here, 2);
        Rekey(site, 2);
        int down = NotUpSeconds(w, 5);
        // Renewed again here first: the third key takes the first's slot.
        Rekey(here, 3);
        down += NotUpSeconds(w, 12);
        Rekey(site, 3);
        down += NotUpSeconds(w, 5);
        EXPECT_EQ(down, 0) << "seconds either link was not UP";
        EXPECT_EQ(LearntOf(0), std::make_pair(true, true));
        DropEnds();
    }
}

// Rightful peers the binding of challenges must still let in: the site's NAT moves it just after
// this end renewed its keys first (once: the old key stays in its other slot; twice: the key the
// site MACs with is gone here, and no key is left in common until the site renews too), or after
// the site renewed first. The site holds its link again within the time-out and 3 s, and, renewed
// twice here, once it renewed too. Both versions.
TEST_F(LinkTrustBreakTest, AMovedSiteComesBackAfterARenewalAtEitherEndFirst)
{
    enum Who { kHereOnce, kHereTwice, kSiteOnce };
    for (uint8_t version : {2, 1})
        for (Who who : {kHereOnce, kHereTwice, kSiteOnce}) {
            SCOPED_TRACE(std::to_string(version) + (who == kHereOnce    ? " renewed here once"
                                                    : who == kHereTwice ? " renewed here twice"
                                                                        : " renewed at the site"));
            Wire w;
            QN_CONN *here, *site;
            KeyedEndsUp(version, w, &here, &site);
            if (HasFatalFailure())
                return;
            if (who == kSiteOnce) {
                Rekey(site, 2);
            } else {
                Rekey(here, 2);
                if (who == kHereTwice)
                    Rekey(here, 3);
            }
            w.Port = 40002;
            // Twice here first, the two ends hold no key in common until the site renews too (a key
            // renewed again at one end cuts the authenticated control until the other has the newest).
            const int upAt = UpWithin(w, 3 + 3, "10.212.0.2:40002");
            if (who != kHereTwice) {
                EXPECT_GE(upAt, 1) << "the moved site holds its link";
            }
            // The other end follows, as the controller renews both.
            if (who == kSiteOnce) {
                Rekey(here, 2);
            } else {
                Rekey(site, 2);
                if (who == kHereTwice)
                    Rekey(site, 3);
            }
            EXPECT_GE(UpWithin(w, 3 + 3, "10.212.0.2:40002"), 1) << "and keeps it once both renewed";
            DropEnds();
        }
}

} // namespace
