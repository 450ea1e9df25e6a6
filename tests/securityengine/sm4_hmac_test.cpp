/*
 * Checks the calls that encipher part of a packet with SM4-CBC and tag the whole with HMAC-SM3, in
 * their synchronous, batch and asynchronous forms, then the padding helpers and the memory module.
 * The cipher calls expect data already brought to whole 64-byte blocks, so MakePacket adds the
 * hash padding before a packet is handed over. OpenSSL is the reference for the synchronous call,
 * which in turn is the reference for the batch. Lengths passed by pointer go in as capacities or
 * byte counts and come back as results, so a test sets them again wherever the old value would
 * mislead the next call.
 */
#include <string.h>

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "securityengine/CryptoAlgo/qn_crypto_mem.h"
#include "securityengine/CryptoAlgo/qn_crypto_sm4_hmac.h"
#include "securityengine/CryptoAlgo/qn_sm3.h"
#include "securityengine/CryptoCard/qn_crypto_device.h"
#include "tests/securityengine/se_test_util.h"
#include "tests/tessel/log_capture.h"

namespace {

// Arguments of one synchronous call, valid unless a case changes them.
struct SyncCall {
    // The first 16 bytes are the SM4 key and the other 64 the HMAC key.
    Bytes Key = SeRandom(80, 1);
    uint16_t KeyLen = 80;
    Bytes In = SeRandom(128, 2);
    uint32_t DataInLen = 128;
    // Offset and Len mark the part to encipher: bytes 16 to 79 of the 128. A case that changes one
    // of them has to keep the sum within DataInLen unless the range check is its subject.
    uint32_t Offset = 16;
    uint32_t Len = 64;
    Bytes Iv = SeRandom(16, 3);
    bool NullIv = false;
    uint16_t IvLen = 16;
    // Larger than the default capacity, so that a case may raise OutCap to 200 and still describe
    // memory that exists. Hmac has 64 bytes for the same reason.
    Bytes Out = Bytes(256);
    uint32_t OutCap = 128;
    uint32_t HmacCap = 32;
    uint8_t Hmac[64] = {};

