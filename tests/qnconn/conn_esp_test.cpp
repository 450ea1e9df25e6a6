// ESP on the engine's tunnel packets: the wire layout checked against OpenSSL (cipher and HMAC
// computed independently here), packets built here by an independent encoder opened by the
// decap hook, the drops of malformed, forged, replayed and old packets, the receive window and
// the record pool.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_esp.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_esp_replay.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tests/qnconn/engine_double.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Result {
    bool Encap;
    Bytes Data; // empty: null
    uintptr_t Ctx;
};
std::vector<Result> s_Results;

Bytes DataOf(const QN_OPAQUE_PACKET *P)
{
    return Bytes(P->EnvPacket.Data, P->EnvPacket.Data + P->EnvPacket.DataLen);
}

void EncapCb(QN_OPAQUE_PACKET *P, void *Ctx)
{
    s_Results.push_back({true, P != nullptr ? DataOf(P) : Bytes(), reinterpret_cast<uintptr_t>(Ctx)});
    if (P != nullptr)
        QN_OpaquePacketDestory(P);
}

void DecapCb(QN_OPAQUE_PACKET *P, void *Ctx)
{
    s_Results.push_back({false, P != nullptr ? DataOf(P) : Bytes(), reinterpret_cast<uintptr_t>(Ctx)});
    if (P != nullptr)
        QN_OpaquePacketDestory(P);
}

constexpr uint32_t kLabel = 0x1234;
constexpr uint32_t kConnId = QN_CONN_ID(0, 0, kLabel);
constexpr uint32_t kTid = (kConnId & 0xFFFFFFU) << 8;

// An IPv4 packet carrying a TCP segment of PayloadLen bytes (header included).
Bytes LttPacket(uint32_t PayloadLen, uint8_t Seed = 1)
{
    Bytes p(20 + PayloadLen);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = 6;
    const uint8_t src[4] = {172, 16, 0, 1}, dst[4] = {172, 16, 0, 2};
    memcpy(&p[12], src, 4);
    memcpy(&p[16], dst, 4);
    for (uint32_t i = 0; i < PayloadLen; i++)
        p[20 + i] = static_cast<uint8_t>(Seed * 31 + i * 7);
    if (PayloadLen >= 20)
        p[20 + 12] = 0x50;
    return p;
}

QN_OPAQUE_PACKET *Wrap(const Bytes &Ip, uint32_t Tid)
{
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(Ip.size() + 256), 0);
    EXPECT_NE(p, nullptr);
    QN_PlatformOpaquePacketReserve(&p->EnvPacket, 64);
    memcpy(QN_PlatformOpaquePacketPut(&p->EnvPacket, static_cast<int16_t>(Ip.size())), Ip.data(), Ip.size());
    p->EnvPacket.L2Offset = p->EnvPacket.L3Offset = 64;
    p->EnvPacket.L4Offset = 64 + 20;
    p->L2Len = static_cast<uint16_t>(Ip.size());
    p->Tid = Tid;
    p->IfIndex = Tid;
    return p;
}

const EVP_CIPHER *CipherOf(uint32_t Suite)
{
    return Suite == 4 ? EVP_get_cipherbyname("SM4-CBC") : Suite == 2 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
}

const EVP_MD *MdOf(uint32_t Suite)
{
    return Suite == 4 ? EVP_get_digestbyname("SM3") : Suite == 2 ? EVP_sha1() : EVP_sha256();
}

Bytes Cbc(uint32_t Suite, bool Enc, const Bytes &Key, const uint8_t *Iv, const Bytes &In)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, CipherOf(Suite), nullptr, Key.data(), Iv, Enc ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(c, 0);
    Bytes out(In.size() + 32);
    int n = 0, m = 0;
    EVP_CipherUpdate(c, out.data(), &n, In.data(), static_cast<int>(In.size()));
    EVP_CipherFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

Bytes Hmac(uint32_t Suite, const Bytes &Key, const uint8_t *Data, size_t Len)
{
    uint8_t md[64];
    unsigned int n = 0;
    HMAC(MdOf(Suite), Key.data(), static_cast<int>(Key.size()), Data, Len, md, &n);
    return Bytes(md, md + n);
}

uint32_t IcvOf(uint32_t Suite)
{
    return Suite == 2 ? 12 : Suite == 3 ? 16 : 32;
}

// The independent encoder: an ESP packet of Suite around the IP packet Ip.
struct Forge {
    uint32_t Spi = 1, Seq = 1;
    int BadPadAt = -1;   // a padding byte that is not its index
    bool BadIcv = false; // a flipped ICV bit
    uint8_t Proto = 50;
};

