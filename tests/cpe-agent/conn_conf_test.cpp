// The connection record from TunnelRttItem: the record compared byte for byte with one built
// here from the offset table; the refusals of values that do not fit; the two crypto forms;
// keys enciphered with SM4-ECB under a key-management key (made by `openssl enc -sm4-ecb`) and
// checked by SM3 digests (`openssl dgst -sm3`); key texts that would overrun their fields.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "cpe-agent/src/agent_platform.h"
#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyInfoMana.h"
#include "cpe-agent/src/services/conn_conf.h"
#include "librtc/rtc_sqlite.h"
#include "tests/common/qn_test_common.h"
#include "tests/common/run_process.h"
#include "tests/cpe-agent/record_bytes.h"

namespace {

using qnagenttest::Bytes;

// Lower-case digits, high nibble first: 0xa1 gives "a1". The loop variable is unsigned because a
// signed char would turn such a byte into a negative index.
std::string Hex(const std::string &Bin)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : Bin) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// Returns what the command printed, or an empty string when the run did not give 0, so a missing
// cipher or digest shows up as a result of the wrong size.
std::string Openssl(const std::vector<std::string> &Args, const std::string &In)
{
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), Args.begin(), Args.end());
    std::string out;
    return QnTestRun(argv, In, &out) == 0 ? out : std::string();
}

// The persistence switches and the key-management keys are global to the process, so SetUp sets
// them anew for each test instead of relying on what the last one left. Tests convert into conn_
// and then look at its fields or raw bytes.
class ConnConf : public ::testing::Test {
protected:
    void SetUp() override
    {
        QN_SetPersistentConfEnable(TRUE);
        QN_SetOrchPersistentConfEnable(TRUE);
        QNCtrl_KMKeyInfoResetForTest();
        ASSERT_EQ(QN_LinuxAgentFilePathInit(dir_.path().c_str(), nullptr), 0);
    }
    void TearDown() override
    {
        QN_SetPersistentConfEnable(FALSE);
        QNCtrl_KMKeyInfoResetForTest();
    }
    qntest::TempDir dir_;
    // Zeroes the record first, so bytes the converter leaves alone are 0, padding included, and
    // whole-record comparisons are exact. After a refusal conn_ keeps whatever was already
    // written, which RefusalsAndFlags looks at.
    QN_ERR_T Convert(const TunnelRttItem &Item, BOOL *History = nullptr)
    {
        memset(&conn_, 0, sizeof(conn_));
        BOOL h = FALSE;
        QN_ERR_T rc = QN_PbToConfConn(&Item, &conn_, History != nullptr ? History : &h);
        return rc;
    }
    std::string Raw() const { return std::string(reinterpret_cast<const char *>(&conn_), sizeof(conn_)); }
    QN_CONF_CONN conn_;
};