    // Makes the call in the chosen direction. OutCap and HmacCap are passed by address and
    // overwritten with the lengths produced, so an object should serve for one run only.
    QN_ERR_T Run(bool Encrypt)
    {
        const uint8_t *iv = NullIv ? nullptr : Iv.data();
        auto fn = Encrypt ? QN_CryptoEncryptSm4CbcHmacSync : QN_CryptoDecryptSm4CbcHmacSync;
        return fn(0, Key.data(), KeyLen, In.data(), DataInLen, Offset, Len, iv, IvLen, Out.data(), &OutCap, Hmac,
                  &HmacCap);
    }
};

// Runs each row in both directions with one argument changed from the valid set, so a refusal can
// be traced to that argument. The two directions share most answers but differ in the wording of
// the log line and in the IV lengths they take.
TEST(Sm4CbcHmacSync, ArgumentChecksOfBothDirections)
{
    struct Case {
        const char *Name;
        void (*Change)(SyncCall &);
        QN_ERR_T Enc, Dec;
        // Text expected within the log line. It may be null only where the expected result is 0,
        // because a refused case hands it to find().
        const char *EncLine, *DecLine;
    };
    // The range rows sit on both sides of the limit: 64 + 64 = 128 is accepted and 65 + 64 = 129
    // is not. In the wrapping row 0xFFFFFFF0 + 64 comes to 48 in 32 bits, which a plain sum would
    // accept as lying within 128.
    const Case cases[] = {
        {"valid", [](SyncCall &) {}, 0, 0, nullptr, nullptr},
        {"key 79", [](SyncCall &c) { c.KeyLen = 79; }, -22, -22, "Invalid para, KeyLen 79", "Invalid para, KeyLen 79"},
        {"length 0", [](SyncCall &c) { c.Len = 0; }, -22, -22, "PlainLen 0 ", "CipherLen 0 "},
        {"tag room 31", [](SyncCall &c) { c.HmacCap = 31; }, -22, -22, "HmacOutLen 31", "HmacOutLen 31"},
        {"out room short", [](SyncCall &c) { c.OutCap = 127; }, -22, -22, "DataOutLen 127", "DataOutLen 127"},
        {"range one past", [](SyncCall &c) { c.Offset = 65; }, -22, -22, "DataOffset 65", "DataOffset 65"},
        {"range to the end", [](SyncCall &c) { c.Offset = 64; }, 0, 0, nullptr, nullptr},
        {"offset wraps", [](SyncCall &c) { c.Offset = 0xFFFFFFF0u; }, -22, -22, "Invalid para", "Invalid para"},
        {"iv 32",
         [](SyncCall &c) {
             // The array grows along with the stated length, because decryption accepts 32 and may
             // then read that far.
             c.Iv.resize(32);
             c.IvLen = 32;
         },
         -22, 0, "Invalid Iv and IvLen", nullptr},
        {"iv 0", [](SyncCall &c) { c.IvLen = 0; }, -22, -22, "Invalid Iv and IvLen", "Invalid Iv and IvLen"},
        {"iv 8", [](SyncCall &c) { c.IvLen = 8; }, -22, -22, "Invalid Iv and IvLen", "Invalid Iv and IvLen"},
        {"null iv, any length",
         [](SyncCall &c) {
             c.NullIv = true;
             c.IvLen = 0;
         },
         0, 0, nullptr, nullptr},
        {"length 24", [](SyncCall &c) { c.Len = 24; }, -22, -22, "Invalid PlainLen 24", "Invalid CipherLen 24"},
        {"whole length 100",
         [](SyncCall &c) {
             // With offset 0 the 64 bytes to encipher still fit into 100, so the refusal comes
             // from 100 not being a multiple of 64.
             c.DataInLen = 100;
             c.Offset = 0;
         },
         -22, -22, "Invalid DataInLen 100", "Invalid DataInLen 100"},
        {"larger capacities",
         [](SyncCall &c) {
             c.OutCap = 200;
             c.HmacCap = 64;
         },
         0, 0, nullptr, nullptr},
    };
    for (const Case &tc : cases) {
        for (bool encrypt : {true, false}) {
            // A new capture for each call keeps the line count below to that call alone.
            qntest::LogCapture log({QN_LOG_MOD_SECURITY_ENGINE});
            SyncCall call;
            tc.Change(call);
            Bytes outBefore = call.Out;
            QN_ERR_T want = encrypt ? tc.Enc : tc.Dec;
            const char *line = encrypt ? tc.EncLine : tc.DecLine;
            // Decryption of random bytes also answers 0: the call puts out the tag it computed and
            // leaves the comparison with a received tag to its caller.
            EXPECT_EQ(call.Run(encrypt), want) << tc.Name << (encrypt ? " enc" : " dec");
            if (want == 0) {
                // The capacity has become the length written, which is the whole buffer and not
                // just the enciphered part: 200 goes in and 128 comes back.
                EXPECT_EQ(call.OutCap, call.DataInLen) << tc.Name;
                EXPECT_EQ(call.HmacCap, 32u) << tc.Name;
                EXPECT_TRUE(log.Lines().empty()) << tc.Name;
            } else {
                EXPECT_EQ(call.Out, outBefore) << tc.Name; // nothing written on a refusal
                // Fatal on a mismatch, because the next lines index the first entry.
                ASSERT_EQ(log.Lines().size(), 1u) << tc.Name;
                EXPECT_NE(log.Lines()[0].find(line), std::string::npos) << tc.Name << ": " << log.Lines()[0];
                // A search backwards from position 0 can match only at the start, so this asks
                // whether the line begins with "<".
                EXPECT_EQ(log.Lines()[0].rfind("<", 0), 0u) << log.Lines()[0];
            }
        }
    }
}

// A packet of Len bytes: clear head, enciphered part and clear tail, followed by the HMAC padding.
struct Packet {
    Bytes Buf;
    // MsgLen is the sum of head, part and tail; PaddedLen is the next length that also holds the
    // padding, a multiple of 64. Buf may be longer than PaddedLen, so its size must not be used as
    // the data length.
    uint32_t HeadLen, PartLen, MsgLen, PaddedLen;
};

// Fills a packet with random bytes reproducible from Seed and pads it for the HMAC. PartLen is not
// checked here, which lets the batch test build a packet with a part that the cipher refuses.
Packet MakePacket(uint32_t HeadLen, uint32_t PartLen, uint32_t TailLen, unsigned Seed)
{
    Packet p;
    p.HeadLen = HeadLen;
    p.PartLen = PartLen;
    p.MsgLen = HeadLen + PartLen + TailLen;
    // Padding takes at least 9 bytes, the 0x80 mark and an 8-byte bit count, and at most 72: a
    // message of 56 bytes grows to 128.
    p.Buf = SeRandom(p.MsgLen + 72, Seed);
    // total is the length of the whole message and goes into the bit count, while held is how much
    // of it lies in the buffer. Here they are equal; only held is replaced by the padded length.
    uint32_t total = p.MsgLen;
    uint32_t held = p.MsgLen;
    // A non-fatal check, since the fatal kind returns without a value and cannot be used in a
    // function that returns a Packet.
    EXPECT_EQ(QN_CryptoDataPadding(CRYPTO_PADDING_MECH_MACH, &total, p.Buf.data(), &held, (uint32_t)p.Buf.size()), 0);
    p.PaddedLen = held;
    return p;
}

// Sends each packet through three calls: encryption into a second buffer, encryption in place, and
// decryption in place of that result. The first is held against OpenSSL, the others against the
// first.
TEST(Sm4CbcHmacSync, MatchesOpensslAndRoundTrips)
{
    // Each part is a multiple of 16, while the heads, tails and totals vary. For example 0 + 16 +
    // 30 = 46 bytes pad to 64, and 8 + 496 + 8 = 512 bytes need a further block and pad to 576.
    const struct {
        uint32_t Head, Part, Tail;
    } cases[] = {{0, 64, 0}, {8, 496, 8}, {24, 1376, 8}, {0, 16, 30}, {40, 1408, 0}};
    Bytes key = SeRandom(80, 40);
    Bytes iv = SeRandom(16, 41);
    Bytes sm4Key(key.begin(), key.begin() + 16);
    Bytes macKey(key.begin() + 16, key.end());
    for (const auto &c : cases) {
        Packet p = MakePacket(c.Head, c.Part, c.Tail, c.Head + c.Part);
        Bytes orig = p.Buf;
        Bytes out(p.PaddedLen);
        uint32_t outLen = (uint32_t)out.size();
        uint8_t tag[32], tagInPlace[32], tagDec[32];
        uint32_t tagLen = 32;
        ASSERT_EQ(QN_CryptoEncryptSm4CbcHmacSync(0, key.data(), 80, p.Buf.data(), p.PaddedLen, c.Head, c.Part,
                                                 iv.data(), 16, out.data(), &outLen, tag, &tagLen),
                  0);
        Bytes plainPart(orig.begin() + c.Head, orig.begin() + c.Head + c.Part);
        // Without -nopad OpenSSL would add a block of its own and the lengths would differ.
        Bytes wantCipher = SeOpenssl({"enc", "-sm4-cbc", "-nopad", "-K", SeHex(sm4Key), "-iv", SeHex(iv)}, plainPart);
        EXPECT_EQ(SeHex(Bytes(out.begin() + c.Head, out.begin() + c.Head + c.Part)), SeHex(wantCipher));
        // Head and tail pass unchanged; the tag is RFC 2104 HMAC-SM3 of the unpadded message.
        EXPECT_EQ(memcmp(out.data(), orig.data(), c.Head), 0);
        // The compared stretch runs to PaddedLen, so it covers the hash padding as well as the
        // tail.
        EXPECT_EQ(memcmp(out.data() + c.Head + c.Part, orig.data() + c.Head + c.Part, p.PaddedLen - c.Head - c.Part),
                  0);
        // Taken from the output, because the tag covers the ciphertext, and cut at MsgLen, because
        // OpenSSL pads the message itself. The padding in the packet already counts the 64-byte
        // key block that HMAC hashes first, which is why both ways reach the same tag.
        Bytes msg(out.begin(), out.begin() + p.MsgLen);
        Bytes wantTag =
            SeOpenssl({"dgst", "-sm3", "-mac", "HMAC", "-macopt", "hexkey:" + SeHex(macKey), "-binary"}, msg);
        EXPECT_EQ(SeHex(tag, 32), SeHex(wantTag)) << c.Part;
        // In place: the same bytes and tag.
        Bytes inPlace = orig;
        outLen = p.PaddedLen;
        ASSERT_EQ(QN_CryptoEncryptSm4CbcHmacSync(0, key.data(), 80, inPlace.data(), p.PaddedLen, c.Head, c.Part,
                                                 iv.data(), 16, inPlace.data(), &outLen, tagInPlace, &tagLen),
                  0);
        // Cut to PaddedLen because the packet buffer has spare bytes behind it that out lacks.
        EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + p.PaddedLen), out);
        EXPECT_EQ(SeHex(tagInPlace, 32), SeHex(tag, 32));
        // Decryption in place restores the plaintext and tags the received bytes: the same tag.
        ASSERT_EQ(QN_CryptoDecryptSm4CbcHmacSync(0, key.data(), 80, inPlace.data(), p.PaddedLen, c.Head, c.Part,
                                                 iv.data(), 16, inPlace.data(), &outLen, tagDec, &tagLen),
                  0);
        // Compares the entire buffer, so a write behind PaddedLen would show here too.
        EXPECT_EQ(inPlace, orig);
        EXPECT_EQ(SeHex(tagDec, 32), SeHex(tag, 32));
    }
}