Bytes EspOf(uint32_t Suite, const Bytes &CKey, const Bytes &HKey, const Bytes &Ip, const Forge &F)
{
    const uint32_t b = Suite == 3 ? 32 : 16;
    Bytes plain(Ip.begin() + 20, Ip.end());
    uint32_t p2 = b - static_cast<uint32_t>(plain.size()) % b;
    if (p2 < 2)
        p2 += b;
    for (uint32_t i = 1; i <= p2 - 2; i++)
        plain.push_back(static_cast<uint8_t>(i));
    if (F.BadPadAt >= 0)
        plain[Ip.size() - 20 + static_cast<size_t>(F.BadPadAt)] ^= 0x80;
    plain.push_back(static_cast<uint8_t>(p2 - 2));
    plain.push_back(Ip[9]);
    uint8_t iv[16];
    for (int i = 0; i < 16; i++)
        iv[i] = static_cast<uint8_t>(0xA0 + i + F.Seq);
    Bytes esp(8);
    const uint32_t spi = htonl(F.Spi), seq = htonl(F.Seq);
    memcpy(&esp[0], &spi, 4);
    memcpy(&esp[4], &seq, 4);
    esp.insert(esp.end(), iv, iv + 16);
    Bytes ct = Cbc(Suite, true, CKey, iv, plain);
    esp.insert(esp.end(), ct.begin(), ct.end());
    Bytes mac = Hmac(Suite, HKey, esp.data(), esp.size());
    mac.resize(IcvOf(Suite));
    if (F.BadIcv)
        mac[3] ^= 1;
    esp.insert(esp.end(), mac.begin(), mac.end());
    Bytes out(Ip.begin(), Ip.begin() + 20);
    out[9] = F.Proto;
    out.insert(out.end(), esp.begin(), esp.end());
    out[2] = static_cast<uint8_t>(out.size() >> 8);
    out[3] = static_cast<uint8_t>(out.size());
    return out;
}

class EspTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        QN_RcuRegisterThread();
        QN_OpaquePacketCacheInit();
    }
    static void TearDownTestSuite() { QN_RcuUnregisterThread(); }

    void SetUp() override
    {
        ASSERT_EQ(QN_ConnHashTblInit(), 0);
        ASSERT_EQ(QN_IPSecAsynModInit(), 0);
        QN_IPSecAsynEnable(true);
        // Hooks another test's sets still hold (their connections freed first) would take the
        // results: this test's own are the only ones.
        qntest::EngineDoubleReleaseHeld();
        for (int i = 0; i < 64; i++)
            ORV_BaseAsyncCryptUninit(nullptr);
        ORV_BaseAsyncCryptInit(nullptr, EncapCb, DecapCb);
        QN_IPSecStatsClear();
        s_Results.clear();
    }
    void TearDown() override
    {
        QN_CryptoPktListProcess();
        ORV_BaseAsyncCryptUninit(nullptr);
        QN_IPSecAsynEnable(false);
        QN_IPSecAsynModDestroy();
        if (conn_ != nullptr) {
            QN_ConnUnhashFromIdHtbl_RCU(conn_.get());
            QN_SynchronizeRcu();
            QN_ConnCryptoRelease(conn_->Crypto);
            QN_SynchronizeRcu();
        }
        QN_ConnHashTblRelease();
    }

    // The connection with Suite and its keys.
    void Make(uint32_t Suite, uint32_t Stamp = 7)
    {
        QN_CONF_CRYPTO conf;
        memset(&conf, 0, sizeof(conf));
        conf.CryptoSuite = Suite;
        conf.CipherKeyLen = Suite == 3 ? 32 : 16;
        conf.HmacKeyLen = Suite == 2 ? 20 : Suite == 3 ? 32 : 64;
        for (int i = 0; i < conf.CipherKeyLen; i++)
            conf.CipherKey[i] = static_cast<uint8_t>(0x11 * (i + 1) + Suite);
        for (int i = 0; i < conf.HmacKeyLen; i++)
            conf.HmacKey[i] = static_cast<uint8_t>(0x5A ^ (i * 3 + Suite));
        conf.KeyTimestamp = Stamp;
        suite_ = Suite;
        ckey_.assign(conf.CipherKey, conf.CipherKey + conf.CipherKeyLen);
        hkey_.assign(conf.HmacKey, conf.HmacKey + conf.HmacKeyLen);
        conf_ = conf;
        conn_.reset(new QN_CONN());
        crypto_.reset(new QN_CONN_CRYPTO());
        ASSERT_EQ(QN_ConnCryptoCreate(0, crypto_.get(), &conf, 0, 0), 0);
        conn_->Id = kConnId;
        conn_->Crypto = crypto_.get();
        QN_ConnAddToIdHtbl_RCU(conn_.get());
    }

    Result Encap(const Bytes &Ip)
    {
        ORV_BaseAsyncCryptEncap(nullptr, Wrap(Ip, kTid), reinterpret_cast<void *>(0x51));
        QN_CryptoPktListProcess();
        EXPECT_EQ(s_Results.size(), 1u);
        Result r = s_Results.empty() ? Result{true, {}, 0} : s_Results.back();
        s_Results.clear();
        return r;
    }
    Result Decap(const Bytes &Ip)
    {
        ORV_BaseAsyncCryptDecap(nullptr, Wrap(Ip, kTid), reinterpret_cast<void *>(0x52));
        QN_CryptoPktListProcess();
        EXPECT_EQ(s_Results.size(), 1u);
        Result r = s_Results.empty() ? Result{false, {}, 0} : s_Results.back();
        s_Results.clear();
        return r;
    }
    Bytes Forged(const Bytes &Ip, const Forge &F) { return EspOf(suite_, ckey_, hkey_, Ip, F); }

    uint32_t suite_ = 0;
    Bytes ckey_, hkey_;
    QN_CONF_CRYPTO conf_;
    std::unique_ptr<QN_CONN> conn_;
    std::unique_ptr<QN_CONN_CRYPTO> crypto_;
};