// The expected bytes are placed by offset and not through QN_CONF_CONN, so a moved field fails
// here even when converter and header still agree. Several inputs are wider than their place in
// the record, to show what is cut.
TEST_F(ConnConf, RecordByteForByte)
{
    uint32_t path[6] = {1, 2, 3, 4, 5, 6};
    uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    Sla sla = SLA__INIT;
    sla.latencylow = 10;
    sla.latencyhigh = 200;
    sla.bwlow = 1000;
    sla.bwhigh = 2000;
    sla.jitterlow = 3;
    sla.jitterhigh = 30;
    sla.has_packetlosshigh = 1;
    sla.packetlosshigh = 50;
    EncryptionParams enc = ENCRYPTION_PARAMS__INIT;
    enc.algorithm = 4;
    enc.has_keylen = 1;
    enc.keylen = 16;
    // 32 digits are the 16 bytes that keylen gives. The message only points at this string, as at
    // path, v6, sla and enc, so all of them must stay alive until Convert returns.
    std::string key = "00112233445566778899aabbccddeeff";
    enc.key = &key[0];
    TunnelRttItem t = TUNNEL_RTT_ITEM__INIT;
    t.label = 0x3FFFFF; // low 21 bits
    t.vni = 9;          // 1
    t.netid = 511;      // 255
    t.has_wanid = 1, t.wanid = 2;
    t.has_vpnid = 1, t.vpnid = 7;
    t.has_tunneltype = 1, t.tunneltype = 2;
    t.has_netaddrtype = 1, t.netaddrtype = 2;
    t.has_localip = 1, t.localip = 0x0A000001;
    t.has_remoteip = 1, t.remoteip = 0x0A000002;
    t.has_remoteipv6 = 1, t.remoteipv6 = {16, v6};
    t.has_passive = 1, t.passive = 1;
    t.n_path = 6, t.path = path;
    t.has_pathtimestamp = 1, t.pathtimestamp = 0x1122334455667788ULL;
    t.has_tcptunnelnum = 1, t.tcptunnelnum = 2;
    t.has_udptunnelnum = 1, t.udptunnelnum = 3;
    t.has_kainterval = 1, t.kainterval = 5;
    t.has_katimeout = 1, t.katimeout = 20;
    t.encryptionparams = &enc;
    t.sla = &sla;
    t.has_sessionid = 1, t.sessionid = 0xCAFE;
    t.has_mode = 1, t.mode = 3;
    t.has_buddy = 1, t.buddy = 44;
    t.has_masterflag = 1, t.masterflag = 1;
    t.has_mintxkbytes = 1, t.mintxkbytes = 128;
    t.has_lanid = 1, t.lanid = 6;
    t.has_protoversion = 1, t.protoversion = 0x102;
    t.has_persistentflag = 1, t.persistentflag = 1;
    t.has_historypersistent = 1, t.historypersistent = 1;
    t.has_lttportseed = 1, t.lttportseed = 255;
    t.has_customerid = 1, t.customerid = 1000;
    t.has_peerid = 1, t.peerid = 77;
    // Wider than 16 bits: the high part is dropped without an error and 0x1400 is expected at
    // offset 524. Tunnel counts and keepalive times that do not fit are refused instead.
    t.has_mtu = 1, t.mtu = 0x11400;
    t.has_backupflag = 1, t.backupflag = 1;
    t.has_cleardfflag = 1, t.cleardfflag = 1;
    BOOL history = FALSE;
    ASSERT_EQ(Convert(t, &history), 0);
    EXPECT_EQ(history, TRUE);
    // C2P, passive, master, persistent, IPv6 tunnel, backup.
    const uint16_t flags = 0x0001 | 0x0002 | 0x0004 | 0x0008 | 0x0020 | 0x0400;
    Bytes want(624);
    // The word at 4 packs three ids: the label in bits 0 to 20, the VNI in bits 21 to 23 and the
    // net id in bits 24 to 31. Here 0x3FFFFF is cut to 0x1FFFFF, 9 to 1 and 511 to 255, which
    // gives 0xFF3FFFFF.
    want.u32(0, 7).u32(4, 0x1FFFFF | (1u << 21) | (255u << 24)).u32(8, 3).u32(12, 2).u32(16, 6);
    want.u32(20, 0x0A000001).u32(40, 0x0A000002).u8(76, 1).u8(96, 1);
    for (int i = 0; i < 16; i++)
        want.u8(80 + i, v6[i]);
    want.u32(100, 1000).u32(104, 77).u8(108, 255).u8(109, 0x02).u16(110, flags).u32(112, 0xCAFE);
    for (int i = 0; i < 6; i++)
        want.u32(116 + 4 * i, path[i]);
    want.u8(140, 6).u8(141, 5).u8(142, 20).u8(143, 2).u8(144, 3).u8(146, 0x01);
    // Crypto at 148: suite 1 (older form), algorithm 4, 16 key bytes at 148 + 46.
    want.u32(148, 1).u32(152, 4).u8(156, 16);
    const uint8_t keyBytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    for (int i = 0; i < 16; i++)
        want.u8(148 + 46 + i, keyBytes[i]);
    want.u16(524, 0x1400);
    want.u16(528, 10).u16(530, 200).u32(532, 1000).u32(536, 2000).u16(540, 3).u16(542, 30).u16(546, 50);
    want.u64(552, 0x1122334455667788ULL).u32(608, 44).u32(612, 128);
    EXPECT_EQ(Raw(), want.str());
}