// Packets under two keys in turn on one thread, both ways: every tag is the HMAC under the
// packet's own key (the thread keeps the latest key prepared, and a change of key must show).
TEST(Sm4CbcHmacSync, KeysInTurnEachTagUnderItsOwnKey)
{
    Bytes keys[2] = {SeRandom(80, 70), SeRandom(80, 71)};
    // Byte 40 lies in the HMAC key, bytes 16 to 79, so the two HMAC keys differ whatever the
    // random bytes are. With the SM4 keys made equal below, a stale HMAC key can show only in the
    // tag.
    keys[1][40] = keys[0][40] ^ 1; // differing in the HMAC key alone from here on
    memcpy(keys[1].data(), keys[0].data(), 16);
    Bytes iv = SeRandom(16, 72);
    for (int round = 0; round < 6; round++) {
        const Bytes &key = keys[round % 2];
        // Rounds 0 to 3 encrypt and 4 and 5 decrypt. The key alternates throughout, so the change
        // of direction also comes with a change of key.
        const bool enc = round < 4;
        Packet p = MakePacket(8, 1392, 8, (unsigned)(500 + round));
        // Decryption overwrites the buffer, yet its tag covers the bytes received, so they are
        // kept for the reference.
        Bytes before = p.Buf;
        uint8_t tag[32], want[32];
        uint32_t outLen = p.PaddedLen, tagLen = 32;
        auto fn = enc ? QN_CryptoEncryptSm4CbcHmacSync : QN_CryptoDecryptSm4CbcHmacSync;
        ASSERT_EQ(fn(0, key.data(), 80, p.Buf.data(), p.PaddedLen, 8, 1392, iv.data(), 16, p.Buf.data(), &outLen, tag,
                     &tagLen),
                  0);
        // The reference runs over PaddedLen bytes, the padding included, just as the call was
        // given them.
        sm3_hmac(key.data() + 16, 64, enc ? p.Buf.data() : before.data(), p.PaddedLen, want);
        EXPECT_EQ(SeHex(tag, 32), SeHex(want, 32)) << round;
    }
}