uint32_t Be32(const uint8_t *P)
{
    return static_cast<uint32_t>(P[0]) << 24 | P[1] << 16 | P[2] << 8 | P[3];
}

TEST_F(EspTest, LayoutPaddingAndIcvMatchAnIndependentImplementation)
{
    const struct {
        uint32_t Suite, Payload, Pad;
    } rows[] = {
        {2, 64, 14}, {2, 63, 15}, {2, 62, 0}, {3, 64, 30}, {3, 50, 12}, {4, 64, 14}, {4, 1400, 6},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE("suite " + std::to_string(row.Suite) + " payload " + std::to_string(row.Payload));
        Make(row.Suite, 0x01020304);
        const Bytes ip = LttPacket(row.Payload);
        for (uint32_t seq = 1; seq <= 2; seq++) {
            Result r = Encap(ip);
            ASSERT_FALSE(r.Data.empty());
            EXPECT_EQ(r.Ctx, 0x51u);
            const uint32_t icv = IcvOf(row.Suite);
            ASSERT_EQ(r.Data.size(), ip.size() + 24 + row.Pad + 2 + icv);
            EXPECT_EQ(r.Data[9], 50);
            EXPECT_EQ(static_cast<size_t>(r.Data[2] << 8 | r.Data[3]), r.Data.size());
            EXPECT_EQ(memcmp(r.Data.data() + 12, ip.data() + 12, 8), 0); // addresses kept
            EXPECT_EQ(Be32(&r.Data[20]), 0x01020304u);                   // SPI: the key stamp
            EXPECT_EQ(Be32(&r.Data[24]), seq);
            // ICV: HMAC over SPI through next header, cut to its length.
            const size_t authLen = r.Data.size() - 20 - icv;
            Bytes mac = Hmac(row.Suite, hkey_, &r.Data[20], authLen);
            EXPECT_EQ(Bytes(r.Data.end() - icv, r.Data.end()), Bytes(mac.begin(), mac.begin() + icv));
            // The cipher text opens to the segment, 1..p, p and the former protocol.
            Bytes ct(r.Data.begin() + 44, r.Data.end() - icv);
            Bytes plain = Cbc(row.Suite, false, ckey_, &r.Data[28], ct);
            ASSERT_EQ(plain.size(), row.Payload + row.Pad + 2);
            EXPECT_EQ(Bytes(plain.begin(), plain.begin() + row.Payload), Bytes(ip.begin() + 20, ip.end()));
            for (uint32_t i = 0; i < row.Pad; i++)
                EXPECT_EQ(plain[row.Payload + i], i + 1);
            EXPECT_EQ(plain[plain.size() - 2], row.Pad);
            EXPECT_EQ(plain.back(), 6);
            // And the decap hook gives the packet back as it was.
            Result d = Decap(r.Data);
            EXPECT_EQ(d.Data, ip);
            EXPECT_EQ(d.Ctx, 0x52u);
        }
        EXPECT_EQ(QN_IPSecAsynInFlight(), 0u);
        TearDown();
        conn_.reset();
        SetUp();
    }
}