TEST_F(ConnConf, RefusalsAndFlags)
{
    // The keepalive times, the TCP tunnel count and the port seed have one byte each in the
    // record, so 256 is the first value refused; 255 passes as the port seed in RecordByteForByte.
    // An IPv6 address of the wrong length is no error: the conversion succeeds without it.
    struct Case {
        const char *Name;
        void (*Edit)(TunnelRttItem &);
        QN_ERR_T Rc;
    } cases[] = {
        {"Plain", [](TunnelRttItem &) {}, 0},
        {"SevenPathLinks", [](TunnelRttItem &t) { t.n_path = 7; }, -EOVERFLOW},
        {"KaInterval300", [](TunnelRttItem &t) { t.has_kainterval = 1, t.kainterval = 300; }, -EOVERFLOW},
        {"KaTimeout256", [](TunnelRttItem &t) { t.has_katimeout = 1, t.katimeout = 256; }, -EOVERFLOW},
        {"TcpTunnels256", [](TunnelRttItem &t) { t.has_tcptunnelnum = 1, t.tcptunnelnum = 256; }, -EOVERFLOW},
        {"PortSeed256", [](TunnelRttItem &t) { t.has_lttportseed = 1, t.lttportseed = 256; }, -EOVERFLOW},
        {"Ipv6Of20BytesIsSkipped", [](TunnelRttItem &t) { t.has_localipv6 = 1, t.localipv6.len = 20; }, 0},
    };
    // Seven real entries back the SevenPathLinks case, one more than a record holds. The other
    // cases leave n_path at 0, so setting the pointer for them has no effect.
    uint32_t path[7] = {1, 2, 3, 4, 5, 6, 7};
    uint8_t big[20] = {1};
    for (const Case &c : cases) {
        TunnelRttItem t = TUNNEL_RTT_ITEM__INIT;
        t.path = path;
        t.localipv6.data = big;
        c.Edit(t);
        EXPECT_EQ(Convert(t), c.Rc) << c.Name;
    }

    // Type 1 clears C2P; address type 1 clears the IPv6 tunnel; persistence off ignores both
    // persistence fields; a key update clears the history switch.
    TunnelRttItem t = TUNNEL_RTT_ITEM__INIT;
    t.has_tunneltype = 1, t.tunneltype = 1;
    t.has_netaddrtype = 1, t.netaddrtype = 1;
    t.has_historypersistent = 1, t.historypersistent = 1;
    t.has_updatekeyflag = 1, t.updatekeyflag = 1;
    BOOL history = FALSE;
    ASSERT_EQ(Convert(t, &history), 0);
    EXPECT_EQ(history, FALSE);
    EXPECT_EQ(conn_.Flags, 0);
    EXPECT_EQ(conn_.Flags3, QN_CONF_CONN_KEY_UPDATE);
    // The key update is dropped along with this switch, so the FALSE history below can only come
    // from the switch; historypersistent is still 1 from above.
    QN_SetOrchPersistentConfEnable(FALSE);
    t.has_updatekeyflag = 0;
    t.has_persistentflag = 1, t.persistentflag = 1;
    history = FALSE;
    ASSERT_EQ(Convert(t, &history), 0);
    EXPECT_EQ(history, FALSE);
    EXPECT_EQ(conn_.Flags & QN_CONF_CONN_PERSISTENT, 0);

    // SLA: a high latency of 70000 fails after the low one is written.
    Sla sla = SLA__INIT;
    sla.latencylow = 5;
    sla.latencyhigh = 70000;
    t.sla = &sla;
    // A failed conversion is not undone: 70000 does not fit 16 bits, yet the 5 before it is
    // already in the record. A caller must not use a record whose conversion failed.
    ASSERT_EQ(Convert(t), -EOVERFLOW);
    EXPECT_EQ(conn_.SlaCfg.ConnSRttLow, 5);
}