// A batch of packets under two keys, interleaved and in runs, more than one group of the cipher,
// with a null IV and with packets the checks refuse among them: each packet's bytes and tag are
// those of its own synchronous call, and a refused packet answers -22 and stays untouched.
TEST(Sm4CbcHmacBatch, EachPacketAsItsOwnCall)
{
    Bytes keys[2] = {SeRandom(80, 60), SeRandom(80, 61)};
    struct Case {
        uint32_t Head, Part, Tail;
        int Key;
        bool NullIv;
        bool Bad; // a part that is not whole blocks
    };
    std::vector<Case> cases;
    // Packets 0 to 35 form one long run under key 0, and 36 to 44 alternate between the keys.
    // Parts range from 16 to 1408 bytes. Packet 40 has both a null IV and a bad part, so the
    // refusal must also hold inside the alternating stretch.
    for (int i = 0; i < 45; i++)
        cases.push_back({8u + 8u * (i % 3), 16u * (1 + (i * 7) % 88), (uint32_t)(i % 2) * 8, i < 36 ? 0 : i % 2,
                         i % 9 == 4, i == 7 || i == 40});
    std::vector<Packet> pkts, want;
    std::vector<Bytes> ivs, wantTags;
    std::vector<QN_CRYPTO_SM4_HMAC_JOB> jobs(cases.size());
    std::vector<std::array<uint8_t, 32>> tags(cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        // Four more bytes break the block rule alone: packet 7 gets 804 in place of 800, while its
        // padding is still made for the real length.
        pkts.push_back(MakePacket(c.Head, c.Part + (c.Bad ? 4 : 0), c.Tail, (unsigned)(300 + i)));
        ivs.push_back(SeRandom(16, (unsigned)(400 + i)));
        // Copied before the call, which works in place. For a refused packet the copy keeps its
        // original bytes and so becomes the proof that the batch did not touch it.
        want.push_back(pkts.back());
        uint8_t tag[32] = {};
        uint32_t outLen = pkts.back().PaddedLen, tagLen = 32;
        const QN_ERR_T r = QN_CryptoEncryptSm4CbcHmacSync(
            0, keys[c.Key].data(), 80, want.back().Buf.data(), want.back().PaddedLen, c.Head, want.back().PartLen,
            c.NullIv ? nullptr : ivs.back().data(), 16, want.back().Buf.data(), &outLen, tag, &tagLen);
        ASSERT_EQ(r, c.Bad ? -EINVAL : 0) << i;
        wantTags.push_back(Bytes(tag, tag + 32));
    }
    // The jobs only point at keys, packets, IVs and tags. They are filled in a second loop, after
    // which none of those containers is resized, so the pointers hold until the batch has run.
    for (size_t i = 0; i < cases.size(); i++) {
        jobs[i].Key = keys[cases[i].Key].data();
        jobs[i].Data = pkts[i].Buf.data();
        jobs[i].DataLen = pkts[i].PaddedLen;
        jobs[i].DataOffset = pkts[i].HeadLen;
        jobs[i].PlainLen = pkts[i].PartLen;
        jobs[i].Iv = cases[i].NullIv ? nullptr : ivs[i].data();
        jobs[i].HmacOut = tags[i].data();
        // Neither 0 nor -22, so a job whose result was never written would fail the check.
        jobs[i].Result = 1;
    }
    qntest::LogCapture quiet({QN_LOG_MOD_SECURITY_ENGINE});
    QN_CryptoEncryptSm4CbcHmacBatch(jobs.data(), (uint32_t)jobs.size());
    for (size_t i = 0; i < cases.size(); i++) {
        EXPECT_EQ(jobs[i].Result, cases[i].Bad ? -EINVAL : 0) << i;
        EXPECT_EQ(SeHex(pkts[i].Buf), SeHex(want[i].Buf)) << i;
        // A refused packet has no tag to compare; its reference is just the zeros the array
        // started with.
        if (!cases[i].Bad) {
            EXPECT_EQ(SeHex(tags[i].data(), 32), SeHex(wantTags[i])) << i;
        }
    }
}