// HMAC keys longer than the hash block are hashed first (RFC 2104), never cut: the ICV matches an
// HMAC with the whole key, and not one with the key cut to the block.
TEST_F(EspTest, LongHmacKeysAreReducedNotCut)
{
    for (uint32_t suite : {2U, 3U}) {
        SCOPED_TRACE(suite);
        Make(suite);
        QN_CONF_CRYPTO conf = conf_;
        conf.HmacKeyLen = 100;
        for (int i = 0; i < 100; i++)
            conf.HmacKey[i] = static_cast<uint8_t>(i * 11 + 3);
        QN_ConnUnhashFromIdHtbl_RCU(conn_.get());
        QN_SynchronizeRcu();
        QN_ConnCryptoRelease(crypto_.get());
        crypto_.reset(new QN_CONN_CRYPTO());
        ASSERT_EQ(QN_ConnCryptoCreate(0, crypto_.get(), &conf, 0, 0), 0);
        conn_->Crypto = crypto_.get();
        QN_ConnAddToIdHtbl_RCU(conn_.get());
        hkey_.assign(conf.HmacKey, conf.HmacKey + 100);
        const Bytes ip = LttPacket(90);
        Result r = Encap(ip);
        ASSERT_FALSE(r.Data.empty());
        const uint32_t icv = IcvOf(suite);
        const Bytes got(r.Data.end() - icv, r.Data.end());
        Bytes whole = Hmac(suite, hkey_, &r.Data[20], r.Data.size() - 20 - icv);
        whole.resize(icv);
        Bytes cut = Hmac(suite, Bytes(hkey_.begin(), hkey_.begin() + 64), &r.Data[20], r.Data.size() - 20 - icv);
        cut.resize(icv);
        EXPECT_EQ(got, whole);
        EXPECT_NE(got, cut);
        EXPECT_EQ(Decap(r.Data).Data, ip);
        TearDown();
        conn_.reset();
        SetUp();
    }
}

TEST_F(EspTest, ForgedDamagedReplayedAndOldPacketsAreDroppedAndCounted)
{
    struct Row {
        const char *Name;
        uint32_t Suite;
        Forge F;
        int Payload;
        bool Delivered;
        std::atomic<uint64_t> QN_IPSEC_STATS::*Counter;
    };
    auto forge = [](uint32_t Seq, int BadPad, bool BadIcv, uint8_t Proto) {
        Forge f;
        f.Spi = 7;
        f.Seq = Seq;
        f.BadPadAt = BadPad;
        f.BadIcv = BadIcv;
        f.Proto = Proto;
        return f;
    };
    const Row rows[] = {
        {"good", 2, forge(1, -1, false, 50), 64, true, &QN_IPSEC_STATS::decrypt_out_count},
        {"bad pad byte", 2, forge(2, 3, false, 50), 64, false, &QN_IPSEC_STATS::decrypt_out_err_drop},
        {"corrupted ICV", 2, forge(3, -1, true, 50), 64, false, &QN_IPSEC_STATS::digest_verify_error_drop},
        {"protocol not 50", 2, forge(4, -1, false, 17), 64, false, &QN_IPSEC_STATS::ipsec_decap_notesp_drop},
        {"suite 3 good", 3, forge(1, -1, false, 50), 200, true, &QN_IPSEC_STATS::decrypt_out_count},
        {"suite 3 bad pad", 3, forge(2, 0, false, 50), 200, false, &QN_IPSEC_STATS::decrypt_out_err_drop},
        {"suite 4 good", 4, forge(1, -1, false, 50), 100, true, &QN_IPSEC_STATS::decrypt_out_count},
        {"suite 4 corrupted ICV", 4, forge(2, -1, true, 50), 100, false, &QN_IPSEC_STATS::digest_verify_error_drop},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        Make(row.Suite);
        const Bytes ip = LttPacket(static_cast<uint32_t>(row.Payload));
        Result d = Decap(Forged(ip, row.F));
        EXPECT_EQ(d.Data.empty(), !row.Delivered);
        if (row.Delivered) {
            EXPECT_EQ(d.Data, ip);
        }
        EXPECT_EQ((g_IpsecStats.*row.Counter).load(), 1u);
        TearDown();
        conn_.reset();
        SetUp();
    }
}

TEST_F(EspTest, LengthsOutsideTheDataAndLongHeaderBlocksAreRefused)
{
    Make(2);
    const Bytes ip = LttPacket(64);
    const Bytes good = Forged(ip, Forge{7, 1, -1, false, 50});
    struct Row {
        const char *Name;
        Bytes Pkt;
    };
    Bytes longer = good;
    longer[2] = static_cast<uint8_t>((good.size() + 16) >> 8);
    longer[3] = static_cast<uint8_t>(good.size() + 16);
    Bytes tooShort = good;
    tooShort[2] = 0;
    tooShort[3] = 40;
    Bytes notBlock = good;
    notBlock[3] = static_cast<uint8_t>(notBlock[3] - 3);
    notBlock.resize(notBlock.size() - 3);
    // 15 words of IP options move fine, but a v6 chain of 200 bytes would not: the IPv4 header
    // bound (60) keeps v4 inside the block, so the long block is an IPv6 one.
    Bytes v6(40 + 200, 0);
    v6[0] = 0x60;
    v6[4] = 0;
    v6[5] = static_cast<uint8_t>(200 + 0);
    v6[6] = 60; // destination options: 200 bytes, then ESP
    v6[40] = 50;
    v6[41] = 200 / 8 - 1;
    v6.insert(v6.end(), good.begin() + 20, good.end());
    const uint32_t plen = static_cast<uint32_t>(v6.size() - 40);
    v6[4] = static_cast<uint8_t>(plen >> 8);
    v6[5] = static_cast<uint8_t>(plen);
    const Row rows[] = {{"IP length past the data", longer},
                        {"IP length shorter than the ESP overhead", tooShort},
                        {"cipher text not whole blocks", notBlock},
                        {"headers beyond the 128-byte block", v6}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        QN_IPSecStatsClear();
        Result d = Decap(row.Pkt);
        EXPECT_TRUE(d.Data.empty());
        EXPECT_EQ(g_IpsecStats.ipsec_decap_bad_len_drop.load(), 1u);
        EXPECT_EQ(g_IpsecStats.ipsec_decap_error_drop.load(), 1u);
    }
    // Link padding behind the IP packet is not part of it.
    Bytes padded = good;
    padded.insert(padded.end(), 6, 0);
    EXPECT_EQ(Decap(padded).Data, ip);
}