TEST_F(ConnConf, CurrentCryptoFormAndKeyTexts)
{
    // The text, not CipherLen, sets how many bytes are decoded: 64 digits for a 16-byte key give
    // 32 bytes and pass, while 16 digits give 8, too few. A text longer than its field is refused:
    // 130 digits are 65 bytes against 64, 258 are 129 against 128. Length 256 fails even without a
    // key, since the length has one byte.
    struct Case {
        const char *Name;
        uint32_t Suite, CipherLen, HmacLen;
        std::string Cipher, Hmac, PeerUid;
        QN_ERR_T Rc;
    } cases[] = {
        {"SuiteZeroIgnoresKeys", 0, 16, 0, "zz", "", "", 0},
        {"Exact", 3, 4, 2, "a1b2c3d4", "e5F6", "", 0},
        {"Padding", 3, 16, 0, std::string(64, 'a'), "", "", 0},
        {"TooFewBytes", 3, 16, 0, std::string(16, 'a'), "", "", -EINVAL},
        {"NotHex", 3, 2, 0, "a1g2", "", "", -EINVAL},
        {"CipherTextOver64Bytes", 3, 16, 0, std::string(130, 'a'), "", "", -EOVERFLOW},
        {"HmacTextOver128Bytes", 3, 0, 16, "", std::string(258, 'b'), "", -EOVERFLOW},
        {"CipherLen256", 3, 256, 0, "", "", "", -EOVERFLOW},
        {"Sm2SuiteNeedsPeerUid", 5, 0, 0, "", "", "", -EINVAL},
        {"Sm2SuitePeerUidCut", 5, 0, 0, "", "", std::string(40, 'u'), 0},
    };
    for (const Case &c : cases) {
        CryptoConf cc = CRYPTO_CONF__INIT;
        cc.cryptosuite = c.Suite;
        // The cipher length is present even when 0, the HMAC length only when it is not, so an
        // absent length is converted too. Empty texts become null pointers, protobuf-c's form of
        // an absent string.
        cc.has_cipherkeylen = 1;
        cc.cipherkeylen = c.CipherLen;
        cc.has_hmackeylen = c.HmacLen != 0;
        cc.hmackeylen = c.HmacLen;
        std::string cipher = c.Cipher, hmac = c.Hmac, uid = c.PeerUid;
        cc.cipherkey = cipher.empty() ? nullptr : &cipher[0];
        cc.hmackey = hmac.empty() ? nullptr : &hmac[0];
        TunnelRttItem t = TUNNEL_RTT_ITEM__INIT;
        t.cryptoconf = &cc;
        t.peeruid = uid.empty() ? nullptr : &uid[0];
        EXPECT_EQ(Convert(t), c.Rc) << c.Name;
        if (c.Rc != 0)
            continue;
        EXPECT_EQ(conn_.CryptoConf.CryptoSuite, c.Suite) << c.Name;
        if (strcmp(c.Name, "Exact") == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(conn_.CryptoConf.CipherKey), 4), "\xa1\xb2\xc3\xd4");
            EXPECT_EQ(std::string(reinterpret_cast<char *>(conn_.CryptoConf.HmacKey), 2), "\xe5\xf6");
        }
        if (strcmp(c.Name, "Padding") == 0) {
            EXPECT_EQ(conn_.CryptoConf.CipherKey[31], 0xaa) << "all 32 supplied bytes decoded";
        }
        // The text "zz" is not hexadecimal and a length of 16 was given, yet suite 0 takes neither
        // and the length stays 0.
        if (strcmp(c.Name, "SuiteZeroIgnoresKeys") == 0) {
            EXPECT_EQ(conn_.CryptoConf.CipherKeyLen, 0);
        }
        // The peer id is cut from 40 to 31 characters without an error, which leaves room for the
        // zero byte that the string built here relies on.
        if (strcmp(c.Name, "Sm2SuitePeerUidCut") == 0) {
            EXPECT_EQ(std::string(conn_.CryptoConf.PeerUid), std::string(31, 'u'));
        }
    }
}

