/*
 * Holds the hash functions to known constants and to relations between them, such as words against
 * bytes or a flow against its reverse. Random inputs come from generators with fixed seeds, so a
 * failing value turns up again on the next run.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <set>
#include <vector>

#include "tessel/include/qn_hash.h"
#include "tests/tessel/test_packet.h"

TEST(Hash, Lookup3ReferenceValues)
{
    // The values printed by the driver of Bob Jenkins' published lookup3.c.
    const char *text = "Four score and seven years ago";
    EXPECT_EQ(QN_Jhash(text, 30, 0), 0x17770551U);
    EXPECT_EQ(QN_Jhash(text, 30, 1), 0xcd628161U);
    EXPECT_EQ(QN_Jhash("", 0, 0), 0xdeadbeefU);
    // Without bytes to mix, the result is 0xdeadbeef plus the seed modulo 2^32; twice that
    // constant wraps to 0xbd5b7dde.
    EXPECT_EQ(QN_Jhash("", 0, 0xdeadbeef), 0xbd5b7ddeU);
}

TEST(Hash, WordHashEqualsByteHashOfTheSameMemory)
{
    std::mt19937 rng(1);
    // Covers the empty key, tails of one to three words and keys of up to three 12-byte blocks.
    for (uint32_t words = 0; words <= 9; words++) {
        std::vector<uint32_t> w(words);
        for (auto &x : w)
            x = rng();
        EXPECT_EQ(QN_Jhash2(w.data(), words, 77), QN_Jhash(w.data(), words * 4, 77)) << words;
    }
    // jhash_3words is the final step over preset words; with C = 0 it is the two-word form.
    EXPECT_EQ(QN_Jhash2Words(1, 2, 3), QN_Jhash3Words(1, 2, 0, 3));
    EXPECT_NE(QN_Jhash3Words(1, 2, 3, 0), QN_Jhash3Words(1, 2, 4, 0));
}

TEST(Hash, ReadsUnalignedKeys)
{
    std::vector<uint8_t> buf(64);
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = (uint8_t)(i * 13);
    // The same 29 bytes at the start of their own allocation, which is aligned; the hash must not
    // depend on where the key lies.
    std::vector<uint8_t> copy(buf.begin() + 3, buf.begin() + 3 + 29);
    EXPECT_EQ(QN_Jhash(buf.data() + 3, 29, 9), QN_Jhash(copy.data(), 29, 9));
}

TEST(Hash, MultiplicativeHash)
{
    EXPECT_EQ(QN_Hash32(1, 32), 2654404609U);
    EXPECT_EQ(QN_Hash32(1, 16), 2654404609U >> 16);
    // The product wraps at 32 bits and its top 9 bits are kept, hence the shift by 32 - 9 = 23.
    EXPECT_EQ(QN_Hash32(0x12345678, 9), (uint32_t)(0x12345678U * 0x9e370001U) >> 23);
    // A table of 2^0 buckets has only bucket 0.
    EXPECT_EQ(QN_Hash32(1, 0), 0U);
    // Shifting a 32-bit value by 32 is undefined in C++, so zero bits cannot go through the
    // general formula.
    EXPECT_EQ(QN_Hash32(0xffffffff, 0), 0U);
}

TEST(Hash, FlowHashesIgnoreDirection)
{
    std::mt19937 rng(2);
    std::set<uint32_t> seen;
    for (int i = 0; i < 1000; i++) {
        uint32_t a = rng(), b = rng();
        uint16_t pa = (uint16_t)rng(), pb = (uint16_t)rng();
        uint32_t h = QN_JenkinsHashIPv4(a, b, pa, pb);
        // Addresses and ports are swapped together, as in the packets that come back.
        ASSERT_EQ(h, QN_JenkinsHashIPv4(b, a, pb, pa));
        seen.insert(h);

        QN_IN6_ADDR x, y;
        for (int w = 0; w < 4; w++) {
            x.In6.U6Addr32[w] = rng();
            y.In6.U6Addr32[w] = rng();
        }
        ASSERT_EQ(QN_JenkinsHashIPv6(&x, &y, pa, pb), QN_JenkinsHashIPv6(&y, &x, pb, pa));
    }
    // Up to nine repeats among the 1000 flows are tolerated.
    EXPECT_GT(seen.size(), 990u) << "hashes of distinct flows should rarely collide";

    // Two different addresses whose 32-bit words have the same sum still order one way.
    QN_IN6_ADDR p = qntest::In6("::1:2"), q = qntest::In6("::2:1");
    EXPECT_EQ(QN_JenkinsHashIPv6(&p, &q, 10, 20), QN_JenkinsHashIPv6(&q, &p, 20, 10));
}

TEST(Hash, IpHash)
{
    QN_INET_ADDR a = {};
    a.All[0] = 5;
    a.All[1] = 7;
    a.All[3] = 0xfffffff0;
    // With FALSE the first word alone counts, with TRUE the words are added: 5 + 7 + 0xfffffff0 =
    // 0xfffffffc.
    EXPECT_EQ(QN_IpHash(FALSE, &a), 5U);
    EXPECT_EQ(QN_IpHash(TRUE, &a), 5U + 7U + 0xfffffff0U);
}