TEST_F(EspTest, ReceiveWindowRefusesRepeatsAndOldNumbersAndStartsOverWithANewKeyOrConnection)
{
    Make(2);
    const Bytes ip = LttPacket(80);
    auto send = [&](uint32_t Seq) { return !Decap(Forged(ip, Forge{7, Seq, -1, false, 50})).Data.empty(); };
    // Numbers counted from the window's edge: top - (W - 1) is the oldest it still takes.
    constexpr uint32_t W = QN_ESP_REPLAY_WIN_SIZE;
    const struct {
        uint32_t Seq;
        bool Ok;
        uint64_t Replays, Olds;
    } steps[] = {
        {1, true, 0, 0},    {1, false, 1, 0},      {3, true, 1, 0},           {2, true, 1, 0},
        {2, false, 2, 0},   {W + 976, true, 2, 0}, {977, true, 2, 0},         {976, false, 2, 1},
        {977, false, 3, 1}, {1, false, 3, 2},      {3 * W + 904, true, 3, 2}, {2 * W + 905, true, 3, 2},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.Seq);
        EXPECT_EQ(send(s.Seq), s.Ok);
        EXPECT_EQ(g_IpsecStats.decrypt_replay_drop.load(), s.Replays);
        EXPECT_EQ(g_IpsecStats.decrypt_seq_old_drop.load(), s.Olds);
    }
    // A restarted peer counts from 1 again: the connection coming up afresh clears the window.
    EXPECT_FALSE(send(1));
    QN_ConnCryptoReplayReset(conn_->Crypto);
    EXPECT_TRUE(send(1));
    // A copy of a number taken already, its ICV broken (a flood of captured frames), is refused
    // by the window before any ICV is computed.
    const uint64_t icvFails = g_IpsecStats.digest_verify_error_drop.load();
    const uint64_t replays = g_IpsecStats.decrypt_replay_drop.load();
    EXPECT_TRUE(Decap(Forged(ip, Forge{7, 1, -1, true, 50})).Data.empty());
    EXPECT_EQ(g_IpsecStats.digest_verify_error_drop.load(), icvFails);
    EXPECT_EQ(g_IpsecStats.decrypt_replay_drop.load(), replays + 1);
    // A forged packet never moves the window: W + 6000 with a bad ICV leaves 2 acceptable.
    EXPECT_FALSE(!Decap(Forged(ip, Forge{7, W + 6000, -1, true, 50})).Data.empty());
    EXPECT_TRUE(send(2));
}

TEST_F(EspTest, KeyUpdateSwitchesSpiAndTheNewSlotHasItsOwnWindow)
{
    Make(3, 10);
    const Bytes ip = LttPacket(120);
    QN_ConnCryptoSetKeyUpdate(conn_->Crypto, true);
    QN_CONF_CRYPTO next = conf_;
    next.KeyTimestamp = 11;
    for (int i = 0; i < next.CipherKeyLen; i++)
        next.CipherKey[i] = static_cast<uint8_t>(next.CipherKey[i] ^ 0xFF);
    for (int i = 0; i < next.HmacKeyLen; i++)
        next.HmacKey[i] = static_cast<uint8_t>(next.HmacKey[i] ^ 0x0F);
    ASSERT_EQ(QN_ConnCryptoKeyInstall(conn_->Crypto, &next), 0);
    const Bytes oldC = ckey_, oldH = hkey_;
    // Before the switch the old key sends, and a packet under the new SPI is refused.
    Result r = Encap(ip);
    EXPECT_EQ(Be32(&r.Data[20]), 10u);
    EXPECT_TRUE(Decap(Forged(ip, Forge{10, 1, -1, false, 50})).Data == ip);
    const Bytes newC(next.CipherKey, next.CipherKey + next.CipherKeyLen),
        newH(next.HmacKey, next.HmacKey + next.HmacKeyLen);
    EXPECT_TRUE(Decap(EspOf(3, newC, newH, ip, Forge{11, 1, -1, false, 50})).Data.empty());
    EXPECT_EQ(g_IpsecStats.decrypt_psk_spi_invalid_drop.load(), 1u);
    // The peer shows the new key: both ends switch at once.
    QN_ConnCryptoSaSync(conn_.get(), htonl(11), 0);
    r = Encap(ip);
    EXPECT_EQ(Be32(&r.Data[20]), 11u);
    ckey_ = newC;
    hkey_ = newH;
    EXPECT_EQ(Decap(r.Data).Data, ip);
    // The new key has its own window; the old key is still accepted, with its own.
    EXPECT_EQ(Decap(EspOf(3, newC, newH, ip, Forge{11, 2, -1, false, 50})).Data, ip);
    EXPECT_TRUE(Decap(EspOf(3, oldC, oldH, ip, Forge{10, 1, -1, false, 50})).Data.empty());
    EXPECT_EQ(Decap(EspOf(3, oldC, oldH, ip, Forge{10, 2, -1, false, 50})).Data, ip);
    EXPECT_EQ(g_IpsecStats.decrypt_replay_drop.load(), 1u);
}