TEST_F(ConnConf, KeysEncipheredUnderAKeyManagementKey)
{
    const std::string kmKey = "0123456789abcdef"; // 16 bytes
    const std::string cipherPlain = "cipher-key-16-by", hmacPlain = "hmac-key-of-20-bytes";
    // What the controller sends: each key enciphered with SM4-ECB (zero-padded to whole
    // blocks), as hexadecimal text; SM3 digests of the plain keys.
    auto enc = [&](const std::string &plain) {
        // The outer % 16 leaves whole blocks as they are: 16 bytes get no padding, 20 bytes get 12
        // and become 32. With -nopad openssl adds no block of its own.
        std::string padded = plain + std::string((16 - plain.size() % 16) % 16, '\0');
        return Openssl({"enc", "-sm4-ecb", "-nopad", "-K", Hex(kmKey)}, padded);
    };
    auto sm3 = [&](const std::string &data) {
        // With -r the digest comes first on the line, 64 digits for SM3's 32 bytes. On empty
        // output substr gives an empty string, and the size check below skips the test.
        std::string out = Openssl({"dgst", "-sm3", "-r"}, data);
        return out.substr(0, 64);
    };
    std::string cipherEnc = enc(cipherPlain), hmacEnc = enc(hmacPlain);
    std::string cipherDigest = sm3(cipherPlain), hmacDigest = sm3(hmacPlain);
    if (cipherEnc.size() != 16 || hmacEnc.size() != 32 || cipherDigest.size() != 64)
        GTEST_SKIP() << "openssl has no SM4 or SM3 here";
    // The communication key: group 0x12, sequence 1, in clear.
    QNCTRL_KMKEYINFO_GROUP_CONF group;
    memset(&group, 0, sizeof(group));
    // A key id holds the group above the low byte and the sequence in it, so group 0x12 with
    // sequence 1 is asked for as 0x1201 in the cases.
    group.GroupId = 0x12;
    group.KeyNum = 1;
    group.KeyConf[0].Seq = 1;
    group.KeyConf[0].KeyLen = 16;
    memcpy(group.KeyConf[0].KeyValue, kmKey.data(), 16);
    ASSERT_EQ(QNCtrl_KMKeyInfoGroupAdd(&group), 0);

    // The digests are those of the plain keys, so they can be compared only after deciphering;
    // WrongHmacDigest gives the HMAC key the cipher key's digest. Id 256 is group 1 with sequence
    // 0 and is refused as invalid, while 257 is group 1 with sequence 1, well formed but not among
    // the added keys.
    struct Case {
        const char *Name;
        uint32_t Method, Digest;
        uint64_t Kid;
        std::string CipherDigest, HmacDigest;
        QN_ERR_T Rc;
    } cases[] = {
        {"Good", 1, 1, 0x1201, cipherDigest, hmacDigest, 0},
        {"EmptyDigestsCountAsAbsent", 1, 1, 0x1201, "", "", 0},
        {"OneCharacterDigestRefused", 1, 1, 0x1201, cipherDigest.substr(0, 1), "", -EINVAL},
        {"WrongHmacDigest", 1, 1, 0x1201, cipherDigest, cipherDigest, -EINVAL},
        {"Method2", 2, 1, 0x1201, "", "", -EINVAL},
        {"Digest0", 1, 0, 0x1201, "", "", -EINVAL},
        {"Kid256", 1, 1, 256, "", "", -EINVAL},
        {"Kid257Unknown", 1, 1, 257, "", "", -ENOENT},
    };
    for (const Case &c : cases) {
        KMKeyEncryption km = KMKEY_ENCRYPTION__INIT;
        km.encryptmethod = c.Method;
        km.digestmethod = c.Digest;
        km.encryptkid = c.Kid;
        std::string cd = c.CipherDigest, hd = c.HmacDigest;
        km.cipherkeydigest = cd.empty() ? nullptr : &cd[0];
        km.hmackeydigest = hd.empty() ? nullptr : &hd[0];
        std::string cipherText = Hex(cipherEnc), hmacText = Hex(hmacEnc);
        CryptoConf cc = CRYPTO_CONF__INIT;
        cc.cryptosuite = 4;
        cc.has_cipherkeylen = 1, cc.cipherkeylen = static_cast<uint32_t>(cipherPlain.size());
        cc.has_hmackeylen = 1, cc.hmackeylen = static_cast<uint32_t>(hmacPlain.size());
        cc.cipherkey = &cipherText[0];
        cc.hmackey = &hmacText[0];
        cc.has_keytimestamp = 1, cc.keytimestamp = 1234;
        cc.keyencryptinfo = &km;
        TunnelRttItem t = TUNNEL_RTT_ITEM__INIT;
        t.cryptoconf = &cc;
        EXPECT_EQ(Convert(t), c.Rc) << c.Name;
        if (c.Rc != 0)
            continue;
        const QN_CONF_CRYPTO &k = conn_.CryptoConf;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(k.CipherKey), k.CipherKeyLen), cipherPlain) << c.Name;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(k.HmacKey), k.HmacKeyLen), hmacPlain) << c.Name;
        EXPECT_EQ(k.KeyTimestamp, 1234u);
        // The HMAC field at 110 holds the 20 plain bytes and then, from 130, the last 12 of the 32
        // enciphered ones. The cipher key fills its single block, so nothing is left behind it.
        // Clearing the rest of the field would change the record and fail here.
        Bytes want(372);
        want.u32(0, 4).u8(8, 16).u8(9, 20).raw(46, cipherPlain).raw(110, hmacPlain).raw(110 + 20, hmacEnc.substr(20));
        want.u32(368, 1234);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&k), sizeof(k)), want.str())
            << c.Name << ": bytes beyond the plain length keep the enciphered text";
    }
}

// Calls the SLA converter directly, without a tunnel item. 65535 is the last value that fits 16
// bits and 65536 the first refused. The second case has no loss limit, so it can fail on the
// jitter alone.
TEST(ConnSla, PacketLossAndJitterBounds)
{
    struct Case {
        uint32_t JitterHigh, LossLow;
        bool HasLoss;
        QN_ERR_T Rc;
    } cases[] = {{65535, 65535, true, 0}, {65536, 0, false, -EOVERFLOW}, {1, 65536, true, -EOVERFLOW}};
    for (const Case &c : cases) {
        Sla s = SLA__INIT;
        s.jitterhigh = c.JitterHigh;
        s.has_packetlosslow = c.HasLoss;
        s.packetlosslow = c.LossLow;
        QN_CONN_SLA_CFG cfg;
        memset(&cfg, 0, sizeof(cfg));
        EXPECT_EQ(QN_PbToConfConnSlaCfg(&s, &cfg), c.Rc) << c.JitterHigh << " " << c.LossLow;
    }
}

} // namespace