// Encrypts the same packet with no IV and with 16 zero bytes, then decrypts with a 32-byte IV
// whose first block is zero.
TEST(Sm4CbcHmacSync, NullIvIsZeroIvAndDecryptUsesFirstBlockOfLongIv)
{
    Bytes key = SeRandom(80, 50);
    Packet p = MakePacket(0, 48, 0, 51);
    Bytes zeros(32, 0);
    Bytes a(p.PaddedLen), b(p.PaddedLen);
    // 48 bytes of message pad to 64. Each call returns that same length, so len can serve the next
    // one as it stands.
    uint32_t len = p.PaddedLen, tagLen = 32;
    uint8_t tagA[32], tagB[32];
    ASSERT_EQ(QN_CryptoEncryptSm4CbcHmacSync(0, key.data(), 80, p.Buf.data(), p.PaddedLen, 0, 48, nullptr, 0, a.data(),
                                             &len, tagA, &tagLen),
              0);
    ASSERT_EQ(QN_CryptoEncryptSm4CbcHmacSync(0, key.data(), 80, p.Buf.data(), p.PaddedLen, 0, 48, zeros.data(), 16,
                                             b.data(), &len, tagB, &tagLen),
              0);
    // CBC carries the IV into the first block and from there into every later one, so a different
    // IV could not give equal buffers.
    EXPECT_EQ(a, b);
    Bytes longIv = zeros;
    // Index 20 falls in bytes 16 to 31. Were it used, the first plaintext block would come back
    // changed.
    longIv[20] = 0xEE; // behind the first block: not used
    ASSERT_EQ(QN_CryptoDecryptSm4CbcHmacSync(0, key.data(), 80, a.data(), p.PaddedLen, 0, 48, longIv.data(), 32,
                                             b.data(), &len, tagB, &tagLen),
              0);
    EXPECT_EQ(memcmp(b.data(), p.Buf.data(), p.PaddedLen), 0);
}