// SM4 packets of one engine run are enciphered together when the list is processed: a run of
// many sizes, with a key switch in its middle, comes out packet by packet as the independent
// encoder makes it, each under the key its SPI names, in the order submitted.
TEST_F(EspTest, Sm4RunEncipheredTogetherKeepsEachPacketsKeyAndOrder)
{
    Make(4, 20);
    QN_ConnCryptoSetKeyUpdate(conn_->Crypto, true);
    QN_CONF_CRYPTO next = conf_;
    next.KeyTimestamp = 21;
    for (int i = 0; i < next.CipherKeyLen; i++)
        next.CipherKey[i] = static_cast<uint8_t>(next.CipherKey[i] ^ 0x3C);
    for (int i = 0; i < next.HmacKeyLen; i++)
        next.HmacKey[i] = static_cast<uint8_t>(next.HmacKey[i] ^ 0xC3);
    ASSERT_EQ(QN_ConnCryptoKeyInstall(conn_->Crypto, &next), 0);
    const Bytes keys[2][2] = {{ckey_, hkey_},
                              {Bytes(next.CipherKey, next.CipherKey + next.CipherKeyLen),
                               Bytes(next.HmacKey, next.HmacKey + next.HmacKeyLen)}};
    const uint32_t sizes[] = {1400, 40, 1400, 1400, 97, 1400, 600, 1400, 1400, 1400, 41, 1400, 1380, 1400, 64, 1400};
    const uint32_t n = sizeof(sizes) / sizeof(sizes[0]);
    std::vector<Bytes> ips;
    for (uint32_t i = 0; i < 2 * n; i++) {
        if (i == n)
            QN_ConnCryptoSaSync(conn_.get(), htonl(21), 0); // the second half goes under the new key
        ips.push_back(LttPacket(sizes[i % n], static_cast<uint8_t>(i + 1)));
        ORV_BaseAsyncCryptEncap(nullptr, Wrap(ips.back(), kTid), reinterpret_cast<void *>(uintptr_t{0x100} + i));
    }
    EXPECT_TRUE(s_Results.empty());
    QN_CryptoPktListProcess();
    ASSERT_EQ(s_Results.size(), 2u * n);
    for (uint32_t i = 0; i < 2 * n; i++) {
        SCOPED_TRACE("packet " + std::to_string(i));
        const Result &r = s_Results[i];
        const int k = i < n ? 0 : 1;
        ASSERT_FALSE(r.Data.empty());
        EXPECT_EQ(r.Ctx, 0x100u + i);
        EXPECT_EQ(Be32(&r.Data[20]), k == 0 ? 20u : 21u);
        EXPECT_EQ(Be32(&r.Data[24]), k == 0 ? i + 1 : i - n + 1);
        const size_t authLen = r.Data.size() - 20 - 32;
        EXPECT_EQ(Bytes(r.Data.end() - 32, r.Data.end()), Hmac(4, keys[k][1], &r.Data[20], authLen));
        Bytes ct(r.Data.begin() + 44, r.Data.end() - 32);
        Bytes plain = Cbc(4, false, keys[k][0], &r.Data[28], ct);
        ASSERT_GE(plain.size(), ips[i].size() - 20);
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + static_cast<long>(ips[i].size() - 20)),
                  Bytes(ips[i].begin() + 20, ips[i].end()));
    }
    EXPECT_EQ(g_IpsecStats.syn_encrypt_card_out_count.load(), 2u * n);
    EXPECT_EQ(QN_IPSecAsynInFlight(), 0u);
}

