// The tunnel layer's text commands: the tunnel, host, link and path converters, the
// global-argument keyword command, the host, link, connection and global configuration texts,
// and dispatch module 2 over the real tables.
#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/qn_err.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/conn/qn_conn_ctl.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_imc.h"
#include "qnconn/conn/qn_conn_query.h"
#include "qnconn/conn/qn_conn_show.h"
#include "qnconn/conn/qn_conn_text.h"
#include "qnconn/conn/qn_conn_text_cmd.h"
#include "qnconn/conn/qn_conn_esp.h"
#include "qnconn/conn/qn_conn_stats.h"
#include "qnconn/conn/qn_conn_trans.h"
#include "qnconn/conn/qn_lsw.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/pipeline/qn_datapath_full_config.h"
#include "qnconn/qn_conn_cmd.h"
#include "qnconn/qos/qn_engine.h"
#include "qnconn/rule/rule_settings.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_mem.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/tessel/log_capture.h"

namespace {

// Runs one tunnel text through the converter. Both ends are cleared first because the callers
// declare them without initialising them, so a field the text leaves alone reads as zero in the
// checks. The answer is the converter's own: 0 when a master block alone was read, 1 when a slave
// block was read too, and a negative errno for a refused text. The length passed does not count
// the terminating null.
int ConnText(const std::string &Text, QN_CONF_CONN *M, QN_CONF_CONN *S)
{
    memset(M, 0, sizeof(*M));
    memset(S, 0, sizeof(*S));
    return QN_CmdToConnConf(Text.c_str(), static_cast<int>(Text.size()), M, S);
}

// Joins the captured lines with no separator between them. The result goes into failure messages,
// and the key test also searches it for key digits.
std::string AllLines(qntest::LogCapture &Log)
{
    std::string all;
    for (const std::string &l : Log.Lines())
        all += l;
    return all;
}

// A short master block that the converter accepts as it stands. Rows that test a key outside the
// braces add it so that a refusal comes from that key and not from a missing master. It gives id
// word (label 5, vni 0, net 1) and a path of the single link 3.
const char *kBlock = "master={netid=1 label=5 vni=0 link=3,0,0,0,0,0}";

// Tunnel texts: defaults, blocks, pairs, lists and the refusals of the key table.
TEST(ConnTextTest, TunnelTextTable)
{
    // One text with the expected answer. A null Log means that log lines are not looked at, not
    // that none may be written, and an empty Check skips the field checks. Many rows come in pairs
    // on the two sides of a limit, for example PortSeed 63 accepted and 64 refused, probetimeout
    // 120 and 121, tos 254 and 255, mtu 1500 and 1501.
    struct Row {
        std::string Text;
        int Ret;
        const char *Log; // a line holding this, or null
        std::function<void(const QN_CONF_CONN &, const QN_CONF_CONN &)> Check;
    } rows[] = {
        {kBlock, 0, nullptr,
         [](const QN_CONF_CONN &m, const QN_CONF_CONN &s) {
             EXPECT_NE(m.Flags & QN_CONF_CONN_MASTER, 0);
             // The helper takes label, vni and net id in that order, while the text names the net
             // id first.
             EXPECT_EQ(m.IdWord, QN_ConfConnIdWord(5, 0, 1));
             EXPECT_EQ(m.LinkNum, 1);
             EXPECT_EQ(m.Path[0], 3);
             EXPECT_EQ(m.Path[1], 0);
             EXPECT_EQ(m.ProtoVersion, 2);
             // The text has no keepalive, so these two values come from the process-wide defaults.
             // The tests that change the default interval store 1 again at their end, and this row
             // depends on that.
             EXPECT_EQ(m.KeepaliveInterval, 1);
             EXPECT_EQ(m.KeepaliveTimeout, 10);
             EXPECT_EQ(m.TcpTunNum, 1);
             EXPECT_EQ(m.UdpTunNum, 1);
             // No slave block was given, so the slave has no id, yet it still receives defaults
             // such as the protocol version and the tunnel count.
             EXPECT_EQ(s.IdWord, 0U);
             EXPECT_EQ(s.ProtoVersion, 2);
             EXPECT_EQ(s.TcpTunNum, 1);
             EXPECT_EQ(m.BuddyConnId, 0U);
         }},
        {"VpnId=7 CustomerId=12 localip=10.1.1.2 peerip=10.2.2.2 c2ptype=1 " + std::string(kBlock), 0, nullptr,
         [](const QN_CONF_CONN &m, const QN_CONF_CONN &s) {
             EXPECT_EQ(m.VpnId, 7U);
             EXPECT_EQ(m.CustomerId, 12U);
             EXPECT_EQ(m.LocalIp4.Ip, 0x0A010102U);
             EXPECT_EQ(m.PeerIp4.Ip, 0x0A020202U);
             EXPECT_NE(m.Flags & QN_CONF_CONN_C2P, 0);
             // A key outside the braces belongs to the tunnel as a whole, so c2ptype marks the
             // slave too, even though the text has no slave block.
             EXPECT_NE(s.Flags & QN_CONF_CONN_C2P, 0);
         }},
        {"peer=10.0.0.1 LOCALIP=10.0.0.2 " + std::string(kBlock), 0, nullptr,
         [](const QN_CONF_CONN &m, const QN_CONF_CONN &) {
             // Keys are matched without regard to case and may be shortened: "peer" is taken as
             // peerip, and LOCALIP as localip. A key that is longer than the real one, such as
             // localipx in a later row, is refused.
             EXPECT_EQ(m.PeerIp4.Ip, 0x0A000001U);
             EXPECT_EQ(m.LocalIp4.Ip, 0x0A000002U);
         }},
        {std::string(kBlock) + " slave={netid=1 label=6}", 1, nullptr,
         [](const QN_CONF_CONN &m, const QN_CONF_CONN &s) {
             // With both blocks present the ends point at one another: the master gets the slave's
             // id word (label 6) as its buddy and the slave gets the master's (label 5). The
             // answer is then 1 instead of 0.
             EXPECT_EQ(m.BuddyConnId, QN_ConfConnIdWord(6, 0, 1));
             EXPECT_EQ(s.BuddyConnId, QN_ConfConnIdWord(5, 0, 1));
             EXPECT_EQ(s.Flags & QN_CONF_CONN_MASTER, 0);
         }},
        {"master={netid=1 label=5 link=3;4;5;6;7;8 keepalive=3,15 sla=1,2,3,4,5,6,7,8 mtu=1500 tos=254}", 0, nullptr,
         [](const QN_CONF_CONN &m, const QN_CONF_CONN &) {
             // Semicolons separate links as well as commas do, and six links fill the path. A list
             // shorter than six must be padded with zeros at its end: a later row with two numbers
             // is refused, and so is one with a zero between two links.
             EXPECT_EQ(m.LinkNum, 6);
             EXPECT_EQ(m.Path[5], 8);
             EXPECT_EQ(m.KeepaliveInterval, 3);
             EXPECT_EQ(m.KeepaliveTimeout, 15);
             // The eight sla numbers are stored by position. The fourth is the high mark of the
             // outgoing bandwidth and the eighth the high mark of the loss rate, so the values 4
             // and 8 show that no position has shifted.
             EXPECT_EQ(m.SlaCfg.ConnOutBWHigh, 4U);
             EXPECT_EQ(m.SlaCfg.ConnLossRateHigh, 8);
             EXPECT_EQ(m.CfgMtu, 1500);
             EXPECT_EQ(m.Tos, 254);
         }},
        {"PortSeed=63 probetimeout=120 " + std::string(kBlock), 0, nullptr,
         [](const QN_CONF_CONN &m, const QN_CONF_CONN &s) {
             // 63 and 120 are the highest values accepted for these keys. The probe timeout is
             // read from the slave to show that it reaches both ends.
             EXPECT_EQ(m.PortSeed, 63);
             EXPECT_EQ(s.ProbeTimeout, 120);
         }},
        {"master={netid=1 label=5 mintxkbytes=abc mtu=9999}", 0, nullptr,
         [](const QN_CONF_CONN &m, const QN_CONF_CONN &) { EXPECT_EQ(m.MinTxKBps, 0U); }},
        {"VpnId=7", -EINVAL, "No masterconn config", nullptr},
        {std::string(kBlock) + " slave={label=0}", -EINVAL, "No buddyConnId in dupconn", nullptr},
        {"master={netid=1 label=5 link=3,0,4,0,0,0}", -EINVAL, "Invalid link format", nullptr},
        {"master={netid=1 label=5 link=3,4}", -EINVAL, "config master conn failed", nullptr},
        {"ProtoVer=3 " + std::string(kBlock), -EINVAL, "([0-2])", nullptr},
        {"PortSeed=64 " + std::string(kBlock), -EINVAL, "([0-63])", nullptr},
        {"probetimeout=121 " + std::string(kBlock), -EINVAL, "max(120)", nullptr},
        {"master={netid=1 label=5 tos=255}", -EINVAL, "(max 255)", nullptr},
        {"master={netid=1 label=5 mtu=1501}", -EINVAL, "(max 1500)", nullptr},
        {"master={netid=256 label=5}", -EINVAL, "(max 256)", nullptr},
        {"master={netid=1 label=2097152}", -EINVAL, "(max 2097152)", nullptr},
        {"master={netid=1,label=5}", -EINVAL, "Invalid command:", nullptr},
        {"localip=224.0.0.1 " + std::string(kBlock), -EINVAL, "Invalid ipaddr", nullptr},
        {"localip=0.0.0.0 " + std::string(kBlock), -EINVAL, "Invalid ipaddr", nullptr},
        {"localipx=1 " + std::string(kBlock), -EINVAL, "Invalid command:localipx=1", nullptr},
        {"master={netid=1 label=5", -EINVAL, "Invalid cmd", nullptr},
        {"master=", -EINVAL, "Invalid cmd", nullptr},
        // A number past its field is refused, never cut to fit.
        {"VpnId=4294967296 " + std::string(kBlock), -EINVAL, "Invalid cmd", nullptr},
        {"master={netid=1 label=5 sla=1,2,3,4,5,6,7,65536}", -EINVAL, "Invalid cmd", nullptr},
        {"master={netid=1 label=5 keepalive=255,1}", -EINVAL, "(should be 0-255)", nullptr},
        {"c2ptype=2 " + std::string(kBlock), -EINVAL, "(0|1)", nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Text);
        // A new capture for each row, so a message left by an earlier row cannot satisfy the count
        // below.
        qntest::LogCapture log{QN_LOG_MOD_QNCONN};
        QN_CONF_CONN m, s;
        EXPECT_EQ(ConnText(r.Text, &m, &s), r.Ret);
        if (r.Log != nullptr) {
            EXPECT_GE(log.Count(r.Log), 1) << AllLines(log);
        }
        if (r.Check)
            r.Check(m, s);
    }
}

// Key texts are decoded only with a suite, must match their lengths and be hexadecimal, and no
// line ever quotes them.
TEST(ConnTextTest, KeyTextsAreCheckedAndNeverLogged)
{
    // The keys are 32 and 40 hexadecimal digits, for 16 and 20 bytes. Their end bytes differ (00
    // and ff for the cipher key, 14 at the end of the hash key), which lets the checks see that
    // decoding covers the whole key.
    const std::string cipher = "00112233445566778899aabbccddeeff";
    const std::string hmac = "0102030405060708090a0b0c0d0e0f1011121314";
    // The rows bend one property at a time. cipher.substr(1) has 31 digits, which no longer
    // matches cipherkeylen=16; with a "g" added it has 32 characters again but one is not
    // hexadecimal; four copies and "00" make 130 characters. The 31-digit key passes with suite 0,
    // since without a suite the key is not decoded. The last rows put the key next to a mistyped
    // key word, where a message that quotes the text could show it.
    struct Row {
        std::string Text;
        int Ret;
        const char *Log;
        int CipherLen; // -1: not checked
    } rows[] = {
        {"cryptsuite=2 cipherkeylen=16 cipherkey=" + cipher + " hmackeylen=20 hmackey=" + hmac + " " + kBlock, 0,
         nullptr, 16},
        {"cryptsuite=2 cipherkeylen=16 cipherkey=" + cipher.substr(1) + " " + kBlock, -EINVAL, "ciperKeylen error", -1},
        {"cryptsuite=0 cipherkeylen=16 cipherkey=" + cipher.substr(1) + " " + kBlock, 0, nullptr, 16},
        {"cryptsuite=2 cipherkeylen=16 cipherkey=" + cipher.substr(1) + "g " + kBlock, -EINVAL, "characters>", -1},
        {"cryptsuite=2 cipherkey=" + cipher + cipher + cipher + cipher + "00 " + kBlock, -EINVAL, "characters>", -1},
        {"cryptsuite=9 cipherkey=" + cipher + " " + kBlock, -EINVAL, "(p=", -1},
        {"ciph=" + cipher + " bogus=1 " + kBlock, -EINVAL, "Invalid command:bogus", -1},
        {"x=1cipherkey=" + cipher + " " + kBlock, -EINVAL, "Invalid command", -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Text);
        qntest::LogCapture log{QN_LOG_MOD_QNCONN};
        QN_CONF_CONN m, s;
        EXPECT_EQ(ConnText(r.Text, &m, &s), r.Ret);
        if (r.Log != nullptr) {
            EXPECT_GE(log.Count(r.Log), 1) << AllLines(log);
        }
        const std::string all = AllLines(log);
        // The search uses the 24 digits from position 4 on, not the whole key. A line that quotes
        // the key with up to four digits missing at the front or back is therefore still found,
        // and so is the 31-digit variant.
        EXPECT_EQ(all.find(cipher.substr(4, 24)), std::string::npos) << all;
        EXPECT_EQ(all.find(hmac.substr(4, 24)), std::string::npos) << all;
        // The decoded bytes are compared in the one accepted row with a suite. Bytes 0 and 15 of
        // the cipher key and byte 19 of the hash key are the first and last positions the text
        // fills.
        if (r.CipherLen == 16 && r.Ret == 0 && r.Text.rfind("cryptsuite=2", 0) == 0) {
            EXPECT_EQ(m.CryptoConf.CipherKey[0], 0x00);
            EXPECT_EQ(m.CryptoConf.CipherKey[15], 0xFF);
            EXPECT_EQ(m.CryptoConf.HmacKey[19], 0x14);
        } else if (r.CipherLen == 16) {
            // The byte is still zero from the clearing in ConnText, which shows that the converter
            // left the key field alone.
            EXPECT_EQ(m.CryptoConf.CipherKey[15], 0) << "a text without a suite is not decoded";
        }
    }
}

// The converters of host addresses, links and link paths. The host and link tables follow the
// pattern of the tunnel table, and the path converter is checked with a single text at the end.
TEST(ConnTextTest, HostAndLinkTextTables)
{
    struct HostRow {
        std::string Text;
        int Ret;
        const char *Log;
    } hosts[] = {
        {"popid=300 ipid=1 vpnid=2 ipaddr=10.0.0.1 ip6addr=2001:db8::1", 0, nullptr},
        {"", 0, nullptr},
        {"ipid=128", -EINVAL, "(max 128)"},
        {"cpeid=16777216", -EINVAL, "(max 16777216)"},
        {"ipaddr=239.255.255.255", -EINVAL, "Invalid ipaddr"},
        {"ipaddr=0.0.0.0", -EINVAL, "Invalid ipaddr"},
        {"ipaddr=ten", -EINVAL, "Invalid cmd"},
        {"color=1", -EINVAL, "Covert to dpconf failed"},
    };
    for (const HostRow &r : hosts) {
        SCOPED_TRACE(r.Text);
        qntest::LogCapture log{QN_LOG_MOD_QNCONN};
        QN_CONF_LINK_IP_ENTRY e;
        memset(&e, 0, sizeof(e));
        EXPECT_EQ(QN_CmdToHostIpEntry(QN_CONF_LINK_IP_TYPE_POP, r.Text.c_str(), static_cast<int>(r.Text.size()), &e),
                  r.Ret);
        // Checked for refused texts as well as accepted ones: the type comes from the caller's
        // argument and does not depend on the text.
        EXPECT_EQ(e.Type, QN_CONF_LINK_IP_TYPE_POP);
        if (r.Log != nullptr) {
            EXPECT_GE(log.Count(r.Log), 1) << AllLines(log);
        }
        // The field checks belong to the first row alone, which is recognised by the start of its
        // text.
        if (r.Text.rfind("popid=300", 0) == 0) {
            EXPECT_EQ(e.SiteId, 300U);
            EXPECT_EQ(e.SiteIpId, 1);
            EXPECT_EQ(e.VpnId, 2U);
            EXPECT_EQ(e.Ip4Addr, 0x0A000001U);
            // The flags record which address families the text named. Naming both ipaddr and
            // ip6addr sets both bits.
            EXPECT_EQ(e.Flags, QN_CONF_LINK_IP_HAS_IPV4 | QN_CONF_LINK_IP_HAS_IPV6);
            EXPECT_EQ(e.Ip6Addr.In6.U6Addr8[15], 1);
        }
    }

    // The defaults for links are separate from those for tunnels. They are stored here so that the
    // first link row, which has no Keepalive, gives 1 and 5 whatever ran before.
    g_ConLinkKeepaliveInterval.store(1);
    g_ConLinkKeepaliveTimeout.store(5);
    struct LinkRow {
        std::string Text;
        int Ret;
        const char *Log;
        std::function<void(const QN_CONF_LINK &)> Check;
    } links[] = {
        {"NetId=1 LinkId=7", 0, nullptr,
         [](const QN_CONF_LINK &l) {
             EXPECT_EQ(QN_ConfLinkNetId(&l), 1);
             EXPECT_EQ(QN_ConfLinkId(&l), 7U);
             // Both ports fall back to 49152 when the text names none.
             EXPECT_EQ(l.LocalSitePort, 49152);
             EXPECT_EQ(l.PeerSitePort, 49152);
             EXPECT_EQ(l.KeepaliveInterval, 1);
             EXPECT_EQ(l.KeepaliveTimeout, 5);
             EXPECT_EQ(l.LocalVpnId, 0U);
         }},
        {"netid=1 LinkId=7 Keepalive=3,15", 0, nullptr,
         [](const QN_CONF_LINK &l) {
             EXPECT_EQ(QN_ConfLinkNetId(&l), 1);
             EXPECT_EQ(l.KeepaliveInterval, 3);
             EXPECT_EQ(l.KeepaliveTimeout, 15);
         }},
        {"N=1 Keepalive=3:15 Thresh=99 Mode=2 Role=1 Type=2 SrcPort=65534", 0, nullptr,
         [](const QN_CONF_LINK &l) {
             // "N" is enough to name NetId, and the keep-alive pair may be split by a colon as
             // well as by a comma. The other values of this row sit at their upper limits: Thresh
             // 99, Mode 2 and SrcPort 65534 are accepted while 100, 3 and 65535 are refused below.
             EXPECT_EQ(QN_ConfLinkNetId(&l), 1);
             EXPECT_EQ(l.KeepaliveTimeout, 15);
             EXPECT_EQ(l.Thresh, 99);
             EXPECT_EQ(l.Mode, 2U);
             // Role=1 sets the role bit in the flags. A link with the bit clear is shown as
             // "Initiator" in the report test.
             EXPECT_EQ(l.Flags & QN_CONF_LINK_ROLE, QN_CONF_LINK_ROLE);
             EXPECT_EQ(QN_ConfLinkType(&l), 2);
             EXPECT_EQ(l.LocalSitePort, 65534);
         }},
        {"Keepalive=255,1", -EINVAL, "(should be 0-255)", nullptr},
        {"Thresh=100", -EINVAL, "(max 100)", nullptr},
        {"SrcPort=65535", -EINVAL, "(max 65535)", nullptr},
        {"Mode=3", -EINVAL, "(Mode exceed should <= 2)", nullptr},
        {"LinkId=16777216", -EINVAL, "(max 16777216)", nullptr},
        {"Role=2", -EINVAL, "(0|1)", nullptr},
        {"Speed=1", -EINVAL, "Invalid command:Speed=1", nullptr},
    };
    for (const LinkRow &r : links) {
        SCOPED_TRACE(r.Text);
        qntest::LogCapture log{QN_LOG_MOD_QNCONN};
        QN_CONF_LINK l;
        memset(&l, 0, sizeof(l));
        EXPECT_EQ(QN_CmdToLinkConf(r.Text.c_str(), static_cast<int>(r.Text.size()), &l), r.Ret);
        if (r.Log != nullptr) {
            EXPECT_GE(log.Count(r.Log), 1) << AllLines(log);
        }
        if (r.Check)
            r.Check(l);
    }

    QN_CONF_LINK_PATH path;
    memset(&path, 0, sizeof(path));
    const std::string p = "netid=1 label=9 vni=2 link=4,5,0,0,0,0 sessionid=3 initrtt=50 timestamp=77";
    ASSERT_EQ(QN_CmdToConnPathConf(p.c_str(), static_cast<int>(p.size()), &path), 0);
    EXPECT_EQ(path.IdWord, QN_ConfConnIdWord(9, 2, 1));
    // Trailing zeros in the list are padding and are not counted, so link=4,5,0,0,0,0 gives two
    // links.
    EXPECT_EQ(path.LinkNum, 2);
    EXPECT_EQ(path.InitRtt, 50);
    EXPECT_EQ(path.TimeStamp, 77U);
}

// Text forms of hosts and links.
TEST(ConnShowTest, HostRowAndLinkText)
{
    // The record is declared without an initialiser, so all fields that the row prints are
    // assigned below. A new field in the row needs a value here too, or the expected text depends
    // on stray memory.
    QN_HOST_INFO_COPY h;
    h.CustomerId = 9;
    h.SiteId = 300;
    // The AutoDel column shows 1 when this flag is 0. Hosts added by text in the dispatch tests
    // show 0 there.
    h.ConfigFlag = 0;
    h.ConnRefCnt = 2;
    h.UpConnCnt = 1;
    h.IfNum = 2;
    QN_HOST_IF_COPY a = {};
    a.VpnId = 1;
    a.SiteIpId = 1;
    a.Flags = QN_HOST_IF_HAS_IPV4;
    // Live addresses are in network order, so the number has to pass through htonl to print as
    // 10.0.0.1.
    a.Ip4Addr = htonl(0x0A000001);
    QN_HOST_IF_COPY b = a;
    b.SiteIpId = 2;
    b.Flags = QN_HOST_IF_HAS_IPV4 | QN_HOST_IF_HAS_IPV6;
    b.Ip4Addr = htonl(0x0A000002);
    memset(&b.Ip6Addr, 0, sizeof(b.Ip6Addr));
    b.Ip6Addr.In6.U6Addr8[0] = 0x20;
    b.Ip6Addr.In6.U6Addr8[1] = 0x01;
    b.Ip6Addr.In6.U6Addr8[15] = 0x01;
    h.Ifs = {a, b};
    char buf[512] = {};
    EXPECT_EQ(QN_HostInfoToStr_NL(&h, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "         9       300        2/1             1  2( [1.1]10.0.0.1 [1.2]10.0.0.2-"
                      "2001:0000:0000:0000:0000:0000:0000:0001 )\n");

    QN_LINK_INFO l;
    memset(&l, 0, sizeof(l));
    QN_ConfLinkSetIds(&l.LinkConf, 0, 7);
    // State 2 is what a link report shows as "UP". The connection report uses 3 for the same word.
    l.State = 2;
    l.LinkConf.WanId = 1;
    l.LinkConf.PeerSiteId = 300;
    l.LinkConf.LocalSitePort = 49152;
    l.LinkConf.PeerSitePort = 49153;
    l.LinkConf.ProtoVersion = 2;
    l.LinkConf.KeepaliveInterval = 3;
    l.LinkConf.KeepaliveTimeout = 15;
    l.LinkConf.Thresh = 50;
    // The addresses need htonl but the ports above do not: ports are kept in host order here.
    l.LocalIp.Ip = htonl(0x0A000001);
    l.PeerIp.Ip = htonl(0x0A000002);
    l.Mtu = 1400;
    // The smoothed round trip is stored as eight times its value, so 80 prints as 10 in the
    // "Rtt(sm/rt)" line. The smoothed time of a connection follows the same scale.
    l.LinkStats.Latency = 80;
    l.LinkStats.SendBytes = 1000;
    l.LinkStats.SendPkts = 3;
    char text[4096] = {};
    ASSERT_EQ(QN_LinkEntryToStr_NL(&l, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "Link {7}\n"
                       "**Config**\n"
                       "{7} State: UP\n"
                       "{7} WanId: 1\n"
                       "{7} LocalVpnId: 0\n"
                       "{7} LocalOutIf: unknown\n"
                       "{7} PeerWanId: 0\n"
                       "{7} PeerVpnId: 0\n"
                       "{7} PeerHostId: 300\n"
                       "{7} Link-Tuple: 10.0.0.1:49152 ==> 10.0.0.2:49153\n"
                       "{7} LastReplyRx Ts: 0\n"
                       "{7} LastRequestTx Ts: 0\n"
                       "{7} Mode: UDP\n"
                       "{7} Role: Initiator\n"
                       "{7} Type: P2P\n"
                       "{7} Simulate: 0\n"
                       "{7} ProtoVer: 2\n"
                       "{7} Flags:  IPv4 \n"
                       "{7} Mtu: 1400\n"
                       "{7} Keepalive(int/to): 3,15\n"
                       "**Statistic**\n"
                       "{7} Jitter(sm/rt): 0,0\n"
                       "{7} Rtt(sm/rt): 10,0\n"
                       "{7} SRttThresh: 50\n"
                       "{7} Rcv Loss(sm/rt): 0,0\n"
                       "{7} Send Loss(sm/rt): 0,0\n"
                       "{7} Data(txbytes/rxbytes/txpkts/rxpkts): 1000,0,3,0\n"
                       "{7} Ctrl(txpkts/rxpkts): 0,0\n"
                       "  \n");
    // A text of len characters needs len + 1 bytes. The first vector has exactly that and must be
    // answered with 0; the second is one byte short and must be answered with the error, while its
    // last byte is still the terminating null.
    const size_t len = strlen(text);
    std::vector<char> exact(len + 1);
    EXPECT_EQ(QN_LinkEntryToStr_NL(&l, exact.data(), static_cast<int32_t>(exact.size())), 0);
    std::vector<char> shorter(len);
    EXPECT_EQ(QN_LinkEntryToStr_NL(&l, shorter.data(), static_cast<int32_t>(shorter.size())),
              QN_ERR_QNCONN_CONVERT_TO_STR_FAILED);
    EXPECT_EQ(shorter.back(), '\0');

    QN_5TUPLE t;
    memset(&t, 0, sizeof(t));
    // An address type that cannot be printed is refused before the buffer is touched, so the
    // caller's old content stays. The same tuple is then given a valid type and the row is
    // written.
    t.IpType = QN_IN_ADDR_TYPE_INVALID;
    ORV_TCP_FLOW_STATS fs = {};
    ORV_TCP_FLOW_STATS_INTERNAL fi = {};
    char row[512] = "untouched";
    EXPECT_EQ(QN_LttFlowStatsToStr(&fs, &fi, &t, row, sizeof(row)), QN_ERR_UNKNOW_IPTYPE);
    EXPECT_STREQ(row, "untouched");
    t.IpType = QN_IN_ADDR_TYPE_IPV4;
    t.SrcIp.Ip = htonl(0x0A000001);
    t.DstIp.Ip = htonl(0x0A000002);
    t.SrcPort = 1000;
    t.DstPort = 2000;
    // Two values that are not zero, one from each of the two statistics records, show that both
    // reach the row: 7 in the SRttMS column and 1 in the first of the three flags at the end.
    fs.SRttMS = 7;
    fi.IsCongest = 1;
    EXPECT_EQ(QN_LttFlowStatsToStr(&fs, &fi, &t, row, sizeof(row)), 0);
    EXPECT_STREQ(row, "10.0.0.1:1000 10.0.0.2:2000\t 0,0\t 0\t 7\t 0,0\t 0\t 0,0 0,0\t 0\t 0\t 0\t 0,0,0,0\t "
                      "0,0,0,0\t 0\t 0,0\t 0\t 0\t 1,0,0\n");
}

// The snapshot that kPlainReport describes; the two must be changed together. The record is
// declared without an initialiser, so the function assigns or clears its fields one by one. Tests
// copy the result and change just what they are about.
QN_CONN_INFO BaseInfo()
{
    QN_CONN_INFO i;
    i.VpnId = 3;
    // The report prints this id both as {1:100:2} and as the raw word. The label takes the low 21
    // bits, the vni starts at bit 21 and the net id at bit 24: 1 x 16777216 + 2 x 2097152 + 100 =
    // 20971620.
    i.ConnId = QN_ConfConnIdWord(100, 2, 1);
    i.BuddyConnId = 0;
    // State and protocol version share this word with the flag bits. State 3 prints as "UP",
    // version 2 as "ProtoVer: 2", and the two bits as "Master" and "C2P".
    i.ModeWord = static_cast<uint16_t>((3U << QN_CONN_INFO_STATE_SHIFT) | (2U << QN_CONN_INFO_PROTO_SHIFT) |
                                       QN_CONN_INFO_MASTER | QN_CONN_INFO_C2P);
    i.Flags = 0;
    i.Timestamp = 42;
    memset(i.Path, 0, sizeof(i.Path));
    i.Path[0] = 7;
    memset(i.NewPath, 0, sizeof(i.NewPath));
    i.SessionId = 11;
    i.MinTxKBytes = 0;
    i.CfgMtu = 1400;
    i.QNConnMtu = 1350;
    i.InitRtt = 100;
    i.KeepaliveInterval = 1;
    i.KeepaliveTimeout = 10;
    i.ProbeTimeout = 10;
    i.KeepaliveRcvTicks = 4;
    i.KeepaliveSndTicks = 5;
    i.ShaperId = 0;
    i.PolicyId = 9;
    i.LanId = 0;
    i.Tos = 0;
    i.WanId = 1;
    memset(&i.Crypto, 0, sizeof(i.Crypto));
    memset(&i.SlaCfg, 0, sizeof(i.SlaCfg));
    memset(&i.SlaStats, 0, sizeof(i.SlaStats));
    // Printed as 10, since the smoothed time is kept as eight times its value.
    i.SlaStats.ConnSmoothSRtt = 80;
    memset(&i.Stats, 0, sizeof(i.Stats));
    memset(&i.EngineLtt, 0, sizeof(i.EngineLtt));
    return i;
}

// The whole report of BaseInfo, byte for byte. There are no tunnel lines because the snapshot does
// not carry the engine flag, which is also why LttBaseMtu is 0, and no drop lines because all drop
// counters are zero.
const char *kPlainReport = "Conn {1:100:2} [20971620]\n"
                           "**Config**\n"
                           "{1:100:2} Vpn: 3\n"
                           "{1:100:2} Mode: Normal\n"
                           "{1:100:2} State: UP\n"
                           "{1:100:2} ProtoVer: 2\n"
                           "{1:100:2} Flags: Master   C2P  IPv4            \n"
                           "{1:100:2} SessionId: 11\n"
                           "{1:100:2} Timestamp: 42\n"
                           "{1:100:2} Path: 7,0,0,0,0,0\n"
                           "{1:100:2} CfgMtu/QNConnMtu/LttBaseMtu: 1400,1350,0\n"
                           "{1:100:2} PolicyId: 9\n"
                           "{1:100:2} Tos: 0\n"
                           "{1:100:2} WanId: 1\n"
                           "{1:100:2} ShaperId: 0\n"
                           "{1:100:2} LanId: 0\n"
                           "{1:100:2} Crypto: None\n"
                           "{1:100:2} Keepalive(int/to): 1,10\n"
                           "{1:100:2} Keepalive Ts(snd/rcv): 5,4\n"
                           "{1:100:2} InitRtt(ms): 100\n"
                           "{1:100:2} Probetimeout(s): 10\n"
                           "{1:100:2} MinTxKBytes: 0\n"
                           "{1:100:2} Sla: Cfg(0,0,0,0,0,0,0,0) State(0,0,0,0,0,0)\n"
                           "{1:100:2} ReportPmtuIgnored: 0\n"
                           "**Statistic**\n"
                           "{1:100:2} Latency(sm/rt): 10,0\n"
                           "{1:100:2} Jitter(sm/rt): 0,0\n"
                           "{1:100:2} Tx-Loss(sm/rt): 0,0\n"
                           "{1:100:2} Rx-Loss(sm/rt): 0,0\n"
                           "{1:100:2} Dual-Loss(sm/rt): 0,0\n"
                           "{1:100:2} User(txbytes/rxbytes/txpkts/rxpkts): 0,0,0,0\n"
                           "{1:100:2} Tunnel(txbytes/rxbytes/txpkts/rxpkts): 0,0,0,0\n"
                           "  \n";

// Renders into 64 KB, far more than these reports need, so a cut is not an issue here. Ret
// receives the length of the text or a negative error. The vector starts as zeros, which keeps the
// string valid even if nothing is written.
std::string Report(const QN_CONN_INFO &I, int *Ret)
{
    std::vector<char> buf(65536);
    *Ret = QN_ConnInfoToStr(&I, buf.data(), static_cast<int32_t>(buf.size()));
    return std::string(buf.data());
}

TEST(ConnShowTest, ConnectionReports)
{
    int ret = 0;
    const QN_CONN_INFO plain = BaseInfo();
    EXPECT_EQ(Report(plain, &ret), kPlainReport);
    // A connection report answers its length without the null, where the link report answers 0.
    EXPECT_EQ(ret, static_cast<int>(strlen(kPlainReport)));

    // Exactly long enough, and one byte short.
    std::vector<char> exact(strlen(kPlainReport) + 1);
    EXPECT_EQ(QN_ConnInfoToStr(&plain, exact.data(), static_cast<int32_t>(exact.size())),
              static_cast<int>(strlen(kPlainReport)));
    // As many bytes as there are characters leaves no room for the null, so the text counts as
    // cut.
    std::vector<char> shorter(strlen(kPlainReport));
    EXPECT_EQ(QN_ConnInfoToStr(&plain, shorter.data(), static_cast<int32_t>(shorter.size())),
              QN_ERR_QNCONN_CONVERT_TO_STR_FAILED);

    QN_CONN_INFO ltt = BaseInfo();
    // This flag makes the report use EngineLtt and Ltt. Without it the tunnel count, address and
    // tunnel lines are left out.
    ltt.Flags = QN_CONN_INFO_F_HAS_ENGINE_LTT;
    ltt.EngineLtt.LocalIp4 = htonl(0x0A000001);
    ltt.EngineLtt.PeerIp4 = htonl(0x0A000002);
    ltt.EngineLtt.LttBaseMtu = 1300;
    ltt.EngineLtt.TcpTunNum = 1;
    ltt.EngineLtt.UdpTunNum = 1;
    QN_LTT_INFO t;
    memset(&t, 0, sizeof(t));
    t.SrcPort = 16384;
    t.DstPort = 16385;
    t.AltPort = 16416;
    t.Flags = 2;
    // The list holds the TCP tunnels first and the UDP tunnels after them. With one of each, entry
    // 0 prints as tcp[0] and entry 1 as udp[0].
    ltt.Ltt = {t, t};
    std::string r = Report(ltt, &ret);
    EXPECT_GT(ret, 0);
    EXPECT_NE(r.find("{1:100:2} CfgMtu/QNConnMtu/LttBaseMtu: 1400,1350,1300\n"), std::string::npos) << r;
    EXPECT_NE(r.find("{1:100:2} tcptun/udptun: 1,1\n"), std::string::npos);
    // The IPv6 pair was left zero and prints as "::" on both sides.
    EXPECT_NE(r.find("{1:100:2} Ltt: 10.0.0.1 ==> 10.0.0.2\t :: ==> ::\t\n"), std::string::npos) << r;
    EXPECT_NE(r.find("{1:100:2}      tcp[0]: 16384->16385(16416)   0   0   [Created](000)   mtu:0   \n"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("{1:100:2}      udp[0]: 16384->16385"), std::string::npos);

    // A slave shows the tunnel line but not the tunnels; its buddy shows as "Dup" and "Buddy".
    QN_CONN_INFO slave = ltt;
    slave.ModeWord = static_cast<uint16_t>(slave.ModeWord & ~QN_CONN_INFO_MASTER);
    slave.BuddyConnId = QN_ConfConnIdWord(5, 0, 1);
    r = Report(slave, &ret);
    EXPECT_NE(r.find("Flags: Slave   C2P  IPv4  Dup "), std::string::npos) << r;
    EXPECT_NE(r.find("{1:100:2} Buddy: {1:5:0}\n"), std::string::npos);
    EXPECT_NE(r.find("{1:100:2} Ltt: "), std::string::npos);
    EXPECT_EQ(r.find("tcp[0]"), std::string::npos);

    // A pre-shared-key suite: names and lengths, a blank for the key exchange, no key bytes.
    QN_CONN_INFO psk = BaseInfo();
    psk.Crypto.CryptoSuite = 2;
    psk.Crypto.Flags = QN_CRYPTO_INFO_IPSEC;
    psk.Crypto.EncryptAlgo = 1;
    psk.Crypto.CipherMethod = 1;
    psk.Crypto.HmacAlgo = 3;
    psk.Crypto.CipherKeyLen = 16;
    psk.Crypto.HmacKeyLen = 20;
    // Just the first of the security associations is filled. State 3 prints as "Working", and the
    // SPI is kept in network order, so htonl(77) prints as 77.
    psk.Crypto.Sa[0].State = 3;
    psk.Crypto.Sa[0].PskSpi = htonl(77);
    r = Report(psk, &ret);
    EXPECT_NE(r.find("{1:100:2} Crypto: IPSec   AES-CBC SHA256-128\n"), std::string::npos) << r;
    EXPECT_NE(r.find("{1:100:2}      [0] Working    spi(77) CipherKey(***)-(16) HmacKey(***)-(20)\n"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("{1:100:2}      PskUpdateEnable: 0\n"), std::string::npos);
    EXPECT_EQ(r.find("Crypto: None"), std::string::npos);

    // Counters print only when they are not zero.
    QN_CONN_INFO drops = BaseInfo();
    drops.Stats.PktDrop_NoLink = 4;
    r = Report(drops, &ret);
    EXPECT_NE(r.find("{1:100:2} PktDrop_NoLink: 4\n"), std::string::npos);
    EXPECT_EQ(r.find("PmtuIgnoredCount"), std::string::npos);
}

// The global-argument keyword command: ranges, refusals and messages; keywords are
// case-sensitive.
// ---- the tunnel layer's counters as text ----

const char kEmptyStats[] = "Wan In Process:\n"
                           "\nLink Ctrl Process:\n"
                           "\nConnection Process:\n"
                           "\nXmit Process:\n"
                           "\nUpdate Process:\n"
                           "\nEngine Process:\n"
                           "\nCrypto Process:\n"
                           "\n"
                           "\n"
                           "\nSA Process:\n"
                           "  \n";

// Renders counters from a plain list. The buffer has at least one byte even when Size is 0, so
// there is always a null to build the string from, while Size itself is passed on unchanged. The
// converter is not told how long the list is, so Vals must hold all 124 counters.
std::string StatsText(const std::vector<uint64_t> &Vals, int *Ret, int32_t Size = 4096)
{
    std::vector<char> buf(static_cast<size_t>(Size > 0 ? Size : 1));
    *Ret = QN_StatisticsValuesToStr(Vals.data(), buf.data(), Size);
    return std::string(buf.data());
}

// Finds a counter's position by its name, so the rows below do not depend on the numbering. The
// names end with a null pointer. An unknown name marks the test as failed and answers 0, which is
// a valid position, so the caller can go on without reading out of bounds.
size_t IndexOf(const char *Name)
{
    for (uint32_t i = 0; QN_StatisticsName(i) != nullptr; i++)
        if (strcmp(QN_StatisticsName(i), Name) == 0)
            return i;
    ADD_FAILURE() << Name;
    return 0;
}

TEST(ConnShowTest, StatisticsText)
{
    int ret = 1;
    std::vector<uint64_t> v(124, 0);
    // A counter of zero prints no line, so an all-zero list leaves the section titles and the
    // closing blank line, 141 characters in all.
    EXPECT_EQ(StatsText(v, &ret), kEmptyStats);
    EXPECT_EQ(strlen(kEmptyStats), 141U);
    EXPECT_EQ(ret, 0);
    // The last name is at 123 and 124 answers null. A new counter changes this number, and the
    // lists of 124 in this file must grow with it.
    EXPECT_EQ(QN_StatisticsName(123), std::string("psk_key_update_obsolete_drop"));
    EXPECT_EQ(QN_StatisticsName(124), nullptr);

    struct Row {
        std::vector<std::pair<const char *, uint64_t>> Set;
        std::string Has;    // a piece of the text
        std::string HasNot; // text that must not appear
    };
    // Names are padded to 25 characters before the tab, and longer ones run straight up to it. The
    // queue lines are worked out and not stored: 10 in and 7 out give curr_encrypt_queue 3. When
    // more came out than went in, as with 1 in and 4 out, the line is left out instead of showing
    // a wrapped number.
    const Row rows[] = {
        {{{"rx_no_link_drop", 1}}, "Wan In Process:\nrx_no_link_drop          \t1\n\nLink Ctrl", ""},
        {{{"asyn_pktlist_handle_latency_ge_10ms", 7}}, "\nasyn_pktlist_handle_latency_ge_10ms\t7\n", ""},
        // The engine section lists its second counter first.
        {{{"no_shaper_drop", 2}, {"rx_engine_inval_tcphdr_drop", 3}},
         "\nEngine Process:\nrx_engine_inval_tcphdr_drop\t3\nno_shaper_drop           \t2\n",
         ""},
        {{{"encrypt_in_count", 10}, {"encrypt_out_count", 7}},
         "encrypt_in_count         \t10\nencrypt_out_count        \t7\n\n\ncurr_encrypt_queue       \t3\n\nSA Process:",
         "curr_decrypt_queue"},
        {{{"decrypt_in_count", 1}, {"decrypt_out_count", 4}}, "decrypt_out_count        \t4\n", "curr_decrypt_queue"},
        {{{"ipsec_decap_error_drop", 5}, {"digest_error_drop", 6}},
         "\nipsec_decap_error_drop   \t5\n\ndigest_error_drop        \t6\n",
         ""},
        {{{"psk_key_update_dismatch", 1}, {"ipsec_encap_error_drop", 1}},
         "psk_key_update_dismatch  \t1\nipsec_encap_error_drop   \t1\n",
         ""},
        {{{"sa_engine_token_fn_ge_300us", 9}}, "\nSA Process:\nsa_engine_token_fn_ge_300us\t9\n  \n", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Has);
        std::vector<uint64_t> vals(124, 0);
        for (const auto &kv : r.Set)
            vals[IndexOf(kv.first)] = kv.second;
        const std::string text = StatsText(vals, &ret);
        EXPECT_EQ(ret, 0);
        EXPECT_NE(text.find(r.Has), std::string::npos) << text;
        if (!r.HasNot.empty()) {
            EXPECT_EQ(text.find(r.HasNot), std::string::npos) << text;
        }
        EXPECT_EQ(text.substr(text.size() - 3), "  \n");
    }

    // Every counter with one digit: the whole text, and the cut one byte short of it.
    std::vector<uint64_t> ones(124, 1);
    const std::string all = StatsText(ones, &ret, 8192);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(all.size(), 3751U);
    // One byte short: the buffer has room for the 3,751 characters but not for the null. The call
    // after it adds that byte and gets the whole text.
    StatsText(ones, &ret, static_cast<int32_t>(all.size()));
    EXPECT_EQ(ret, QN_ERR_QNCONN_CONVERT_TO_STR_FAILED);
    EXPECT_EQ(StatsText(ones, &ret, static_cast<int32_t>(all.size()) + 1), all);
    EXPECT_EQ(ret, 0);
    // The link checks' counters sit with link control, and the text still ends where it did.
    {
        std::vector<char> buf(4096);
        // The counts of the link checks are an optional fourth argument. The first is 2 and
        // prints; the others are zero and leave no line.
        QN_LINK_CHECK_COUNTS checks = {2, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(QN_StatisticsValuesToStr(v.data(), buf.data(), 4096, &checks), 0);
        const std::string text(buf.data());
        EXPECT_NE(text.find("\nLink Ctrl Process:\nrx_link_not_peer_drop    \t2\n\nConnection Process:"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("rx_link_req_limit_drop"), std::string::npos) << text;
        EXPECT_EQ(text.substr(text.size() - 3), "  \n");
    }
    // Too small for the titles alone.
    StatsText(v, &ret, 100);
    EXPECT_EQ(ret, QN_ERR_QNCONN_CONVERT_TO_STR_FAILED);
    StatsText(v, &ret, 0);
    EXPECT_EQ(ret, QN_ERR_QNCONN_CONVERT_TO_STR_FAILED);
    // Twelve digits per counter instead of one add 124 x 11 = 1,364 characters to the 3,751, which
    // makes 5,115 and does not fit the default 4,096 bytes.
    std::vector<uint64_t> big(124, 123456789012ULL);
    StatsText(big, &ret);
    EXPECT_EQ(ret, QN_ERR_QNCONN_CONVERT_TO_STR_FAILED);

    // The live text reads the counters the receive, transmit and crypto paths raise.
    std::vector<char> live(4096);
    // These counters are shared by the whole process, so their values are kept and put back at the
    // end. The first is set to a fixed 4 that can be compared; of the second just the name is
    // looked for, because its value depends on what ran before.
    const uint64_t noLink = g_ConnTunnelStats.rx_no_link_drop.load();
    const uint64_t encIn = g_IpsecStats.encrypt_in_count.load();
    g_ConnTunnelStats.rx_no_link_drop.store(4);
    g_IpsecStats.encrypt_in_count.store(encIn + 2);
    ASSERT_EQ(QN_StatisticsToStr(live.data(), static_cast<int32_t>(live.size())), 0);
    const std::string text(live.data());
    EXPECT_NE(text.find("rx_no_link_drop          \t4\n"), std::string::npos) << text;
    EXPECT_NE(text.find("encrypt_in_count         \t"), std::string::npos) << text;
    g_ConnTunnelStats.rx_no_link_drop.store(noLink);
    g_IpsecStats.encrypt_in_count.store(encIn);
}

// Every text built into a fixed buffer says when it was cut, at every buffer size: also when the
// cut falls right after a line end, and never when the text fills the buffer exactly.
TEST(ConnShowTest, EveryTextSaysWhenItWasCut)
{
    std::vector<uint64_t> stats(124, 1000); // 4,123 characters: more than the command's 4,096
    QN_LINK_INFO link;
    memset(&link, 0, sizeof(link));
    QN_ConfLinkSetIds(&link.LinkConf, 0, 7);
    // An IPv6 link, so the cut is also tried inside the longer addresses.
    link.LinkConf.Flags = QN_CONF_LINK_IPV6;
    link.LocalIp.In6.In6.U6Addr8[0] = 0xfd;
    link.PeerIp.In6.In6.U6Addr8[15] = 2;
    QN_HOST_INFO_COPY host;
    host.CustomerId = 9;
    host.SiteId = 300;
    host.ConfigFlag = 0;
    host.ConnRefCnt = 2;
    host.UpConnCnt = 1;
    // Forty entries with both families make a row long enough for the cut to fall at many
    // different places within an entry.
    host.IfNum = 40;
    for (uint32_t i = 0; i < 40; i++) {
        QN_HOST_IF_COPY e = {};
        e.VpnId = 1;
        e.SiteIpId = i;
        e.Flags = QN_HOST_IF_HAS_IPV4 | QN_HOST_IF_HAS_IPV6;
        e.Ip4Addr = htonl(0x0A000000 | i);
        e.Ip6Addr.In6.U6Addr8[15] = static_cast<uint8_t>(i);
        host.Ifs.push_back(e);
    }
    QN_5TUPLE flow;
    memset(&flow, 0, sizeof(flow));
    flow.IpType = QN_IN_ADDR_TYPE_IPV6;
    flow.SrcIp.In6.In6.U6Addr8[0] = 0xfd;
    flow.SrcPort = 65535;
    flow.DstPort = 443;
    ORV_TCP_FLOW_STATS fs = {};
    ORV_TCP_FLOW_STATS_INTERNAL fi = {};
    // The largest values the fields can hold, which give long numbers for the cut to fall into.
    fs.TxDataBytes = 18446744073709551615ULL;
    fi.CWnd = 4294967295U;
    const QN_CONN_INFO conn = BaseInfo();
    // The renderers under one signature. They must give the same text each time they are called
    // during the test, since the loop compares later results with the first one.
    const struct {
        const char *Name;
        std::function<int(char *, int32_t)> Render;
        bool Length; // a whole text answers its length instead of 0
    } cases[] = {
        {"statistics", [&](char *b, int32_t n) { return QN_StatisticsValuesToStr(stats.data(), b, n); }, false},
        {"link", [&](char *b, int32_t n) { return QN_LinkEntryToStr_NL(&link, b, n); }, false},
        {"connection", [&](char *b, int32_t n) { return QN_ConnInfoToStr(&conn, b, n); }, true},
        {"global configuration", [](char *b, int32_t n) { return QN_DpGlobalConfToStr_NL(b, n); }, false},
        {"host row", [&](char *b, int32_t n) { return QN_HostInfoToStr_NL(&host, b, n); }, false},
        {"flow row", [&](char *b, int32_t n) { return QN_LttFlowStatsToStr(&fs, &fi, &flow, b, n); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<char> big(65536, '\0');
        // The reference text comes from a buffer that is far too large. Its answer also sets what
        // a complete text must answer later: the length for a connection, 0 for the others.
        const int whole = c.Render(big.data(), static_cast<int32_t>(big.size()));
        const std::string full(big.data());
        ASSERT_EQ(whole, c.Length ? static_cast<int>(full.size()) : 0);
        // Sizes that go wrong are collected and reported once per text. An expectation inside the
        // loop could print thousands of failures for a single mistake.
        std::vector<size_t> missed, false_cuts;
        for (size_t size = 1; size <= full.size() + 1; size++) {
            std::vector<char> buf(size, '\0');
            const int r = c.Render(buf.data(), static_cast<int32_t>(size));
            // A buffer of size bytes holds size - 1 characters, so the text is cut up to and
            // including size equal to its length, and whole for the first time at one more. The
            // loop ends at that size.
            const bool cut = size <= full.size();
            // A cut text must answer the error and must still end in a null in the buffer's last
            // byte.
            if (cut && (r != QN_ERR_QNCONN_CONVERT_TO_STR_FAILED || buf.back() != '\0'))
                missed.push_back(size);
            if (!cut && (r != whole || std::string(buf.data()) != full))
                false_cuts.push_back(size);
        }
        EXPECT_TRUE(missed.empty()) << missed.size() << " cut texts said whole, the first at size "
                                    << (missed.empty() ? 0 : missed[0]) << " of " << full.size() + 1;
        EXPECT_TRUE(false_cuts.empty()) << "the text that fills its buffer exactly was not whole";
    }
}

// The rows run in order against process-wide settings and build on one another.
// "keepalive_interval:3" stores 3, and the next rows check that a wrong keyword and a value out of
// range both leave that 3 in place. Moving or removing a row can therefore break the ones after
// it.
TEST(ConnCmdTest, GlobalArgumentTable)
{
    // An answer of 0 does not mean that the value was taken. Several keywords skip a value out of
    // range and still answer 0, as 300 does for keepalive_interval, so Check looks at the setting
    // itself.
    struct Row {
        const char *Text;
        int Ret;
        const char *Log;
        std::function<void()> Check;
    } rows[] = {
        {"keepalive_interval:3", 0, nullptr, [] { EXPECT_EQ(g_ConDefaultKeepaliveInterval.load(), 3); }},
        {"Keepalive_interval:4", -EINVAL, "Unknown arguments",
         [] { EXPECT_EQ(g_ConDefaultKeepaliveInterval.load(), 3); }},
        {"keepalive_interval:300", 0, nullptr, [] { EXPECT_EQ(g_ConDefaultKeepaliveInterval.load(), 3); }},
        {"link_keepalive_timeout:-1", 0, nullptr, [] { EXPECT_EQ(g_ConLinkKeepaliveTimeout.load(), 5); }},
        {"snat_port_range:2000-1000", -EINVAL, "Invalid SNAT port range: 2000-1000", nullptr},
        {"snat_port_range:2000", -EINVAL, "Invalid SNAT port range string: 2000", nullptr},
        {"snat_port_range:1000-1000", 0, nullptr,
         [] {
             // A range whose two ends are equal is valid and holds one port. The reversed range
             // 2000-1000 is refused.
             uint16_t lo = 0, hi = 0;
             QN_GetSnatPortRange(&lo, &hi);
             EXPECT_EQ(lo, 1000);
             EXPECT_EQ(hi, 1000);
         }},
        {"ltt_recover_timeout:3600", 0, nullptr, [] { EXPECT_EQ(g_LttRecoverTimeoutJiffies.load(), 3600000U); }},
        {"ltt_recover_timeout:3601", 0, "ltt recover time type error (set=3601, range[0, 3600])",
         [] { EXPECT_EQ(g_LttRecoverTimeoutJiffies.load(), 3600000U); }},
        {"probe_timeout:121", 0, nullptr, [] { EXPECT_EQ(g_ConDefaultProbeTimeout.load(), 10); }},
        {"dp_loop_limit:0", -EINVAL, "dp_loop_limit should be [1-2048]", nullptr},
        {"dp_loop_limit:2049", -EINVAL, "dp_loop_limit should be [1-2048]", nullptr},
        {"dp_loop_limit=64", 0, nullptr, nullptr},
        {"lsw_entry_age_timeout:600", 0, nullptr, [] { EXPECT_EQ(QN_LswGetAgeTimeOutSec(), 600U); }},
        {"lsw_entry_age_timeout:59", -EINVAL, nullptr, [] { EXPECT_EQ(QN_LswGetAgeTimeOutSec(), 600U); }},
        {"lsw_entry_age_timeout:3601", -EINVAL, nullptr, [] { EXPECT_EQ(QN_LswGetAgeTimeOutSec(), 600U); }},
        {"lsw_entry_age_timeout:60", 0, nullptr, [] { EXPECT_EQ(QN_LswGetAgeTimeOutSec(), 60U); }},
        {"lsw_entry_age_timeout:3600", 0, nullptr, [] { EXPECT_EQ(QN_LswGetAgeTimeOutSec(), 3600U); }},
        {"netio_bypass:3", 0, nullptr, nullptr},
        {"crypto_card:2", 0, "crypt card type exceed (set=2, max=2)", [] { EXPECT_EQ(g_CryptCard.load(), 0U); }},
        {"cpe_id:65537", 0, nullptr, [] { EXPECT_EQ(g_HostId.load(), 1U); }},
        {"qnconn_default_dns1_ip:1.2.3.4", 0, nullptr,
         [] { EXPECT_EQ(QN_GetQNConnDefaultDns1Ip(), htonl(0x01020304)); }},
        {"wan_default_dns2_ip6:zz", -EINVAL, "Invalid WAN Default DNS2 IPv6: zz.", nullptr},
        {"load_share_threshold:x", -EINVAL, "Invalid load sharing threshold: x.", nullptr},
        {"processor_sched_delayus:65535", -EINVAL, "processor_sched_delayus should be [1-65535]", nullptr},
        {"nat_audit_on:1", 0, nullptr, nullptr},
        {"max_delay_bottom:4294967296", 0, nullptr, nullptr},
        {"", -EINVAL, "Unknown arguments", nullptr},
    };
    // Known start values. The rows that expect a refused value to change nothing compare with
    // these: timeout 5, probe timeout 10 and card 0.
    g_ConDefaultKeepaliveInterval.store(1);
    g_ConLinkKeepaliveTimeout.store(5);
    g_ConDefaultProbeTimeout.store(10);
    g_CryptCard.store(0);
    // Read before the rows change them, so that the original values can be put back at the end.
    const QN_BE32 dns1 = QN_GetQNConnDefaultDns1Ip();
    const uint32_t lswAge = QN_LswGetAgeTimeOutSec();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Text);
        qntest::LogCapture log{QN_LOG_MOD_QNCONN};
        EXPECT_EQ(QN_ConnCmdCmdUpd(r.Text), r.Ret);
        if (r.Log != nullptr) {
            EXPECT_GE(log.Count(r.Log), 1) << AllLines(log);
        }
        if (r.Check)
            r.Check();
    }
    // A tunnel text without keep-alive takes the new default.
    QN_CONF_CONN m, s;
    EXPECT_EQ(ConnText(kBlock, &m, &s), 0);
    EXPECT_EQ(m.KeepaliveInterval, 3);

    std::vector<char> buf(4096);
    ASSERT_EQ(QN_DpGlobalConfToStr_NL(buf.data(), static_cast<int32_t>(buf.size())), 0);
    const std::string text(buf.data());
    // The lines show what the rows left behind. The id 1 comes from cpe_id:65537, of which the low
    // 16 bits remain: 65537 - 65536 = 1. The recover time is held as 3,600,000 jiffies and printed
    // as 3,600 seconds.
    for (const char *line : {"version: 3.1.0-1\n", "keepalive_interval(default): 3\n", "snat_port_range: 1000-1000\n",
                             "ltt_recover_timeout: 3600 (s)\n", "cpe_id/pop_id: 1\n", "nat_audit_on: 0\n",
                             "qnconn_default_dns1_ip: 1.2.3.4\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    // The POP platform prints one line more than the others, so a new setting in this text changes
    // both numbers.
    EXPECT_EQ(lines, QN_NetIoPlatformIsPop() ? 76U : 75U);
    EXPECT_EQ(text.substr(text.size() - 3), "  \n");
    EXPECT_EQ(QN_DpGlobalConfToStr_NL(buf.data(), static_cast<int32_t>(text.size())),
              QN_ERR_QNCONN_CONVERT_TO_STR_FAILED);
    // Other tests in this process read these settings: the tunnel table, for one, expects a
    // default interval of 1.
    g_ConDefaultKeepaliveInterval.store(1);
    QN_SetSnatPortRange(10000, 65534);
    g_LttRecoverTimeoutJiffies.store(0);
    g_HostId.store(0);
    QN_SetQNConnDefaultDns1Ip(dns1);
    (void)QN_LswSetAgeTimeOutSec(lswAge);
}

// ---- dispatch module 2 over the real tables ----

struct Answer {
    // The first four payload bytes read as a return code, or -1 when the reply is shorter. It
    // means something just for requests that answer with a code; for a text reply use Text, which
    // holds the raw payload.
    int32_t Code;
    std::string Text;
};

// Sends one request of dispatch module 2 straight to its handler, without a transport, and copies
// the reply. The calling thread must be registered with RCU, which the fixture does for the test
// thread.
Answer Dispatch(uint16_t Type, const std::string &Payload)
{
    QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(0);
    EXPECT_NE(d, nullptr);
    QN_DispatchInitHdr(d, QN_DISPATCH_MOD_QNCONN, Type);
    if (!Payload.empty())
        QN_DispatchPrintf(d, "%s", Payload.c_str());
    // The handler counts itself in while it works. The count must be back at its old value
    // afterwards, because the module's exit waits for it to drop.
    const int32_t before = g_ConnConfigRef.load();
    // The handler hands back the descriptor that carries the reply. From here on that one is read
    // and freed, not the one that was sent.
    d = _QNCon_ConfigFunc(d);
    EXPECT_EQ(g_ConnConfigRef.load(), before);
    Answer a;
    const QN_DISPATCH_HDR *h = QN_DispatchHeader(d);
    // The length in the header includes the header itself.
    const uint32_t bytes = h->Length - QN_DISPATCH_HDR_LEN;
    a.Code = bytes >= 4 ? QN_DispatchGetRetCode(d) : -1;
    a.Text.assign(QN_DispatchPayload(d), bytes);
    QN_DispatchFreeDesc(d);
    return a;
}

// Brings up the real tables for the dispatch tests. Services shared by all the tests (flexible
// messages, timers, work queue) start once for the suite, while the interface, WAN and connection
// tables are built and released around each test, so no host, link or tunnel carries over. Both
// levels are taken down in the reverse order of their start.
class ConnTextDispatchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        QN_RcuRegisterThread();
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        ASSERT_EQ(QN_WorkQueueInit(), 0);
        // Registered once per process: an id that already exists is kept.
        if (g_MemModId < 0)
            g_MemModId = QN_MemModRegister("conn_text_test", sizeof("conn_text_test") - 1);
    }
    static void TearDownTestSuite()
    {
        QN_WorkQueueExit();
        QN_TimerModuleExit();
        QN_FlexMsgRelease();
        QN_RcuUnregisterThread();
    }
    void SetUp() override
    {
        ASSERT_EQ(QN_IPSetInit(), 0);
        ASSERT_EQ(QN_NetIoMemModRegister(), 0);
        ASSERT_EQ(QN_IfTblInit(), 0);
        ASSERT_EQ(QN_LanTblInit(), 0);
        ASSERT_EQ(QN_WanTblInit(), 0);
        ASSERT_EQ(QN_NetIoDefaultConfAdd(), 0);
        QN_CONF_IF ifc;
        memset(&ifc, 0, sizeof(ifc));
        // The record was cleared and the copy stops one byte short of the field, so the name is
        // always terminated.
        strncpy(ifc.CommConf.IfName, "eth8", sizeof(ifc.CommConf.IfName) - 1);
        ifc.CommConf.IpMulti.IpCnt = 1;
        // 0x0AD40001 is 10.212.0.1. A link made with WanId=1 takes it as its local address, which
        // the link report below shows.
        ifc.CommConf.IpMulti.Ip[0] = 0x0AD40001;
        ifc.CommConf.IpMulti.Mask[0] = 30;
        ifc.Mtu = 1500;
        ASSERT_EQ(QN_IfConf(&ifc), 0);
        // The WAN refers to the interface by name, so eth8 has to be configured before this call.
        QN_CONF_WAN w = {};
        w.CommConf.WanId = 1;
        w.CommConf.ShaperId = 0;
        strncpy(w.PhyIfName, "eth8", sizeof(w.PhyIfName) - 1);
        ASSERT_EQ(QN_WanAdd(&w, nullptr), 0);
        // Comes last because connections use the tables above, and QN_ConnExit is for the same
        // reason the first call in TearDown.
        ASSERT_EQ(QN_ConnInit(0), 0);
    }
    void TearDown() override
    {
        QN_ConnExit();
        QN_NetIoDefaultConfDel();
        QN_WanTblRelease();
        QN_LanTblRelease();
        QN_IfTblRelease();
        QN_NetIoMemModUnregister();
        QN_IPSetExit();
    }
    // Captures for the whole life of one test, from before SetUp on. Counts therefore add up over
    // a test, and a check for a new message has to compare with an earlier count when the same one
    // may have been logged before.
    qntest::LogCapture log_{QN_LOG_MOD_QNCONN};
};

TEST_F(ConnTextDispatchTest, CodesOfTypesWithoutAHandler)
{
    for (uint16_t t : {3, 7, 11, 15, 23, 241, 242}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(Dispatch(t, "").Code, -EINVAL);
    }
}

// Walks hosts, links and tunnels through add, show and delete by text alone. The order matters:
// the link finds its peer address through the host, and the tunnel runs over the link, so they are
// added in that order and the tunnel is deleted before the link.
TEST_F(ConnTextDispatchTest, HostsLinksAndTunnelsFromTexts)
{
    const std::string hdr = "customerId     popId  ConnRef/ConnUp  AutoDel  IpCnt([vpnId.outputId]addr-v6addr ...)\n";
    EXPECT_EQ(Dispatch(8, "").Text, hdr);
    EXPECT_EQ(Dispatch(5, "popid=300 ipid=1 vpnid=1 ipaddr=10.0.0.2").Code, 0);
    EXPECT_EQ(Dispatch(5, "popid=300 ipid=128").Code, -EINVAL);
    // 22 is EINVAL, the same code the request was answered with.
    EXPECT_GE(log_.Count("cmdline to pop-iptbl failed,ret=-22"), 1);
    EXPECT_EQ(Dispatch(8, "").Text, hdr + "         0       300        0/0             0  1( [1.1]10.0.0.2 )\n");
    EXPECT_EQ(Dispatch(1, "cpeid=7 customerid=9 ipid=2 vpnid=1 ipaddr=10.0.0.9").Code, 0);
    EXPECT_NE(Dispatch(4, "").Text.find("         9         7"), std::string::npos);
    // A delete names the host and the interface entry but needs no address. The host had one entry
    // and leaves the table with it.
    EXPECT_EQ(Dispatch(2, "cpeid=7 customerid=9 ipid=2 vpnid=1").Code, 0);
    EXPECT_EQ(Dispatch(4, "").Text.find("         9         7"), std::string::npos);

    EXPECT_EQ(Dispatch(9, "LinkId=7 Role=0 WanId=1 PeerHostId=300 PeerWanId=1 LocalVpnId=1 PeerVpnId=1").Code, 0);
    const std::string one = Dispatch(12, "LinkId=7").Text;
    EXPECT_EQ(one.rfind("Link {7}\n**Config**\n", 0), 0U) << one;
    EXPECT_NE(one.find("{7} PeerHostId: 300\n"), std::string::npos);
    // Neither address is in the link's text. The local one belongs to the interface of WAN 1, and
    // the peer one is the address stored above for host 300, ip id 1, in VPN 1.
    EXPECT_NE(one.find("{7} Link-Tuple: 10.212.0.1:49152 ==> 10.0.0.2:49152\n"), std::string::npos) << one;
    EXPECT_EQ(Dispatch(12, "").Text, one);
    EXPECT_EQ(Dispatch(12, "LinkId=8").Text, "");
    // Requests for a link report answer a bad filter with a line of text, where the add and delete
    // requests answer with a code. An id that parses but does not exist gives an empty text.
    EXPECT_EQ(Dispatch(12, "LinkId=x").Text, "cmdline to LinkConf failed(-22).\n");

    EXPECT_EQ(Dispatch(16, "").Text, "");
    const std::string tunnel = "VpnId=1 localip=10.0.0.1 peerip=10.0.0.2 timestamp=5 "
                               "master={netid=0 label=5 link=7,0,0,0,0,0 wanid=1}";
    EXPECT_EQ(Dispatch(13, tunnel).Code, 0);
    EXPECT_EQ(Dispatch(13, "master={netid=0 label=6 link=7,0,4,0,0,0}").Code, -EINVAL);
    EXPECT_GE(log_.Count("cmdline to ConnConf failed,ret=-22"), 1);
    const std::string conns = Dispatch(16, "").Text;
    EXPECT_EQ(conns.rfind("Conn {0:5:0} [5]\n**Config**\n", 0), 0U) << conns;
    EXPECT_NE(conns.find("{0:5:0} Path: 7,0,0,0,0,0\n"), std::string::npos) << conns;
    EXPECT_NE(conns.find("{0:5:0} tcptun/udptun: 1,1\n"), std::string::npos) << conns;
    EXPECT_EQ(conns.substr(conns.size() - 3), "  \n");
    {
        // The report from the live connection reads the same here (positive path ids, no keys).
        std::vector<char> live(65536);
        // The connection found by the lookup may be used just while this guard is held, so the
        // rendering has to stay inside the block.
        QN_RcuReadGuard g;
        const QN_CONN *c = QN_ConnLookupById_RCU(QN_ConfConnIdWord(5, 0, 0));
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(QN_ConnEntryToStr_NL(c, live.data(), static_cast<int32_t>(live.size())),
                  static_cast<int>(conns.size()));
        EXPECT_EQ(std::string(live.data()), conns);
    }
    // A delete needs a newer time stamp than the connection's.
    EXPECT_EQ(Dispatch(14, "timestamp=5 master={label=5}").Code, QN_ERR_OLD_CMD);
    EXPECT_EQ(Dispatch(14, "timestamp=6 master={label=5}").Code, 0);
    EXPECT_EQ(Dispatch(16, "").Text, "");
    EXPECT_EQ(Dispatch(10, "LinkId=7").Code, 0);
    EXPECT_EQ(Dispatch(12, "").Text, "");
    // The link is gone after the first delete, so the second one finds nothing. The code appears
    // as -11005 in the log.
    EXPECT_EQ(Dispatch(10, "LinkId=7").Code, QN_ERR_NOLINK);
    EXPECT_GE(log_.Count("del link entry failed,ret=-11005"), 1);

    EXPECT_EQ(Dispatch(17, "keepalive_interval:2").Code, 0);
    const std::string conf = Dispatch(18, "").Text;
    EXPECT_EQ(conf.rfind("LoadTime: ", 0), 0U);
    EXPECT_NE(conf.find("keepalive_interval(default): 2\n"), std::string::npos);
    EXPECT_EQ(Dispatch(17, "bogus:1").Code, -EINVAL);
    g_ConDefaultKeepaliveInterval.store(1);
}

// A CPE address added by text during a full configuration is kept by its end; one the
// agent did not send again is not.
TEST_F(ConnTextDispatchTest, FullConfigurationKeepsAHostAddedByText)
{
    ASSERT_EQ(Dispatch(1, "cpeid=7 customerid=9 ipid=1 vpnid=1 ipaddr=10.0.0.7").Code, 0);
    ASSERT_EQ(Dispatch(1, "cpeid=8 customerid=9 ipid=1 vpnid=1 ipaddr=10.0.0.8").Code, 0);
    // Ends the full configuration module through its destructor, also when a failed assertion
    // leaves the test early.
    struct Coordinator {
        Coordinator() { QN_DpFullConfigInit(); }
        ~Coordinator() { QN_DpFullConfigExit(); }
    } coordinator;
    ASSERT_EQ(QN_DpFullConfigOps()->Start(), 0);
    // Just host 7 is sent again between Start and End. Host 8, added before the start, is taken as
    // no longer wanted and is removed at the end.
    ASSERT_EQ(Dispatch(1, "cpeid=7 customerid=9 ipid=1 vpnid=1 ipaddr=10.0.0.7").Code, 0);
    ASSERT_EQ(QN_DpFullConfigOps()->End(), 0);
    const std::string hosts = Dispatch(4, "").Text;
    EXPECT_NE(hosts.find("[1.1]10.0.0.7 )"), std::string::npos) << hosts;
    EXPECT_EQ(hosts.find("10.0.0.8"), std::string::npos) << hosts;
    EXPECT_EQ(Dispatch(2, "cpeid=7 customerid=9 ipid=1 vpnid=1").Code, 0);
}

// Splits a text at its line ends. A last piece without a line end counts as a line, while a line
// end at the very end of the text adds no empty one.
std::vector<std::string> TextLines(const std::string &Text)
{
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t nl; (nl = Text.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(Text.substr(from, nl - from));
    if (from < Text.size())
        lines.push_back(Text.substr(from));
    return lines;
}

// A host with 200 interface entries (about 11,400 characters of row) between two others, in the
// CPE and in the POP table: all three rows are there, the long one cut at the row buffer and
// marked, and the host after it follows on its own line.
TEST_F(ConnTextDispatchTest, AHostRowTooLongIsCutAndMarkedAndTheTableGoesOn)
{
    const struct {
        const char *Name;
        uint16_t Add, Del, Get;
        const char *Id; // the key of the host id, and the customer of the CPE table
    } tables[] = {
        {"CPE table", 1, 2, 4, "cpeid=%u customerid=9"},
        {"POP table", 5, 6, 8, "popid=%u"},
    };
    for (const auto &t : tables) {
        SCOPED_TRACE(t.Name);
        auto host = [&](uint32_t Id) {
            char b[64];
            snprintf(b, sizeof(b), t.Id, Id);
            return std::string(b);
        };
        auto entry = [&](uint32_t Id, uint32_t I) {
            char b[160];
            snprintf(b, sizeof(b), "%s ipid=%u vpnid=%u ipaddr=10.%u.%u.%u ip6addr=2001:db8::%x", host(Id).c_str(),
                     I % 100, 1 + I / 100, Id, I / 100, I % 100 + 1, I + 1);
            return std::string(b);
        };
        ASSERT_EQ(Dispatch(t.Add, entry(6, 0)).Code, 0);
        for (uint32_t i = 0; i < 200; i++)
            ASSERT_EQ(Dispatch(t.Add, entry(7, i)).Code, 0) << i;
        ASSERT_EQ(Dispatch(t.Add, entry(8, 0)).Code, 0);
        // The log is shared by both tables, so the number of cut messages is compared with what
        // the first table left.
        const int failedBefore = log_.Count("HostInfo failed");
        const std::vector<std::string> rows = TextLines(Dispatch(t.Get, "").Text);
        ASSERT_EQ(rows.size(), 4U) << "the header and three hosts";
        // One bit per host: 1 for host 6, 2 for host 7 and 4 for host 8. Any other id would add 8,
        // so a final 7 means that all three rows were there and no foreign one.
        int seen = 0;
        for (size_t i = 1; i < rows.size(); i++) {
            const std::string &r = rows[i];
            // The host id is the second column, ten characters wide, after the ten of the customer
            // id.
            const uint32_t id = static_cast<uint32_t>(strtoul(r.substr(10, 10).c_str(), nullptr, 10));
            SCOPED_TRACE(id);
            if (id == 7) {
                seen |= 2;
                EXPECT_NE(r.find("  200( ["), std::string::npos) << r.substr(0, 80);
                EXPECT_EQ(r.size(), 7999U) << "as far as the 8,000-byte row buffer holds";
                EXPECT_EQ(r.substr(r.size() - 3), "...");
            } else {
                seen |= id == 6 ? 1 : id == 8 ? 4 : 8;
                EXPECT_EQ(r.substr(r.size() - 2), " )") << r;
            }
        }
        EXPECT_EQ(seen, 7);
        EXPECT_EQ(log_.Count("HostInfo failed"), failedBefore + 1);
        for (uint32_t id : {6U, 8U})
            EXPECT_EQ(Dispatch(t.Del, entry(id, 0)).Code, 0);
        // A host disappears with its last interface entry, so all 200 have to be deleted before
        // the table shows its header alone.
        for (uint32_t i = 0; i < 200; i++)
            EXPECT_EQ(Dispatch(t.Del, entry(7, i)).Code, 0);
        EXPECT_EQ(TextLines(Dispatch(t.Get, "").Text).size(), 1U);
    }
}

// The two flags steer the exit test. The handler sets s_Inside once it is running, and the test
// sets s_Release to let it go on. They are atomic because different threads write and read them.
std::atomic<bool> s_Release{false};
std::atomic<bool> s_Inside{false};

// Takes the place of the global configuration text and holds a request inside its handler until
// the test releases it. It then renders the usual text, so the test can see that the request was
// finished properly and not abandoned.
int BlockingConf(char *Buf, int32_t Size)
{
    s_Inside.store(true);
    while (!s_Release.load())
        usleep(1000);
    return QN_DpGlobalConfToStr_NL(Buf, Size);
}

// The module's exit returns only after a request inside a handler has left it.
TEST_F(ConnTextDispatchTest, ExitWaitsForARequestInside)
{
    // The entries are the keyword command, the global configuration text and the two lookups of
    // engine statistics, by flow and by tunnel id. The lookups stay null because this test asks
    // for no engine text.
    static const QN_CONN_TEXT_OPS kBlocking = {QN_ConnCmdCmdUpd, BlockingConf, nullptr, nullptr};
    static const QN_CONN_TEXT_OPS kPlain = {QN_ConnCmdCmdUpd, QN_DpGlobalConfToStr_NL, nullptr, nullptr};
    s_Release.store(false);
    s_Inside.store(false);
    QN_ConnTextOpsSet(&kBlocking);
    std::string text;
    std::thread request([&text] {
        // The request runs on a thread of its own, which has to register with RCU itself; the
        // fixture has done so for the test thread alone.
        QN_RcuRegisterThread();
        QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(0);
        QN_DispatchInitHdr(d, QN_DISPATCH_MOD_QNCONN, QN_DISPATCH_TYPE_CONN_GET_CMD);
        d = _QNCon_ConfigFunc(d);
        text.assign(QN_DispatchPayload(d), QN_DispatchHeader(d)->Length - QN_DISPATCH_HDR_LEN);
        QN_DispatchFreeDesc(d);
        QN_RcuUnregisterThread();
    });
    // Waits in steps of 1 ms, about five seconds at most, so that a request which never reaches
    // its handler fails the test and does not hang it.
    for (int i = 0; i < 5000 && !s_Inside.load(); i++)
        usleep(1000);
    ASSERT_TRUE(s_Inside.load());
    EXPECT_EQ(g_ConnConfigRef.load(), 1);
    std::atomic<bool> exited{false};
    std::thread exiting([&exited] {
        QNCon_ConfigExit();
        exited.store(true);
    });
    // The message shows that the exit has seen the request and is waiting. Without this wait the
    // check that it has not returned could pass simply because its thread had not started.
    for (int i = 0; i < 5000 && log_.Count("QNConn config module refcnt=1") == 0; i++)
        usleep(1000);
    EXPECT_GE(log_.Count("QNConn config module refcnt=1"), 1);
    EXPECT_FALSE(exited.load());
    // Has to come before the joins: the request waits for this flag and the exit waits for the
    // request.
    s_Release.store(true);
    request.join();
    exiting.join();
    EXPECT_TRUE(exited.load());
    EXPECT_EQ(g_ConnConfigRef.load(), 0);
    EXPECT_EQ(text.rfind("LoadTime: ", 0), 0U);
    EXPECT_GE(log_.Count("QNConn config module exit"), 1);
    QN_ConnTextOpsSet(&kPlain);
    // The exit was called on its own, outside the fixture, so the module is brought up again
    // before the test ends.
    ASSERT_EQ(QNCon_ConfigInit(), 0);
}

// Engine flow statistics as the test's engine holds them: engine 3 carries a flow from port
// 40000 (transparent tunnels), any other engine id above 7 does not exist.
int FakeLttStatsByFlow(const QN_5TUPLE *Tuple, uint8_t EngineId, void *Stats, void *Internal)
{
    // The two errors act differently on the walk over a connection's tunnels: -14000 (no such
    // engine) ends it and becomes the answer, while -14002 (not held by this engine) leaves out
    // that tunnel and goes on.
    if (EngineId > 7)
        return -14000;
    if (EngineId != 3 || Tuple->SrcPort != 40000)
        return -14002;
    // 42 here and 43 in the lookup by tunnel id let a row show which of the two was asked.
    static_cast<ORV_TCP_FLOW_STATS *>(Stats)->SRttMS = 42;
    static_cast<ORV_TCP_FLOW_STATS_INTERNAL *>(Internal)->CWnd = 9;
    return 0;
}

// The same engine by tunnel id: engine 3 holds the TCP tunnels (no NON-TCP bit in the id).
int FakeLttStatsByTid(uint8_t EngineId, uint32_t TunnelId, void *Stats, void *Internal)
{
    if (EngineId > 7)
        return -14000;
    if (EngineId != 3 || (TunnelId & 0x40) != 0)
        return -14002;
    static_cast<ORV_TCP_FLOW_STATS *>(Stats)->SRttMS = 43;
    static_cast<ORV_TCP_FLOW_STATS_INTERNAL *>(Internal)->CWnd = 9;
    return 0;
}

// The column titles of the engine text. A request that matches no tunnel the engine holds is
// answered with exactly this.
const char kDiagHeader[] =
    "SrcIp:SrcPort\t DstIp:DstPort\t StartTimeMS,LifeTimeMS\t HandshakeMS\t SRttMS\t TxFactor,LossFactor\t "
    "RxReorderCnt\t TxDataBytes,RxDataBytes\t CWnd,RWnd\t SmBpms\t MinRtt\t InFlightBytes\t "
    "L2WInQLen,L2WOutQLen,W2LInQLen,W2LOutQLen\t RecEnterNormals,RecEnterCongests,RecLeaveNormals,RecLeaveCongests "
    "\t RtoCnt\t PoolLowDiscards,PoolLowDiscards\t MemLowDiscards\t ExpnInc\t IsCongest,IsReordered,IsConservative\n";

// The label-switch, statistics, half-connection and engine texts over the live tables.
TEST_F(ConnTextDispatchTest, LabelSwitchStatisticsHalfConnectionsAndEngineTexts)
{
    // Static, so the table outlives the test, which leaves it installed at its end.
    static const QN_CONN_TEXT_OPS kOps = {QN_ConnCmdCmdUpd, QN_DpGlobalConfToStr_NL, FakeLttStatsByFlow,
                                          FakeLttStatsByTid};
    QN_ConnTextOpsSet(&kOps);

    const std::string lswHdr = "label    vni  timestamp   c2s       s2c\n";
    EXPECT_EQ(Dispatch(19, "").Text, lswHdr);
    // QN_CONN_ID takes net id, vni and label, the reverse of QN_ConfConnIdWord.
    const uint32_t word = QN_CONN_ID(0, 2, 77);
    // The third argument is the direction. Direction 0 fills the s2c column and 1 the c2s column,
    // so after both updates the single row shows 4 under c2s and 9 under s2c.
    ASSERT_EQ(QN_LswUpdate(word, 1234, 0, 9), 0);
    ASSERT_EQ(QN_LswUpdate(word, 1234, 1, 4), 0);
    EXPECT_EQ(Dispatch(19, "").Text, lswHdr + "77       2    1234        4         9       \n");

    const std::string stats = Dispatch(20, "").Text;
    EXPECT_EQ(stats.rfind("Wan In Process:\n", 0), 0U) << stats;
    EXPECT_EQ(stats.substr(stats.size() - 3), "  \n");

    const std::string halfHdr = "policy\t wanid\t engineid\t srcip\t dstip\t Tunnel(txbytes/rxbytes/txpkts/rxpkts)\n";
    EXPECT_EQ(Dispatch(21, "").Text, halfHdr);
    QN_TRANS_CONN_TUPLE t4 = {};
    const uint8_t l4[4] = {10, 0, 0, 1}, p4[4] = {10, 0, 0, 2};
    memcpy(t4.LocalIp, l4, 4);
    memcpy(t4.PeerIp, p4, 4);
    t4.LocalPort = 40000;
    t4.PeerPort = 443;
    QN_TRANS_CONN_TUPLE t6 = {};
    // Type 1 marks an IPv6 tuple. The IPv4 tuple above keeps type 0 and uses the first four bytes
    // of each address.
    t6.IpType = 1;
    t6.LocalIp[0] = t6.PeerIp[0] = 0x20;
    t6.LocalIp[1] = t6.PeerIp[1] = 0x01;
    t6.LocalIp[15] = 1;
    t6.PeerIp[15] = 2;
    t6.LocalPort = 40001;
    t6.PeerPort = 443;
    ASSERT_EQ(QN_TransConnCreate(&t4, 7), 0);
    ASSERT_EQ(QN_TransConnCreate(&t6, 8), 0);
    const std::string half = Dispatch(21, "").Text;
    const size_t v4 = half.find("\t 10.0.0.1\t 10.0.0.2\t 0,0,0,0\t \n");
    const size_t v6 =
        half.find("\t 2001:0000:0000:0000:0000:0000:0000:0001\t 2001:0000:0000:0000:0000:0000:0000:0002\t "
                  "0,0,0,0\t \n");
    EXPECT_EQ(half.rfind(halfHdr, 0), 0U) << half;
    EXPECT_NE(v4, std::string::npos) << half;
    EXPECT_NE(v6, std::string::npos) << half;
    // The row right after the titles starts with policy 7, the second argument given for the IPv4
    // tuple, followed by WAN 1.
    EXPECT_EQ(half.find("7\t 1\t ", halfHdr.size()), halfHdr.size()) << half;

    // A connection whose engine tunnels the engine does not hold adds no row; a transparent
    // connection's UDP tunnel is asked for by its ports.
    EXPECT_EQ(Dispatch(5, "popid=300 ipid=1 vpnid=1 ipaddr=10.0.0.2").Code, 0);
    EXPECT_EQ(Dispatch(9, "LinkId=7 Role=0 WanId=1 PeerHostId=300 PeerWanId=1 LocalVpnId=1 PeerVpnId=1").Code, 0);
    EXPECT_EQ(Dispatch(13, "VpnId=1 localip=10.0.0.1 peerip=10.0.0.9 timestamp=5 "
                           "master={netid=0 label=5 vni=2 link=7,0,0,0,0,0 wanid=1}")
                  .Code,
              0);
    EXPECT_EQ(Dispatch(22, "").Text, kDiagHeader);
    EXPECT_EQ(Dispatch(22, "VNI=2 label=5").Text, kDiagHeader);
    {
        // The transparent connection on engine 3 gives its row.
        QN_RcuReadGuard g;
        QN_CONN *c = QN_ConnLookupByLttIp_RCU(false, t4.LocalIp, t4.PeerIp);
        ASSERT_NE(c, nullptr);
        for (uint32_t i = 0; i < 2; i++)
            c->LttSet->Entry[i].EngineId = 3;
        QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(0);
        QN_DispatchInitHdr(d, QN_DISPATCH_MOD_QNCONN, QN_DISPATCH_TYPE_CONN_GET_ENGINEDIAGNOSE);
        EXPECT_EQ(_QNCon_GetLttFlowStats(c, d), 0);
        const std::string row(QN_DispatchPayload(d), QN_DispatchHeader(d)->Length - QN_DISPATCH_HDR_LEN);
        // The 42 shows that the statistics came from the lookup by flow. The function is called
        // directly here, so the text starts with the row and has no titles.
        EXPECT_EQ(row.rfind("10.0.0.1:40000 10.0.0.2:443\t 0,0\t 0\t 42\t", 0), 0U) << row;
        QN_DispatchFreeDesc(d);
    }
    {
        // A tunnel on an engine that does not exist ends the rows with -14000.
        QN_RcuReadGuard g;
        QN_CONN *c = QN_ConnLookupById_RCU(QN_ConfConnIdWord(5, 2, 0));
        ASSERT_NE(c, nullptr);
        ASSERT_NE(c->LttSet, nullptr);
        // Kept so that the tunnel can be given its own engine back before the connection is used
        // and deleted through the normal requests.
        const uint8_t engine = c->LttSet->Entry[0].EngineId;
        c->LttSet->Entry[0].EngineId = 9;
        QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(0);
        QN_DispatchInitHdr(d, QN_DISPATCH_MOD_QNCONN, QN_DISPATCH_TYPE_CONN_GET_ENGINEDIAGNOSE);
        EXPECT_EQ(_QNCon_GetLttFlowStats(c, d), -14000);
        QN_DispatchFreeDesc(d);
        // A connection's own tunnels are asked for by id: engine 3 holds its TCP tunnel only.
        for (uint32_t i = 0; i < static_cast<uint32_t>(c->LttSet->TcpTunNum) + c->LttSet->UdpTunNum; i++)
            c->LttSet->Entry[i].EngineId = 3;
        d = QN_DispatchAllocDesc(0);
        QN_DispatchInitHdr(d, QN_DISPATCH_MOD_QNCONN, QN_DISPATCH_TYPE_CONN_GET_ENGINEDIAGNOSE);
        EXPECT_EQ(_QNCon_GetLttFlowStats(c, d), 0);
        const std::string rows(QN_DispatchPayload(d), QN_DispatchHeader(d)->Length - QN_DISPATCH_HDR_LEN);
        EXPECT_NE(rows.find("\t 43\t"), std::string::npos) << rows;
        // One line end per row, so the count equals the number of TCP tunnels. The UDP tunnels
        // have bit 0x40 in their ids, are answered with -14002 and add nothing, and the call still
        // answers 0.
        EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), static_cast<long>(c->LttSet->TcpTunNum)) << rows;
        QN_DispatchFreeDesc(d);
        c->LttSet->Entry[0].EngineId = engine;
    }
    // Filters: a prefix names a key, an unknown key or a value that is not a number sends the
    // request back as it came.
    struct Filter {
        const char *Text;
        bool Echo;
    };
    // An empty key, as in "=3", counts as a prefix and is accepted, while "vnix" is longer than
    // vni and is not. Numbers may be written in hexadecimal or with a leading zero. The accepted
    // filters end in the titles alone because the engine holds none of the tunnels they select.
    const Filter filters[] = {
        {"label=5", false}, {"VNI=2 label=5", false}, {"v=2 l=5 n=1", false}, {"=3", false},
        {"foo=1", true},    {"label=x", true},        {"vnix=2", true},       {"label=0x5 vni=02", false}};
    for (const Filter &f : filters) {
        SCOPED_TRACE(f.Text);
        EXPECT_EQ(Dispatch(22, f.Text).Text, f.Echo ? std::string(f.Text) : std::string(kDiagHeader));
    }
    EXPECT_GE(log_.Count("Invalid command"), 1);

    EXPECT_EQ(Dispatch(14, "timestamp=6 master={label=5 vni=2}").Code, 0);
    EXPECT_EQ(Dispatch(10, "LinkId=7").Code, 0);
    EXPECT_EQ(Dispatch(6, "popid=300 ipid=1 vpnid=1").Code, 0);
    QN_TransConnDestroy(&t4);
    QN_TransConnDestroy(&t6);
    EXPECT_EQ(Dispatch(21, "").Text, halfHdr);
}

// More half connections than the table was sized for: the text stops at its end.
TEST_F(ConnTextDispatchTest, HalfConnectionTableStopsAtItsEnd)
{
    const uint32_t half = g_HalfConnNum.load();
    // The reply buffer is sized from this count plus ten rows. Keeping it at zero while the table
    // holds more makes the buffer too small on purpose.
    g_HalfConnNum.store(0);
    std::vector<QN_TRANS_CONN_TUPLE> tuples;
    // (0 + 10) x 186 + 8 bytes hold a few dozen v6 lines at most; make more than that while the
    // count the table is sized from stays low. The cut reply is marked as cut.
    for (int i = 0; i < 40; i++) {
        QN_TRANS_CONN_TUPLE t = {};
        t.IpType = 1;
        t.LocalIp[0] = t.PeerIp[0] = 0x20;
        // A different last byte for each of the 40 tuples, since all their other fields are the
        // same.
        t.LocalIp[15] = static_cast<uint8_t>(i + 1);
        t.PeerIp[15] = 200;
        t.LocalPort = 1000;
        t.PeerPort = 2000;
        ASSERT_EQ(QN_TransConnCreate(&t, 1), 0);
        tuples.push_back(t);
    }
    // Creating the connections raised the count, so it is set back just before the request. The
    // buffer is then (0 + 10) x 186 + 8 = 1,868 bytes, or 1,864 in whole units of eight, which is
    // the limit checked below.
    g_HalfConnNum.store(0);
    const std::string text = Dispatch(21, "").Text;
    EXPECT_LE(text.size(),
              strlen("policy\t wanid\t engineid\t srcip\t dstip\t Tunnel(txbytes/rxbytes/txpkts/rxpkts)\n") +
                  (10 * 186 + 8) / 8 * 8);
    EXPECT_GE(log_.Count("halfConnBuf not enough"), 1);
    EXPECT_EQ(text.substr(text.size() - 3), "...") << "the reply says that it goes on";
    // The count must match the table again before the tuples are destroyed: each destroy lowers
    // it, and from zero it would wrap around.
    g_HalfConnNum.store(static_cast<uint32_t>(tuples.size()));
    for (const QN_TRANS_CONN_TUPLE &t : tuples)
        QN_TransConnDestroy(&t);
    EXPECT_EQ(g_HalfConnNum.load(), 0U);
    g_HalfConnNum.store(half);
}

// The report of a live pre-shared-key connection: suite names, SA states and SPIs, key lengths
// but never key bytes; the drop counters, the pending path change and the engine tunnels' state.
TEST_F(ConnTextDispatchTest, ReportShowsCryptoDropsAndPathChange)
{
    const std::string cipher = "00112233445566778899aabbccddeeff";
    const std::string hmac = "0102030405060708090a0b0c0d0e0f1011121314";
    // Host, link and tunnel are added in this order for the same reason as in the tests above, and
    // are removed in reverse at the end.
    ASSERT_EQ(Dispatch(5, "popid=300 ipid=1 vpnid=1 ipaddr=10.0.0.2").Code, 0);
    ASSERT_EQ(Dispatch(9, "LinkId=7 Role=0 WanId=1 PeerHostId=300 PeerWanId=1 LocalVpnId=1 PeerVpnId=1").Code, 0);
    ASSERT_EQ(Dispatch(13, "VpnId=1 localip=10.0.0.1 peerip=10.0.0.2 timestamp=5 cryptsuite=2 cipherkeylen=16 "
                           "cipherkey=" +
                               cipher + " hmackeylen=20 hmackey=" + hmac +
                               " master={netid=0 label=5 link=7,0,0,0,0,0 wanid=1}")
                  .Code,
              0);
    {
        QN_RcuReadGuard g;
        QN_CONN *c = QN_ConnLookupById_RCU(QN_ConfConnIdWord(5, 0, 0));
        ASSERT_NE(c, nullptr);
        // The counters and the flag are set directly on the live connection, so no traffic or real
        // path change is needed. fetch_or adds the one flag and keeps the others that the
        // connection has set.
        c->PktDrop[QN_CONN_DROP_NO_LINK].store(3);
        c->PktDrop[QN_CONN_DROP_DECRYPT_ERR].store(4);
        c->StateFlags.fetch_or(QN_CONN_SF_PATH_CHANGE);
    }
    // Two later duplicates of 600 and 900 bytes; an out-of-range one is not this counter's.
    QN_ConnStatsInc(QN_ConfConnIdWord(5, 0, 0), QN_CONN_STATS_DUP_LATER_DROP, 600);
    QN_ConnStatsInc(QN_ConfConnIdWord(5, 0, 0), QN_CONN_STATS_DUP_LATER_DROP, 900);
    QN_ConnStatsInc(QN_ConfConnIdWord(5, 0, 0), QN_CONN_STATS_DUP_OUT_RANGE_DROP, 70);
    const std::string r = Dispatch(16, "").Text;
    EXPECT_NE(r.find("{0:5:0} PktDrop_RedupliPkt: 1500\n{0:5:0} PktDrop_NoLink: 3\n"), std::string::npos) << r;
    // Setting the flag is enough to print PathChange and the NewPath line, which here equals the
    // current path. The second security association is idle with SPI 0 but shows the same key
    // lengths as the first.
    for (const char *line : {"{0:5:0} Flags: Master   C2C  IPv4   PathChange ", "{0:5:0} NewPath: 7,0,0,0,0,0\n",
                             "{0:5:0} Crypto: IPSec   AES-CBC SHA1-96\n",
                             "{0:5:0}      [0] Working    spi(1) CipherKey(***)-(16) HmacKey(***)-(20)\n",
                             "{0:5:0}      [1] Idle    spi(0) CipherKey(***)-(16) HmacKey(***)-(20)\n",
                             "{0:5:0} PktDrop_NoLink: 3\n", "{0:5:0} PktDrop_DecryptErr: 4\n", "{0:5:0}      tcp[0]: "})
        EXPECT_NE(r.find(line), std::string::npos) << line << "\n" << r;
    EXPECT_EQ(r.find("PktDrop_ConnNotReady"), std::string::npos) << r;
    // The first eight and ten digits of the two keys are searched for, so even a shortened key in
    // the report would be noticed.
    EXPECT_EQ(r.find("00112233"), std::string::npos) << r;
    EXPECT_EQ(r.find("0102030405"), std::string::npos) << r;
    {
        QN_RcuReadGuard g;
        QN_CONN *c = QN_ConnLookupById_RCU(QN_ConfConnIdWord(5, 0, 0));
        ASSERT_NE(c, nullptr);
        // The complement is computed as an int, and the cast brings it back to the eight bits of
        // the flags. Just the path flag is cleared, and the next report must no longer mention it.
        c->StateFlags.fetch_and(static_cast<uint8_t>(~QN_CONN_SF_PATH_CHANGE));
    }
    EXPECT_EQ(Dispatch(16, "").Text.find("PathChange"), std::string::npos);
    EXPECT_EQ(Dispatch(14, "timestamp=6 master={label=5}").Code, 0);
    EXPECT_EQ(Dispatch(10, "LinkId=7").Code, 0);
    EXPECT_EQ(Dispatch(6, "popid=300 ipid=1 vpnid=1").Code, 0);
}

} // namespace