// Valid arguments answer -95 and bad ones -22, so the order of checks can be seen although no work
// is done. The rules are looser than in the synchronous call: the whole length need not be a
// multiple of 64, 48 bytes of room suffice for 48 enciphered ones, and encryption accepts an IV
// length of 32.
TEST(Sm4CbcHmacAsyn, ChecksThenNotSupported)
{
    struct Case {
        const char *Name;
        uint32_t DataInLen, Len, OutCap, HmacCap;
        uint16_t IvLen;
        bool NullCb;
        QN_ERR_T Want;
    };
    const Case cases[] = {
        {"whole length 100 is not checked", 100, 48, 48, 32, 16, false, -95},
        {"capacity of the enciphered part only", 128, 48, 48, 32, 32, false, -95},
        {"capacity short", 128, 48, 47, 32, 16, false, -22},
        {"tag room 31", 128, 48, 48, 31, 16, false, -22},
        {"no callback", 128, 48, 48, 32, 16, true, -22},
        {"iv 0", 128, 48, 48, 32, 0, false, -22},
        {"length 40", 128, 40, 48, 32, 16, false, -22},
    };
    // Static, so that the lambda can set it without a capture; a lambda with captures would not
    // convert to the plain function pointer.
    static bool called = false;
    QN_CIPHER_CRYPTO_CB_FN cb = [](QN_ERR_T, QN_CRYPTO_CB_PARAM_HYBRD *) { called = true; };
    Bytes key = SeRandom(80, 60), in = SeRandom(128, 61), iv(32, 0), out(128);
    uint8_t tag[32];
    for (const Case &c : cases) {
        for (auto fn : {QN_CryptoEncryptSm4CbcHmacAsyn, QN_CryptoDecryptSm4CbcHmacAsyn}) {
            Bytes before = in;
            QN_CRYPTO_CB_PARAM_HYBRD param = {nullptr, c.OutCap, out.data(), c.HmacCap, tag};
            EXPECT_EQ(fn(0, key.data(), 80, in.data(), c.DataInLen, 0, c.Len, iv.data(), c.IvLen,
                         c.NullCb ? nullptr : cb, &param),
                      c.Want)
                << c.Name;
            EXPECT_EQ(in, before);
        }
    }
    // The callback runs neither after a refusal nor after -95, so a caller must act on the return
    // value and not wait for a completion.
    EXPECT_FALSE(called);
}