TEST_F(EspTest, SubmissionsBeyondThePoolWaitForRecordsAndAreNeverDropped)
{
    // A burst larger than the pool (an accelerated connection's window handed over in one run):
    // what finds no record waits, in order, and is protected once completions free records.
    Make(2);
    const Bytes ip = LttPacket(40);
    const uint32_t n = QN_CRYPTO_PKT_POOL_SIZE + 2;
    for (uint32_t i = 0; i < n; i++)
        ORV_BaseAsyncCryptEncap(nullptr, Wrap(ip, kTid), reinterpret_cast<void *>(static_cast<uintptr_t>(i + 1)));
    EXPECT_EQ(QN_IPSecAsynInFlight(), QN_CRYPTO_PKT_POOL_SIZE);
    EXPECT_EQ(g_IpsecStats.crypto_alloc_pkt_no_mem.load(), 2u);
    EXPECT_TRUE(s_Results.empty()); // never from inside the submission
    // Stopped: nothing is drained.
    QN_IPSecAsynEnable(false);
    QN_CryptoPktListProcess();
    EXPECT_TRUE(s_Results.empty());
    QN_IPSecAsynEnable(true);
    // The pool's worth comes back; the waiting two take the freed records.
    QN_CryptoPktListProcess();
    EXPECT_EQ(s_Results.size(), QN_CRYPTO_PKT_POOL_SIZE);
    EXPECT_EQ(QN_IPSecAsynInFlight(), 2u);
    QN_CryptoPktListProcess();
    ASSERT_EQ(s_Results.size(), n);
    for (uint32_t i = 0; i < n; i++) {
        ASSERT_FALSE(s_Results[i].Data.empty()) << i;
        EXPECT_EQ(s_Results[i].Ctx, i + 1u);
        // Sequence numbers are unique and in order of submission.
        EXPECT_EQ(Be32(&s_Results[i].Data[24]), i + 1u);
    }
    EXPECT_EQ(g_IpsecStats.ipsec_encap_error_drop.load(), 0u);
    EXPECT_EQ(QN_IPSecAsynInFlight(), 0u);
    s_Results.clear();
    // With no engine registered the result has nowhere to go: counted and freed.
    ORV_BaseAsyncCryptUninit(nullptr);
    ORV_BaseAsyncCryptEncap(nullptr, Wrap(ip, kTid), nullptr);
    QN_CryptoPktListProcess();
    EXPECT_TRUE(s_Results.empty());
    EXPECT_EQ(g_IpsecStats.ipsec_encap_cb_invalid_drop.load(), 1u);
    ORV_BaseAsyncCryptInit(nullptr, EncapCb, DecapCb);
}

std::string HexOf(const Bytes &B)
{
    std::string s = "0x";
    char h[3];
    for (uint8_t b : B) {
        snprintf(h, sizeof(h), "%02x", b);
        s += h;
    }
    return s;
}

// A capture file of raw IPv4 packets.
void WritePcap(const std::string &Path, const std::vector<Bytes> &Pkts)
{
    FILE *f = fopen(Path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const uint32_t g[6] = {0xa1b2c3d4U, 0x00040002U, 0, 0, 65535, 101};
    fwrite(g, sizeof(g), 1, f);
    uint32_t t = 1;
    for (const Bytes &p : Pkts) {
        const uint32_t h[4] = {t++, 0, static_cast<uint32_t>(p.size()), static_cast<uint32_t>(p.size())};
        fwrite(h, sizeof(h), 1, f);
        fwrite(p.data(), p.size(), 1, f);
    }
    fclose(f);
}

// Wireshark's ESP dissector, given the SA, checks every ICV and opens the segment inside.
TEST_F(EspTest, WiresharkChecksEveryIcvAndOpensTheSegment)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed";
    const struct {
        uint32_t Suite;
        const char *Cipher, *Auth;
    } rows[] = {{2, "AES-CBC [RFC3602]", "HMAC-SHA-1-96 [RFC2404]"},
                {3, "AES-CBC [RFC3602]", "HMAC-SHA-256-128 [RFC4868]"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.Suite);
        Make(row.Suite, 0x1111);
        std::vector<Bytes> pkts;
        for (uint32_t n : {40U, 63U, 300U, 1408U}) {
            Bytes ip = LttPacket(n);
            ip[20] = 0x9C; // source port 40000
            ip[21] = 0x40;
            ip[22] = 0x1F; // destination port 8080
            ip[23] = 0x90;
            Result r = Encap(ip);
            ASSERT_FALSE(r.Data.empty());
            // The engine finishes the header checksum before the packet leaves.
            r.Data[10] = r.Data[11] = 0;
            uint32_t sum = 0;
            for (int i = 0; i < 20; i += 2)
                sum += static_cast<uint32_t>(r.Data[i] << 8 | r.Data[i + 1]);
            while (sum >> 16)
                sum = (sum & 0xFFFF) + (sum >> 16);
            r.Data[10] = static_cast<uint8_t>(~sum >> 8);
            r.Data[11] = static_cast<uint8_t>(~sum);
            pkts.push_back(r.Data);
        }
        char tmpl[] = "/tmp/esp_capXXXXXX";
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        WritePcap(tmpl, pkts);
        auto dissect = [&](const Bytes &AuthKey) {
            const std::string sa = std::string("uat:esp_sa:\"IPv4\",\"172.16.0.1\",\"172.16.0.2\",\"0x00001111\",\"") +
                                   row.Cipher + "\",\"" + HexOf(ckey_) + "\",\"" + row.Auth + "\",\"" + HexOf(AuthKey) +
                                   "\"";
            const std::string cmd =
                std::string("tshark -n -r ") + tmpl +
                " -o esp.enable_encryption_decode:TRUE -o esp.enable_authentication_check:TRUE -o '" + sa +
                "' -T fields -e esp.sequence -e esp.icv_good -e tcp.srcport -e tcp.dstport " + "2>/dev/null";
            FILE *p = popen(cmd.c_str(), "r");
            std::string out;
            char line[512];
            while (p != nullptr && fgets(line, sizeof(line), p) != nullptr)
                out += line;
            if (p != nullptr)
                pclose(p);
            return out;
        };
        EXPECT_EQ(dissect(hkey_), "1\t1\t40000\t8080\n2\t1\t40000\t8080\n3\t1\t40000\t8080\n4\t1\t40000\t8080\n");
        // With another authentication key the same capture fails every check.
        Bytes wrong = hkey_;
        wrong[0] ^= 1;
        EXPECT_EQ(dissect(wrong), "1\t0\t40000\t8080\n2\t0\t40000\t8080\n3\t0\t40000\t8080\n4\t0\t40000\t8080\n");
        unlink(tmpl);
        TearDown();
        conn_.reset();
        SetUp();
    }
}

TEST(EspReplayWindow, RingOfTheWindowSize)
{
    constexpr uint32_t W = QN_ESP_REPLAY_WIN_SIZE;
    QN_ESP_REPLAY_WIN w;
    const struct {
        uint32_t Seq;
        QN_ESP_REPLAY_RESULT Want;
    } steps[] = {
        {0, QN_ESP_REPLAY_TOO_OLD},
        {1, QN_ESP_REPLAY_OK},
        {W, QN_ESP_REPLAY_OK},
        {1, QN_ESP_REPLAY_SEEN},
        {W + 1, QN_ESP_REPLAY_OK},
        {1, QN_ESP_REPLAY_TOO_OLD},
        {2, QN_ESP_REPLAY_OK},
        {2 * W + 1, QN_ESP_REPLAY_OK},
        {W + 1, QN_ESP_REPLAY_TOO_OLD},
        {W + 2, QN_ESP_REPLAY_OK},
        {W + 2, QN_ESP_REPLAY_SEEN},
        {0xFFFFFFFFU, QN_ESP_REPLAY_OK},
        {0xFFFFFFFFU - W + 1, QN_ESP_REPLAY_OK},
        {0xFFFFFFFFU - W, QN_ESP_REPLAY_TOO_OLD},
    };
    for (const auto &s : steps) {
        // Peeking gives the same verdict and marks nothing.
        EXPECT_EQ(QN_EspReplayPeek(&w, s.Seq), s.Want) << s.Seq;
        EXPECT_EQ(QN_EspReplayPeek(&w, s.Seq), s.Want) << s.Seq;
        EXPECT_EQ(QN_EspReplayCheckAndUpdate(&w, s.Seq), s.Want) << s.Seq;
    }
    QN_EspReplayReset(&w);
    EXPECT_EQ(QN_EspReplayCheckAndUpdate(&w, 1), QN_ESP_REPLAY_OK);
}

// A packet an engine tunnel lost is sent again by the tunnel while the packets behind it arrive
// and are opened; it comes after everything the connection's two tunnels may hold queued (8,192
// packets each) and the records waiting for encryption, and is still new then.
TEST(EspReplayWindow, APacketSentAgainBehindFullTunnelQueuesIsStillNew)
{
    QN_ESP_REPLAY_WIN w;
    const uint32_t lost = 100, behind = 2 * 8192 + 1024;
    for (uint32_t s = 1; s <= lost + behind; s++)
        if (s != lost) {
            ASSERT_EQ(QN_EspReplayCheckAndUpdate(&w, s), QN_ESP_REPLAY_OK) << s;
        }
    EXPECT_EQ(QN_EspReplayPeek(&w, lost), QN_ESP_REPLAY_OK);
    EXPECT_EQ(QN_EspReplayCheckAndUpdate(&w, lost), QN_ESP_REPLAY_OK);
    EXPECT_EQ(QN_EspReplayCheckAndUpdate(&w, lost), QN_ESP_REPLAY_SEEN) << "and once only";
}

} // namespace