// Goes from ordinary lengths and their capacity limit to bad arguments, then to totals beyond 32
// bits of bit count and to the device's own padding call.
TEST(CryptoDataPadding, LengthsBitCountsAndCapacity)
{
    const struct {
        CRYPTO_PADDING_MECH Mech;
        uint32_t Held;
        uint32_t Padded;
        // The MAC kind counts 64 bytes more than the message, the hash kind does not: 20 bytes
        // give (20 + 64) * 8 = 672 or 20 * 8 = 160. The unknown kind 7 is treated like the MAC
        // kind. At 55 bytes the 9 bytes of padding just fit into 64; at 56 they need a second
        // block.
        uint32_t Bits;
    } cases[] = {
        {CRYPTO_PADDING_MECH_MACH, 55, 64, (55 + 64) * 8},
        {CRYPTO_PADDING_MECH_MACH, 56, 128, (56 + 64) * 8},
        {CRYPTO_PADDING_MECH_MACH, 64, 128, (64 + 64) * 8},
        {CRYPTO_PADDING_MECH_MACH, 120, 192, (120 + 64) * 8},
        {CRYPTO_PADDING_MECH_MACH, 20, 64, 672},
        {CRYPTO_PADDING_MECH_HASH, 20, 64, 160},
        {CRYPTO_PADDING_MECH_HASH, 1, 64, 8},
        {(CRYPTO_PADDING_MECH)7, 20, 64, 672},
    };
    for (const auto &c : cases) {
        uint32_t total = c.Held, held = c.Held;
        ASSERT_EQ(QN_CryptoGetDataPadLen(c.Mech, &total, &held), 0);
        EXPECT_EQ(held, c.Padded) << c.Held;
        EXPECT_EQ(total, c.Held);
        Bytes buf(c.Padded + 8, 0xCC);
        // The length call replaced held with the padded length, so the byte count has to be put
        // back before padding.
        held = c.Held;
        ASSERT_EQ(QN_CryptoDataPadding(c.Mech, &total, buf.data(), &held, c.Padded), 0);
        EXPECT_EQ(held, c.Padded);
        EXPECT_EQ(buf[c.Held], 0x80);
        // The loop also covers the upper four bytes of the 8-byte count, which are zero for
        // messages this short.
        for (uint32_t i = c.Held + 1; i < c.Padded - 4; i++) {
            ASSERT_EQ(buf[i], 0) << c.Held << " at " << i;
        }
        // The count is stored high byte first: 672 is 0x2A0 and ends the block as 00 00 02 A0.
        uint32_t bits =
            (uint32_t)buf[c.Padded - 4] << 24 | buf[c.Padded - 3] << 16 | buf[c.Padded - 2] << 8 | buf[c.Padded - 1];
        EXPECT_EQ(bits, c.Bits) << c.Held;
        EXPECT_EQ(buf[c.Padded], 0xCC); // nothing behind the padded length
        // One byte less room than the padding needs: refused, nothing written.
        Bytes small(c.Padded, 0xCC);
        held = c.Held;
        EXPECT_EQ(QN_CryptoDataPadding(c.Mech, &total, small.data(), &held, c.Padded - 1), -75);
        EXPECT_EQ(held, c.Held);
        EXPECT_EQ(small, Bytes(c.Padded, 0xCC));
    }
    // Zero or missing lengths are refused with a line.
    qntest::LogCapture log({QN_LOG_MOD_SECURITY_ENGINE});
    uint32_t zero = 0, some = 10;
    EXPECT_EQ(QN_CryptoGetDataPadLen(CRYPTO_PADDING_MECH_MACH, &some, &zero), -22);
    // A missing length is logged as 0, which is why the second line reads DataLen 0.
    EXPECT_EQ(QN_CryptoGetDataPadLen(CRYPTO_PADDING_MECH_MACH, nullptr, &some), -22);
    EXPECT_EQ(QN_CryptoDataPadding(CRYPTO_PADDING_MECH_MACH, &zero, nullptr, &some, 100), -22);
    ASSERT_EQ(log.Lines().size(), 3u);
    EXPECT_NE(log.Lines()[0].find("Invalid para, DataLen 10 PadLen 0"), std::string::npos);
    EXPECT_NE(log.Lines()[1].find("Invalid para, DataLen 0 PadLen 10"), std::string::npos);
    // A whole message of 512 MiB or more: its bit count needs the upper half of the field.
    const struct {
        uint16_t Rule;
        uint32_t Total;
        uint64_t Bits;
    } big[] = {
        {HSM_MECH_SM3, 0x20000000u, 0x100000000ull},
        {HSM_MECH_SM3_HMAC, 0x20000000u - 64, 0x100000000ull},
        {HSM_MECH_SM3_HMAC, 0xFFFFFFFFu, (0xFFFFFFFFull + 64) * 8},
    };
    for (const auto &c : big) {
        Bytes buf(64, 0xCC);
        // Only the last piece of a long message is in the buffer: held places the padding, while
        // total alone decides the bit count.
        uint32_t total = c.Total, held = 20;
        ASSERT_EQ(QN_DataPadding(c.Rule, &total, buf.data(), &held, 64), 0);
        uint64_t bits = 0;
        for (int i = 56; i < 64; i++)
            bits = bits << 8 | buf[i];
        EXPECT_EQ(bits, c.Bits) << c.Total;
    }
    // The device's padding ignores the capacity it is given.
    for (uint32_t max : {0u, 1u, 1000u}) {
        // Even a capacity of 0 with no buffer succeeds and reports 64, so whoever passes a real
        // buffer must first make sure that the padded length fits.
        uint32_t total = 20, held = 20;
        EXPECT_EQ(QN_DataPadding(HSM_MECH_SM3_HMAC, &total, nullptr, &held, max), 0);
        EXPECT_EQ(held, 64u);
    }
}

// The module id is shared by the whole process, so the test ends with the module unregistered.
TEST(CryptoMem, RegisterOnceUsageTextAndUnregister)
{
    ASSERT_EQ(QN_CryptoMemModuleRegister(), 0);
    int32_t id = s_CryptoMidMemModId;
    EXPECT_GE(id, 0);
    // A second registration succeeds and keeps the id, but it is not counted: the single
    // unregister further down already sets the id to -1.
    EXPECT_EQ(QN_CryptoMemModuleRegister(), 0);
    EXPECT_EQ(s_CryptoMidMemModId, id);
    void *p = QN_CryptoMemZeroAlloc(100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(((uint8_t *)p)[99], 0);
    p = QN_CryptoMemRealloc(p, 200);
    ASSERT_NE(p, nullptr);
    char text[128];
    // Counter is 1 after an allocation and a reallocation, so a resized block still counts once.
    // The size is left out of the comparison.
    ASSERT_EQ(QN_CryptoMemGetUsage(text, sizeof(text)), 0);
    EXPECT_EQ(std::string(text).rfind("[MEMINFO]SecurityEngine:Counter=1,Size=", 0), 0u) << text;
    size_t exact = strlen(text);
    // The text needs room for its terminating zero as well, so a buffer of exactly its length is
    // refused and one byte more is enough.
    EXPECT_EQ(QN_CryptoMemGetUsage(text, (uint32_t)exact), -75);
    EXPECT_EQ(QN_CryptoMemGetUsage(text, (uint32_t)exact + 1), 0);
    // The block is returned while its module is still registered.
    QN_CryptoMemFree(p);
    QN_CryptoMemModuleUnregister();
    EXPECT_EQ(s_CryptoMidMemModId, -1);
    ASSERT_EQ(QN_CryptoMemModuleRegister(), 0);
    EXPECT_GE(s_CryptoMidMemModId, 0);
    QN_CryptoMemModuleUnregister();
}

} // namespace
