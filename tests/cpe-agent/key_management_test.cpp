// Communication-key groups: the key table and its ciphers (checked against the openssl command
// line), the group file and key files on disk, the group table's slots and KIDs, and the
// controller items' conversion.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cpe-agent/src/Client/send_queue.h"
#include "cpe-agent/src/agent_platform.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/core/link_neighbours.h"
#include "cpe-agent/src/core/msg_trace_line.h"
#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyCrypto.h"
#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyInfoConf.h"
#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyInfoFile.h"
#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyInfoMana.h"
#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyInfoPbToConf.h"
#include "cpe-agent/src/services/base_conf.h"
#include "tests/common/run_process.h"
#include "tests/cpe-agent/agent_test_util.h"
#include "tests/cpe-agent/sent_msg.h"

namespace {

using qnagenttest::ReadFile;
using qnagenttest::TempDir;
using qnagenttest::WriteFile;

// Tests the key code at three levels: the in-memory key table and its ciphers, the group table
// that keeps its groups in files, and the conversion of controller messages. The fixtures build on
// each other: KeyTable resets the process-wide state, KeyGroups adds a temporary folder, KeyNotify
// adds the send queue. Expected ciphertexts and digests come from the openssl command line; this
// helper gives an empty string when the command fails, which the fixtures use to skip. A restart
// is played by resetting the memory state and running QNCtrl_KMKeyInfoInit on the files left
// behind.
std::string Openssl(const std::vector<std::string> &Args, const std::string &In)
{
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), Args.begin(), Args.end());
    std::string out;
    return QnTestRun(argv, In, &out) == 0 ? out : std::string();
}

// Two lower-case digits a byte, so "01" becomes "3031". The loop variable is unsigned because a
// negative char shifted right would index outside the digit table. The result serves both as
// openssl's -K argument and as the key text of controller items.
std::string Hex(const std::string &Bytes)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : Bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// SM4-ECB of whole blocks under Key, by the command line.
std::string Sm4(const std::string &Key, const std::string &Plain)
{
    // Without -nopad openssl would add a padding block and turn 16 bytes into 32. With it, the
    // plain text must be a multiple of 16 bytes or the command fails and the result is empty.
    return Openssl({"enc", "-sm4-ecb", "-nopad", "-K", Hex(Key)}, Plain);
}

// With -r openssl prints the digest first and the input's name after it, so the first 64
// characters are the 32 digest bytes in lower-case hex. Shorter output counts as a failure and
// gives an empty string.
std::string Sm3Hex(const std::string &Data)
{
    std::string out = Openssl({"dgst", "-sm3", "-r"}, Data);
    return out.size() >= 64 ? out.substr(0, 64) : std::string();
}

std::string TableKey(uint32_t Id)
{
    uint8_t buf[128];
    uint32_t len = sizeof(buf);
    if (QNCrypto_GetKeyFromKeyTable(Id, buf, &len) != 0)
        return "<none>";
    return std::string(reinterpret_cast<char *>(buf), len);
}

// Each is exactly 16 bytes, which is both the key size and the block size of SM4. One can
// therefore encipher another as a single block without padding.
const std::string kKey1 = "0123456789abcdef", kKey2 = "fedcba9876543210", kKey3 = "key-three-16byte";

// The key table and the group table belong to the process and outlive a test, so both are reset
// before and after each one. Groups refer to table entries by id, and are dropped before the table
// they point into.
class KeyTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        QNCtrl_KMKeyInfoResetForTest();
        QNCrypto_KeyTableReset();
    }
    void TearDown() override
    {
        QNCtrl_KMKeyInfoResetForTest();
        QNCrypto_KeyTableReset();
    }
};

// The table bounds the keys held at once, not the keys stored in the life of the process.
TEST_F(KeyTable, HoldsAtMost2047KeysAndHandsFreedIdsOutAgain)
{
    // One byte longer than the largest key accepted, so that the 129-byte save below still reads
    // within the array.
    const uint8_t key[129] = {1};
    EXPECT_EQ(QNCrypto_SaveKeyToKeyTable(key, 16), 1u);
    EXPECT_EQ(QNCrypto_SaveKeyToKeyTable(key, 128), 2u);
    EXPECT_EQ(QNCrypto_SaveKeyToKeyTable(key, 129), 0u);
    EXPECT_EQ(QNCrypto_SaveKeyToKeyTable(key, 0), 0u);
    EXPECT_EQ(QNCrypto_SaveKeyToKeyTable(nullptr, 16), 0u);
    // Each id is freed straight after its save, yet the next save gives the following number: a
    // freed id is not reused while higher ones are still unused. The loop ends with ids 1 and 2
    // held and the numbering at its end, so the save after it has to come from freed ids.
    for (uint32_t id = 3; id <= 2047; id++) {
        ASSERT_EQ(QNCrypto_SaveKeyToKeyTable(key, 16), id);
        QNCrypto_FreeKeyInKeyTable(id);
    }
    QNCrypto_FreeKeyInKeyTable(1);
    // Two keys held (id 2 and the next), the rest free again.
    const uint32_t again = QNCrypto_SaveKeyToKeyTable(key, 16);
    ASSERT_NE(again, 0u) << "freed ids are handed out again";
    EXPECT_NE(again, 2u);
    // Starts at 2 for id 2 and the one just handed out; the loop then saves until the table
    // answers 0, its sign for full.
    uint32_t held = 2;
    while (QNCrypto_SaveKeyToKeyTable(key, 16) != 0)
        held++;
    EXPECT_EQ(held, 2047u) << "the table holds 2047 keys at once";
    QNCrypto_FreeKeyInKeyTable(9);
    QNCrypto_FreeKeyInKeyTable(1500);
    QNCrypto_FreeKeyInKeyTable(1500);
    // The table is full apart from ids 9 and 1500, so these two saves must get them. The order in
    // which they come is not part of the check, hence the sort. Had the second free of 1500
    // counted, a third save would succeed.
    std::vector<uint32_t> ids = {QNCrypto_SaveKeyToKeyTable(key, 16), QNCrypto_SaveKeyToKeyTable(key, 16)};
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint32_t>{9, 1500}));
    EXPECT_EQ(QNCrypto_SaveKeyToKeyTable(key, 16), 0u) << "a double free counts once";
}

TEST_F(KeyTable, LookupsAndRooms)
{
    const uint32_t id = QNCrypto_SaveKeyToKeyTable(reinterpret_cast<const uint8_t *>(kKey1.data()), 16);
    uint8_t buf[16];
    uint32_t len = 0;
    // Without a buffer the call only reports the key's length, so a caller can ask for the size
    // first. With a buffer the length is an input too: 15 bytes of room for a 16-byte key is an
    // overflow, not a shortened copy.
    EXPECT_EQ(QNCrypto_GetKeyFromKeyTable(id, nullptr, &len), 0);
    EXPECT_EQ(len, 16u);
    len = 15;
    EXPECT_EQ(QNCrypto_GetKeyFromKeyTable(id, buf, &len), -EOVERFLOW);
    EXPECT_EQ(QNCrypto_GetKeyFromKeyTable(id, buf, nullptr), -EINVAL);
    // Id 0 is what a failed save returns, and 2048 is one past the last id, so neither may reach
    // an entry.
    for (uint32_t bad : {0u, 2048u, 5000u}) {
        len = 16;
        EXPECT_EQ(QNCrypto_GetKeyFromKeyTable(bad, buf, &len), -ENOENT) << bad;
    }
    QNCrypto_FreeKeyInKeyTable(id);
    len = 16;
    EXPECT_EQ(QNCrypto_GetKeyFromKeyTable(id, buf, &len), -ENOENT);
}

TEST_F(KeyTable, CiphersAgreeWithTheCommandLine)
{
    // Exactly 32 characters, as the helper enciphers whole blocks only.
    const std::string plain = "two blocks of 16 bytes, exactly!";
    const std::string cipher = Sm4(kKey1, plain);
    if (cipher.size() != 32 || Sm3Hex("abc").empty())
        GTEST_SKIP() << "openssl has no SM4 or SM3 here";
    const uint32_t id = QNCrypto_SaveKeyToKeyTable(reinterpret_cast<const uint8_t *>(kKey1.data()), 16);
    uint8_t out[32];
    uint32_t outLen = sizeof(out);
    ASSERT_EQ(QNCrypto_DecryptSM4ECB_ByKeyId(id, reinterpret_cast<const uint8_t *>(cipher.data()), 32, out, &outLen),
              0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), outLen), plain);

    // Rows differ from the good call above in one respect each, apart from the empty one. A cipher
    // length of 20 is no whole number of blocks; an empty cipher succeeds even with no room; and
    // the ids 0 and 2048 are outside the table.
    struct Case {
        const char *Name;
        uint32_t KeyId;
        uint32_t CipherLen, Room;
        int Rc;
    } cases[] = {
        {"Room16For32", id, 32, 16, -EOVERFLOW},
        {"Cipher20", id, 20, 32, -EINVAL},
        {"Empty", id, 0, 0, 0},
        {"Id0", 0, 16, 32, -ENOENT},
        {"Id2048", 2048, 16, 32, -ENOENT},
    };
    for (const Case &c : cases) {
        // The length is room on the way in and result on the way out, so it has to be set again
        // for each row.
        outLen = c.Room;
        EXPECT_EQ(QNCrypto_DecryptSM4ECB_ByKeyId(c.KeyId, reinterpret_cast<const uint8_t *>(cipher.data()), c.CipherLen,
                                                 out, &outLen),
                  c.Rc)
            << c.Name;
    }
    // The table stores keys of up to 128 bytes, so this one is accepted there. The refusal comes
    // from the cipher, which works with 16-byte keys only.
    const uint8_t long32[32] = {0};
    const uint32_t id32 = QNCrypto_SaveKeyToKeyTable(long32, 32);
    outLen = 32;
    EXPECT_EQ(QNCrypto_DecryptSM4ECB_ByKeyId(id32, long32, 16, out, &outLen), -EINVAL) << "a key of 32 bytes";

    // 32 digest bytes make 64 hex digits, and the terminator makes 65. Room for 64 is therefore
    // one too few and is refused below.
    char hex[65];
    ASSERT_EQ(QNCrypto_HashOutStr(reinterpret_cast<const uint8_t *>("abc"), 3, hex, 65), 0);
    EXPECT_EQ(std::string(hex), Sm3Hex("abc"));
    EXPECT_EQ(QNCrypto_HashOutStr(reinterpret_cast<const uint8_t *>("abc"), 3, hex, 64), -EOVERFLOW);
    ASSERT_EQ(QNCrypto_HashOutStr(reinterpret_cast<const uint8_t *>(""), 0, hex, 65), 0);
    EXPECT_EQ(std::string(hex), Sm3Hex(""));
}

// ---- the group table over real files ----

QNCTRL_KMKEYINFO_KEY_CONF ClearKey(uint32_t Seq, const std::string &Key, const std::string &Digest = "")
{
    // Clearing the record does more than tidy up: it leaves EncryptKId at 0, which marks a key in
    // clear, zeroes the rest of KeyValue, and supplies the terminator that the digest's memcpy
    // does not copy. Key and Digest must fit their fields.
    QNCTRL_KMKEYINFO_KEY_CONF k;
    memset(&k, 0, sizeof(k));
    k.Seq = Seq;
    k.KeyLen = static_cast<uint32_t>(Key.size());
    memcpy(k.KeyValue, Key.data(), Key.size());
    memcpy(k.KeyDigest, Digest.data(), Digest.size());
    return k;
}

QNCTRL_KMKEYINFO_KEY_CONF SealedKey(uint32_t Seq, uint64_t Kid, const std::string &Cipher,
                                    const std::string &Digest = "")
{
    // Same record as a clear key, except that KeyValue holds ciphertext and EncryptKId names the
    // key that opens it. A KID is the group id shifted left by 8 bits plus the sequence number, so
    // 0x1201 is key 1 of group 0x12. The digest is that of the clear key, not of the ciphertext.
    QNCTRL_KMKEYINFO_KEY_CONF k = ClearKey(Seq, Cipher, Digest);
    k.EncryptKId = Kid;
    return k;
}

// Builds the record that QNCtrl_KMKeyInfoGroupAdd takes. Keys are stored in list order without any
// sorting, so a test decides which key the group table meets first. The list must fit the KeyConf
// array.
struct Group {
    QNCTRL_KMKEYINFO_GROUP_CONF Conf;
    Group(uint64_t Id, const std::vector<QNCTRL_KMKEYINFO_KEY_CONF> &Keys)
    {
        memset(&Conf, 0, sizeof(Conf));
        Conf.GroupId = Id;
        Conf.KeyNum = static_cast<uint32_t>(Keys.size());
        for (size_t i = 0; i < Keys.size(); i++)
            Conf.KeyConf[i] = Keys[i];
    }
};

// The clear key that a KID resolves to, or "<none>".
std::string KeyOfKid(uint64_t Kid)
{
    uint32_t id = 0;
    return QNCtrl_KMKeyInfoGetKeyIdByKid(Kid, &id) == 0 ? TableKey(id) : "<none>";
}

// Runs the group table on real files in a folder of its own for each test. The path must be set
// before the first add or load, because both work on files below it. A skip in SetUp also keeps
// the test's body from running, including in fixtures derived from this one.
class KeyGroups : public KeyTable {
protected:
    void SetUp() override
    {
        KeyTable::SetUp();
        ASSERT_EQ(QN_LinuxAgentFilePathInit(dir_.path().c_str(), nullptr), 0);
        if (Sm4(kKey1, kKey2).size() != 16)
            GTEST_SKIP() << "openssl has no SM4 here";
    }
    std::string KeyDir() const { return dir_.file("crypto/comm_key"); }
    // Every file below the crypto folder, as (relative name, bytes).
    std::vector<std::pair<std::string, std::string>> Files() const
    {
        // A folder that does not exist yet simply adds no entries.
        std::vector<std::pair<std::string, std::string>> out;
        for (const std::string d : {"crypto", "crypto/comm_key"}) {
            DIR *dir = opendir(dir_.file(d).c_str());
            if (dir == nullptr)
                continue;
            while (struct dirent *e = readdir(dir)) {
                const std::string rel = d + "/" + e->d_name;
                struct stat st;
                // lstat looks at the entry itself, so a symbolic link is not listed as the file it
                // points to. The regular-file test also drops ".", ".." and the comm_key folder,
                // which turns up while reading crypto.
                if (lstat(dir_.file(rel).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                    out.emplace_back(rel, ReadFile(dir_.file(rel)));
            }
            closedir(dir);
        }
        return out;
    }
    TempDir dir_;
};

TEST_F(KeyGroups, KeysInClearAndEncryptedUnderEarlierKeys)
{
    // Key 2 is enciphered under key 1 of its own group, key 3 under key 2.
    Group g(0x12, {ClearKey(1, kKey1, Sm3Hex(kKey1)), SealedKey(2, 0x1201, Sm4(kKey1, kKey2), Sm3Hex(kKey2)),
                   SealedKey(3, 0x1202, Sm4(kKey2, kKey3), Sm3Hex(kKey3).substr(0, 8))});
    // The keys open in sequence: kKey1 is in clear, opens key 2, and key 2 then opens key 3. Each
    // digest is compared after deciphering. Key 3 gives just the first 8 characters of its digest
    // and is still accepted, so a digest may be a prefix.
    ASSERT_EQ(QNCtrl_KMKeyInfoGroupAdd(&g.Conf), 0);
    // 0x1204 is one past the group's last key and 0x1301 belongs to a group that was not added.
    struct Case {
        uint64_t Kid;
        std::string Key;
    } cases[] = {{0x1201, kKey1}, {0x1202, kKey2}, {0x1203, kKey3}, {0x1204, "<none>"}, {0x1301, "<none>"}};
    for (const Case &c : cases)
        EXPECT_EQ(KeyOfKid(c.Kid), c.Key) << std::hex << c.Kid;
    uint64_t gid = 0;
    QNCtrl_KMKeyInfoGetActiveGroupId(&gid);
    EXPECT_EQ(gid, 0x12u);
    char digest[128];
    ASSERT_EQ(QNCtrl_KMKeyInfoGetActiveFirstKeyDigest(digest, sizeof(digest)), 0);
    EXPECT_EQ(std::string(digest), Sm3Hex(kKey1));
    EXPECT_EQ(QNCtrl_KMKeyInfoGetActiveFirstKeyDigest(digest, 64), -EOVERFLOW);
}

TEST_F(KeyGroups, RefusedGroupsLeaveTheSlotsAsTheyWere)
{
    // The group that has to survive each refused add below, in memory and on disk. Its key 0x2001
    // also serves as a valid enciphering key for the row with the long cipher, which leaves length
    // as the reason for that refusal.
    Group held(0x20, {ClearKey(1, kKey1)});
    ASSERT_EQ(QNCtrl_KMKeyInfoGroupAdd(&held.Conf), 0);
    // The right digest for kKey2 with its letters in upper case, to show that the comparison is
    // case-sensitive.
    std::string upper = Sm3Hex(kKey2);
    for (char &c : upper)
        c = static_cast<char>(toupper(c));
    // Two kinds of bad KID give different codes. One that is well formed but names a key not yet
    // available gives -ENOENT: key 2 of the same group when key 1 is read, or group 0x99. One that
    // cannot name a key gives -EINVAL: sequence 255, or a value below 256, whose group part is 0.
    struct Case {
        const char *Name;
        Group G;
        int Rc;
    } cases[] = {
        {"UnderALaterKeyOfItsGroup", Group(0x21, {SealedKey(1, 0x2102, Sm4(kKey1, kKey2)), ClearKey(2, kKey1)}),
         -ENOENT},
        {"UnderAnUnknownGroup", Group(0x21, {SealedKey(1, 0x9901, Sm4(kKey1, kKey2))}), -ENOENT},
        {"UnderSequence255OfItsGroup", Group(0x21, {SealedKey(1, 0x21FF, Sm4(kKey1, kKey2))}), -EINVAL},
        {"KidBelow256", Group(0x21, {SealedKey(1, 0x00FF, Sm4(kKey1, kKey2))}), -EINVAL},
        {"WrongDigest", Group(0x21, {ClearKey(1, kKey2, Sm3Hex(kKey1))}), -EINVAL},
        {"UpperCaseDigest", Group(0x21, {ClearKey(1, kKey2, upper)}), -EINVAL},
        {"ClearKeyAbove16Bytes", Group(0x21, {ClearKey(1, kKey2 + "x")}), -EOVERFLOW},
        {"CipherAbove16Bytes", Group(0x21, {SealedKey(1, 0x2001, Sm4(kKey1, kKey2 + kKey3))}), -EOVERFLOW},
    };
    // After each refusal the old group must still be the active one, the new id must be unknown
    // and the old key must resolve. Checking inside the loop ties any damage to the row that
    // caused it.
    for (const Case &c : cases) {
        EXPECT_EQ(QNCtrl_KMKeyInfoGroupAdd(&c.G.Conf), c.Rc) << c.Name;
        uint64_t gid = 0;
        QNCtrl_KMKeyInfoGetActiveGroupId(&gid);
        EXPECT_EQ(gid, 0x20u) << c.Name;
        EXPECT_FALSE(QNCtrl_KMKeyInfoIsGroupExist(0x21)) << c.Name;
        EXPECT_EQ(KeyOfKid(0x2001), kKey1) << c.Name;
    }
    // The refused groups' key files did not replace the held group's: a restart finds key 1.
    QNCtrl_KMKeyInfoResetForTest();
    ASSERT_EQ(QNCtrl_KMKeyInfoInit(), 0);
    EXPECT_EQ(KeyOfKid(0x2001), kKey1);
}

TEST_F(KeyGroups, ShortClearKeyIsZeroPaddedNotMixedWithThePrevious)
{
    Group g(0x30, {ClearKey(1, kKey1), ClearKey(2, "short")});
    ASSERT_EQ(QNCtrl_KMKeyInfoGroupAdd(&g.Conf), 0);
    // Five characters and eleven zero bytes make 16. Bytes left over from key 1 would instead give
    // "short56789abcdef".
    EXPECT_EQ(KeyOfKid(0x3002), std::string("short") + std::string(11, '\0'));
}

// The table has two places: the newest group is valid and the one before it is about to expire.
// Adding a third group pushes out the oldest, so after a, b and c, group 0x40 is gone while 0x41
// and 0x42 resolve.
TEST_F(KeyGroups, SlotsAcrossAddsAndDeletes)
{
    Group a(0x40, {ClearKey(1, kKey1)}), b(0x41, {ClearKey(1, kKey2)}), c(0x42, {ClearKey(1, kKey3)});
    ASSERT_EQ(QNCtrl_KMKeyInfoGroupAdd(&a.Conf), 0);
    // The table id is fetched while the group is still held. Once the KID stops resolving, this is
    // the only way left to check that the entry itself was freed.
    uint32_t aId = 0;
    ASSERT_EQ(QNCtrl_KMKeyInfoGetKeyIdByKid(0x4001, &aId), 0);
    ASSERT_EQ(QNCtrl_KMKeyInfoGroupAdd(&b.Conf), 0);
    ASSERT_EQ(QNCtrl_KMKeyInfoGroupAdd(&c.Conf), 0);
    EXPECT_EQ(KeyOfKid(0x4201), kKey3);
    EXPECT_EQ(KeyOfKid(0x4101), kKey2) << "the soon-expire group still resolves";
    EXPECT_EQ(KeyOfKid(0x4001), "<none>");
    EXPECT_EQ(TableKey(aId), "<none>") << "the dropped group's keys left the table";

    // Deleting the valid group: no valid group, the soon-expire one still resolves.
    ASSERT_EQ(QNCtrl_KMKeyInfoGroupDel(&c.Conf), 0);
    // 77 is a marker: with no valid group the call leaves its argument alone, so the same 77 must
    // come back. Other tests start from 0 for the same reason.
    uint64_t gid = 77;
    QNCtrl_KMKeyInfoGetActiveGroupId(&gid);
    EXPECT_EQ(gid, 77u);
    char digest[128];
    EXPECT_EQ(QNCtrl_KMKeyInfoGetActiveFirstKeyDigest(digest, sizeof(digest)), -ENOENT);
    EXPECT_EQ(KeyOfKid(0x4101), kKey2);
    // The files follow the valid group, so deleting it removes them even though group 0x41 is
    // still held in memory.
    EXPECT_FALSE(qntest::FileExists(dir_.file("crypto/commkey_group")));
    EXPECT_FALSE(qntest::FileExists(dir_.file("crypto/comm_key/sm4_1.dat")));
    EXPECT_EQ(QNCtrl_KMKeyInfoGroupDel(&b.Conf), 0);
    EXPECT_EQ(QNCtrl_KMKeyInfoGroupDel(&b.Conf), 0) << "a group not held";
    EXPECT_EQ(KeyOfKid(0x4101), "<none>");

    // The same id twice: a valid and a soon-expire group with it; each delete takes one.
    ASSERT_EQ(QNCtrl_KMKeyInfoGroupAdd(&a.Conf), 0);
    ASSERT_EQ(QNCtrl_KMKeyInfoGroupAdd(&a.Conf), 0);
    EXPECT_EQ(QNCtrl_KMKeyInfoGroupDel(&a.Conf), 0);
    EXPECT_TRUE(QNCtrl_KMKeyInfoIsGroupExist(0x40));
    EXPECT_EQ(QNCtrl_KMKeyInfoGroupDel(&a.Conf), 0);
    EXPECT_FALSE(QNCtrl_KMKeyInfoIsGroupExist(0x40));
}

// Every key of every group takes a table entry; the groups the slots let go, and an add that
// fails half-way, give theirs back, so the controller can go on adding groups for good.
TEST_F(KeyGroups, KeyIdsComeBackOverThousandsOfGroupAddsAndDeletes)
{
    const std::string keys[] = {kKey1, kKey2, kKey3, "fourth-key-16byt"};
    // Makes a group of four clear keys, numbered 1 to 4. The same four values are used in each
    // group, so only the id differs.
    auto groupOf = [&](uint64_t Gid) {
        std::vector<QNCTRL_KMKEYINFO_KEY_CONF> k;
        for (uint32_t s = 1; s <= 4; s++)
            k.push_back(ClearKey(s, keys[s - 1]));
        return Group(Gid, k);
    };
    // Key 3 names a key of an unknown group: the add fails after two keys took their entries.
    Group broken(0x7FFF, {ClearKey(1, kKey1), ClearKey(2, kKey2), SealedKey(3, 0x9901, Sm4(kKey1, kKey3))});
    // 3000 groups of four keys ask for 12000 entries from a table of 2047, so entries that were
    // not given back would soon make an add fail. The 300 failing adds would likewise cost 600
    // entries if each kept its two.
    for (uint64_t i = 0; i < 3000; i++) {
        const uint64_t gid = 0x1000 + i;
        Group g = groupOf(gid);
        ASSERT_EQ(QNCtrl_KMKeyInfoGroupAdd(&g.Conf), 0) << "add " << i;
        // The last index deleted is 2997, so 2998 and 2999 both stay and fill the two places after
        // the loop.
        if (i % 3 == 0) {
            ASSERT_EQ(QNCtrl_KMKeyInfoGroupDel(&g.Conf), 0) << "delete " << i;
        }
        if (i % 10 == 0) {
            ASSERT_EQ(QNCtrl_KMKeyInfoGroupAdd(&broken.Conf), -ENOENT) << "failed add " << i;
        }
    }
    // Group 2999 is valid, 2998 is about to expire; both still resolve to their keys.
    for (uint32_t s = 1; s <= 4; s++) {
        // 2999 is 0xBB7, so the group id is 0x1BB7 and its first KID is 0x1BB701.
        EXPECT_EQ(KeyOfKid(((0x1000ull + 2999) << 8) | s), keys[s - 1]);
        EXPECT_EQ(KeyOfKid(((0x1000ull + 2998) << 8) | s), keys[s - 1]);
    }
    // Room for exactly one more group of four keys beside the eight held: a failed add that kept
    // its two entries would leave only two.
    const uint8_t filler[16] = {7};
    // Takes all that is left of the table. Two groups of four keys hold 8 entries, which leaves
    // 2047 - 8 = 2039 for the filler; a smaller number would mean that the loop above had lost
    // entries.
    std::vector<uint32_t> fill;
    for (uint32_t id; (id = QNCrypto_SaveKeyToKeyTable(filler, 16)) != 0;)
        fill.push_back(id);
    ASSERT_EQ(fill.size(), 2047u - 8u);
    for (size_t i = 0; i < 4; i++)
        QNCrypto_FreeKeyInKeyTable(fill[i]);
    ASSERT_EQ(QNCtrl_KMKeyInfoGroupAdd(&broken.Conf), -ENOENT);
    Group last = groupOf(0x7000);
    ASSERT_EQ(QNCtrl_KMKeyInfoGroupAdd(&last.Conf), 0);
    EXPECT_EQ(KeyOfKid((0x7000ull << 8) | 4), keys[3]);
}

TEST_F(KeyGroups, GroupWithoutKeysIsValidWithoutDigest)
{
    // A group with no keys is accepted and becomes the active one. There is no first key to take a
    // digest from, hence -ENOENT below, the same answer as with no valid group.
    Group g(0x50, {});
    ASSERT_EQ(QNCtrl_KMKeyInfoGroupAdd(&g.Conf), 0);
    uint64_t gid = 0;
    QNCtrl_KMKeyInfoGetActiveGroupId(&gid);
    EXPECT_EQ(gid, 0x50u);
    char digest[128];
    EXPECT_EQ(QNCtrl_KMKeyInfoGetActiveFirstKeyDigest(digest, sizeof(digest)), -ENOENT);
}

TEST_F(KeyGroups, FilesHoldNoKeyBytesAndComeBackAfterARestart)
{
    // Key 2 arrives enciphered, so the search below covers a key the agent had to open itself as
    // well as keys received in clear.
    Group g(0x60, {ClearKey(1, kKey1), SealedKey(2, 0x6001, Sm4(kKey1, kKey2)), ClearKey(3, kKey3)});
    ASSERT_EQ(QNCtrl_KMKeyInfoGroupAdd(&g.Conf), 0);
    struct stat st;
    for (const char *d : {"crypto", "crypto/comm_key"}) {
        ASSERT_EQ(lstat(dir_.file(d).c_str(), &st), 0) << d;
        // The mask 07777 includes the set-id and sticky bits, so the mode must match exactly and
        // not just in its rwx part.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
    }
    // Read once, so that names, modes and contents are checked on one listing. readdir gives no
    // fixed order, which is why the names are sorted before they are compared.
    const auto files = Files();
    std::vector<std::string> names;
    for (const auto &f : files) {
        names.push_back(f.first);
        ASSERT_EQ(lstat(dir_.file(f.first).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << f.first;
        for (const std::string &k : {kKey1, kKey2, kKey3})
            EXPECT_EQ(f.second.find(k), std::string::npos) << f.first << " holds a key";
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"crypto/comm_key/keyfile.secret", "crypto/comm_key/sm4_1.dat",
                                               "crypto/comm_key/sm4_2.dat", "crypto/comm_key/sm4_3.dat",
                                               "crypto/commkey_group"}));
    // One enciphered block for a 16-byte key, without header or padding. The group file has a
    // fixed size whatever the number of keys.
    EXPECT_EQ(ReadFile(dir_.file("crypto/comm_key/sm4_3.dat")).size(), 16u);
    EXPECT_EQ(ReadFile(dir_.file("crypto/commkey_group")).size(), 2048u);

    // A restart: the exit release keeps the files, the start-up load reads them.
    QNCtrl_KMKeyInfoResetForTest();
    // The key table has to be emptied as well, otherwise a key could come from memory and not from
    // its file.
    QNCrypto_KeyTableReset();
    ASSERT_EQ(QNCtrl_KMKeyInfoInit(), 0);
    EXPECT_EQ(KeyOfKid(0x6001), kKey1);
    EXPECT_EQ(KeyOfKid(0x6002), kKey2);
    EXPECT_EQ(KeyOfKid(0x6003), kKey3);
    // Release drops the groups from memory, so the KID stops resolving without a reset.
    QNCtrl_KMKeyInfoRelease();
    EXPECT_EQ(KeyOfKid(0x6001), "<none>");
}

// The first start has no group file, so the start-up load fails; groups the controller sends
// afterwards are still released at the exit, their keys leaving the key table.
TEST_F(KeyGroups, ExitReleasesGroupsAddedAfterAFailedLoad)
{
    ASSERT_EQ(QNCtrl_KMKeyInfoInit(), -ENOENT);
    Group a(0x80, {ClearKey(1, kKey1)}), b(0x81, {ClearKey(1, kKey2)});
    ASSERT_EQ(QNCtrl_KMKeyInfoGroupAdd(&a.Conf), 0);
    ASSERT_EQ(QNCtrl_KMKeyInfoGroupAdd(&b.Conf), 0);
    // Ids are noted before the release, since the KIDs no longer lead to them afterwards. One
    // group is valid and the other about to expire, so both places are covered.
    uint32_t aId = 0, bId = 0;
    ASSERT_EQ(QNCtrl_KMKeyInfoGetKeyIdByKid(0x8001, &aId), 0);
    ASSERT_EQ(QNCtrl_KMKeyInfoGetKeyIdByKid(0x8101, &bId), 0);
    QNCtrl_KMKeyInfoRelease();
    EXPECT_FALSE(QNCtrl_KMKeyInfoIsGroupExist(0x80));
    EXPECT_FALSE(QNCtrl_KMKeyInfoIsGroupExist(0x81));
    EXPECT_EQ(TableKey(aId), "<none>");
    EXPECT_EQ(TableKey(bId), "<none>");
    EXPECT_TRUE(qntest::FileExists(dir_.file("crypto/commkey_group"))) << "the files stay for the next start";
}

TEST_F(KeyGroups, GroupFileSizesAndMigration)
{
    ASSERT_EQ(QNCtrl_KMKeyInfoInit(), -ENOENT) << "no group file yet";
    Group g(0x70, {ClearKey(1, kKey1), ClearKey(2, kKey2)});
    ASSERT_EQ(QNCtrl_KMKeyInfoGroupAdd(&g.Conf), 0);
    const std::string current = ReadFile(dir_.file("crypto/commkey_group"));
    ASSERT_EQ(current.size(), 2048u);
    // The older form: GroupId 7, an 8-byte version field, KeyNum 2 at 16.
    std::string old = current.substr(0, 8) + std::string("VERSION1") + current.substr(8) + std::string(0, '\0');
    // The extra field moves everything after the group id by 8 bytes, and 2048 + 8 = 2056.
    old.resize(2056, '\0');
    // The id is stored with its low byte first, so these bytes read as 7. It differs from 0x70 to
    // show that the id came from the older form. The key files need no change, as they are named
    // by sequence number and not by group.
    old.replace(0, 8, std::string("\x07\0\0\0\0\0\0\0", 8));
    struct Case {
        const char *Name;
        std::string Bytes;
        int Rc;
        uint64_t GroupId;
    } cases[] = {
        {"Current", current, 0, 0x70},
        {"Migrated", old, 0, 7},
        {"Size2047", current.substr(0, 2047), -EINVAL, 0},
        {"Size4096", current + current, -EINVAL, 0},
        {"Empty", "", -ENOENT, 0},
    };
    // Each row replaces the group file and loads it as a start would. The key files stay from the
    // add above, so a good row must also give key 2: KID 0x7002 for the current form, 0x0702 for
    // the older one. After a good load the file is 2048 bytes long, which for the older form means
    // that it was rewritten.
    for (const Case &c : cases) {
        QNCtrl_KMKeyInfoResetForTest();
        WriteFile(dir_.file("crypto/commkey_group"), c.Bytes);
        chmod(dir_.file("crypto/commkey_group").c_str(), 0600);
        EXPECT_EQ(QNCtrl_KMKeyInfoInit(), c.Rc) << c.Name;
        // Stays 0 when the load fails, which is what the failing rows expect.
        uint64_t gid = 0;
        QNCtrl_KMKeyInfoGetActiveGroupId(&gid);
        EXPECT_EQ(gid, c.GroupId) << c.Name;
        if (c.Rc == 0) {
            EXPECT_EQ(KeyOfKid((c.GroupId << 8) | 2), kKey2) << c.Name;
            EXPECT_EQ(ReadFile(dir_.file("crypto/commkey_group")).size(), 2048u) << c.Name;
        }
    }
    // A count beyond the record.
    std::string many = current;
    // Byte 8 is the low byte of the key count. Entries of 8 bytes start at offset 12, so 254 of
    // them end at 2044, while 255 would end at 2052, past the 2048 bytes of the file.
    many[8] = static_cast<char>(255);
    QNCTRL_KMKEYINFO_GROUP_INFO info;
    EXPECT_EQ(QNCtrl_KMKeyGroupFileDecode(reinterpret_cast<const uint8_t *>(many.data()), many.size(), &info, nullptr),
              -EINVAL);
}

TEST_F(KeyGroups, KeyFileSizesAndLinks)
{
    Group g(0x80, {ClearKey(1, kKey1)});
    ASSERT_EQ(QNCtrl_KMKeyInfoGroupAdd(&g.Conf), 0);
    const std::string path = dir_.file("crypto/comm_key/sm4_1.dat");
    // Kept as a valid key file for key 1; the rows below extend it and the link test reuses it.
    const std::string sealed = ReadFile(path);
    // A key file must be a whole number of blocks and not above 128 bytes: 20 fails the first rule
    // and 16 + 128 = 144 the second. For 32 bytes only the first block counts, so the added filler
    // does no harm. An empty file is answered like an absent one.
    struct Case {
        const char *Name;
        std::string Bytes;
        int Rc;
    } cases[] = {
        {"Sixteen", sealed, 0},
        {"ThirtyTwo", sealed + std::string(16, 'x'), 0},
        {"Twenty", sealed + "xxxx", -EINVAL},
        {"OneHundredFortyFour", sealed + std::string(128, 'x'), -EINVAL},
        {"Empty", "", -ENOENT},
    };
    for (const Case &c : cases) {
        WriteFile(path, c.Bytes);
        chmod(path.c_str(), 0600);
        uint32_t id = 0;
        EXPECT_EQ(QNCrypto_LoadKeyFromFile(1, &id), c.Rc) << c.Name;
        if (c.Rc == 0) {
            EXPECT_EQ(TableKey(id), kKey1) << c.Name;
        }
    }
    // A table entry of 20 bytes is written as two enciphered blocks; its first 16 bytes come back.
    const std::string twenty = kKey2 + "tail";
    const uint32_t id20 = QNCrypto_SaveKeyToKeyTable(reinterpret_cast<const uint8_t *>(twenty.data()), 20);
    ASSERT_EQ(QNCrypto_SaveKeyToFile(id20, 7), 0);
    EXPECT_EQ(ReadFile(dir_.file("crypto/comm_key/sm4_7.dat")).size(), 32u);
    uint32_t back = 0;
    ASSERT_EQ(QNCrypto_LoadKeyFromFile(7, &back), 0);
    EXPECT_EQ(TableKey(back), kKey2);
    // A link planted in a key file's place is neither read nor followed by the next write.
    unlink(path.c_str());
    // The target holds a valid key file, so a load that followed the link would succeed. -ELOOP
    // shows that it stopped at the link.
    const std::string target = dir_.file("elsewhere");
    WriteFile(target, sealed);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    uint32_t id = 0;
    EXPECT_EQ(QNCrypto_LoadKeyFromFile(1, &id), -ELOOP);
    uint32_t held = 0;
    // The key is taken from the group in memory, as the planted link has made its file unreadable.
    ASSERT_EQ(QNCtrl_KMKeyInfoGetKeyIdByKid(0x8001, &held), 0);
    // The write puts a regular file in the link's place and leaves the target's bytes as they
    // were.
    ASSERT_EQ(QNCrypto_SaveKeyToFile(held, 1), 0);
    EXPECT_EQ(ReadFile(target), sealed);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A key-file secret readable by others is refused.
    chmod(dir_.file("crypto/comm_key/keyfile.secret").c_str(), 0644);
    EXPECT_NE(QNCrypto_SaveKeyToFile(held, 1), 0);
}

// ---- the controller's items ----

struct KeyItemSpec {
    uint32_t Seq;
    std::string Key;
    // Counted in hex characters, and given apart from Key so that a case can claim more than the
    // text holds.
    uint32_t KeyLen;
    // 0 leaves the optional field unset, which is how a key in clear is sent.
    uint64_t Kid;
    // The pointer is passed on without a copy, so the text must outlive the item; nullptr sends no
    // digest.
    const char *Digest;
};

// Builds a protobuf-c group message whose pointers lead into the object's own vectors: Pb points
// to Ptrs, Ptrs to Items, and each item to the key text in Specs. Nothing has to be freed by the
// protobuf library. The object must stay alive while Pb is in use, and a copy would still point
// into the original, so it is used in place.
struct GroupItem {
    std::vector<KeyItemSpec> Specs;
    std::vector<KMKeyItem> Items;
    std::vector<KMKeyItem *> Ptrs;
    KMGroupKeyItem Pb;
    GroupItem(uint64_t Id, std::vector<KeyItemSpec> Keys, int Method = -1) : Specs(std::move(Keys))
    {
        kmgroup_key_item__init(&Pb);
        Pb.groupid = Id;
        // A negative method leaves the optional field unset, which is different from sending 0.
        if (Method >= 0) {
            Pb.has_encryptmethod = 1;
            Pb.encryptmethod = static_cast<uint32_t>(Method);
        }
        // Resized once before any address is taken: growing the vector later would move the items
        // and leave Ptrs dangling.
        Items.resize(Specs.size());
        for (size_t i = 0; i < Specs.size(); i++) {
            kmkey_item__init(&Items[i]);
            Items[i].seqindex = Specs[i].Seq;
            Items[i].key = &Specs[i].Key[0];
            Items[i].keylen = Specs[i].KeyLen;
            if (Specs[i].Kid != 0) {
                Items[i].has_encryptkeyid = 1;
                Items[i].encryptkeyid = Specs[i].Kid;
            }
            Items[i].keydigest = const_cast<char *>(Specs[i].Digest);
            Ptrs.push_back(&Items[i]);
        }
        Pb.n_keyitem = Ptrs.size();
        Pb.keyitem = Ptrs.data();
    }
};

// Repeating one spec gives each key the same sequence number, which the conversion refuses. This
// numbers them 1 to n, so that a case can test the count alone.
std::vector<KeyItemSpec> Numbered(std::vector<KeyItemSpec> Keys)
{
    for (size_t i = 0; i < Keys.size(); i++)
        Keys[i].Seq = static_cast<uint32_t>(i + 1);
    return Keys;
}

TEST(KeyItems, Conversion)
{
    const std::string hex32 = Hex(kKey1);
    // The digest field has 128 bytes including the terminator, so 127 characters fit and 128 do
    // not.
    const std::string d127(127, 'a'), d128(128, 'a');
    // KIDs are split at the low 8 bits: 256 is group 1 with sequence 0 and is refused, while 257
    // is group 1, key 1. The conversion checks only this form and does not look the key up, so no
    // group needs to exist here.
    struct Case {
        const char *Name;
        std::vector<KeyItemSpec> Keys;
        int Method;
        int Rc;
        // In bytes, half the number of hex characters: 33 gives 16 and 256 gives 128, the largest
        // allowed, while 258 would give 129.
        uint32_t KeyLen;
    } cases[] = {
        {"Clear", {{1, hex32, 32, 0, nullptr}}, -1, 0, 16},
        {"OddKeyLenRoundsDown", {{1, hex32 + "0", 33, 0, nullptr}}, 1, 0, 16},
        {"Method2", {{1, hex32, 32, 0, nullptr}}, 2, -EINVAL, 0},
        {"Kid256", {{1, hex32, 32, 256, nullptr}}, -1, -EINVAL, 0},
        {"Kid257", {{1, hex32, 32, 257, nullptr}}, -1, 0, 16},
        {"Digest127", {{1, hex32, 32, 0, d127.c_str()}}, -1, 0, 16},
        {"Digest128", {{1, hex32, 32, 0, d128.c_str()}}, -1, -EINVAL, 0},
        {"KeyLenBeyondText", {{1, hex32, 34, 0, nullptr}}, -1, -EINVAL, 0},
        {"KeyBeyond128Bytes", {{1, std::string(258, 'a'), 258, 0, nullptr}}, -1, -EINVAL, 0},
        {"Key128Bytes", {{1, std::string(256, 'a'), 256, 0, nullptr}}, -1, 0, 128},
        {"TooManyKeys", std::vector<KeyItemSpec>(255, {1, hex32, 32, 0, nullptr}), -1, -EINVAL, 0},
        {"MaxKeys", Numbered(std::vector<KeyItemSpec>(254, {1, hex32, 32, 0, nullptr})), -1, 0, 16},
        // A key is found by its place, its file by its sequence number: the numbers 1..n, each
        // once, in any order, give every place its key.
        {"NumberedFrom1InOrder", {{1, hex32, 32, 0, nullptr}, {2, hex32, 32, 0, nullptr}}, -1, 0, 16},
        {"OutOfOrder", {{2, hex32, 32, 0, nullptr}, {1, hex32, 32, 0, nullptr}}, -1, 0, 16},
        {"Gap", {{1, hex32, 32, 0, nullptr}, {3, hex32, 32, 0, nullptr}}, -1, -EINVAL, 0},
        {"Repeated", {{1, hex32, 32, 0, nullptr}, {1, hex32, 32, 0, nullptr}}, -1, -EINVAL, 0},
        {"RepeatedOutOfOrder",
         {{2, hex32, 32, 0, nullptr}, {1, hex32, 32, 0, nullptr}, {2, hex32, 32, 0, nullptr}},
         -1,
         -EINVAL,
         0},
        {"FromZero", {{0, hex32, 32, 0, nullptr}}, -1, -EINVAL, 0},
        {"BeyondTheCount", {{2, hex32, 32, 0, nullptr}}, -1, -EINVAL, 0},
        {"Sequence255", {{255, hex32, 32, 0, nullptr}}, -1, -EINVAL, 0},
    };
    static QNCTRL_KMKEYINFO_GROUP_CONF conf;
    for (const Case &c : cases) {
        GroupItem g(0x12, c.Keys, c.Method);
        // Cleared for each row, so that values left by an earlier one cannot satisfy the checks.
        memset(&conf, 0, sizeof(conf));
        EXPECT_EQ(QNCtrl_KMGroupKeyItmePbToConf(&g.Pb, &conf), c.Rc) << c.Name;
        if (c.Rc == 0) {
            EXPECT_EQ(conf.GroupId, 0x12u) << c.Name;
            EXPECT_EQ(conf.KeyNum, c.Keys.size()) << c.Name;
            EXPECT_EQ(conf.KeyConf[0].KeyLen, c.KeyLen) << c.Name;
        }
    }
    GroupItem g(0x12, {{1, hex32, 32, 0, nullptr}});
    memset(&conf, 0, sizeof(conf));
    ASSERT_EQ(QNCtrl_KMGroupKeyItmePbToConf(&g.Pb, &conf), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(conf.KeyConf[0].KeyValue), 16), kKey1);
    // Listed 3, 1, 2: each key in the place of its number, with its own value and KID.
    const std::string d1 = Sm3Hex(kKey1);
    // Key 3 carries a KID and key 1 a digest, so the checks below can tell whether these fields
    // move together with their key when the list is put in order.
    GroupItem listed(
        0x12,
        {{3, Hex(kKey3), 32, 0x1299, nullptr}, {1, Hex(kKey1), 32, 0, d1.c_str()}, {2, Hex(kKey2), 32, 0, nullptr}});
    memset(&conf, 0, sizeof(conf));
    ASSERT_EQ(QNCtrl_KMGroupKeyItmePbToConf(&listed.Pb, &conf), 0);
    ASSERT_EQ(conf.KeyNum, 3u);
    const std::string byPlace[] = {kKey1, kKey2, kKey3};
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(conf.KeyConf[i].Seq, i + 1);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(conf.KeyConf[i].KeyValue), 16), byPlace[i]) << i;
    }
    EXPECT_EQ(conf.KeyConf[2].EncryptKId, 0x1299u);
    EXPECT_EQ(std::string(conf.KeyConf[0].KeyDigest), d1);
    EXPECT_EQ(conf.KeyConf[1].KeyDigest[0], '\0');

    // The task's form: exactly one group of key type 1.
    KMGroupKeyItem *two[] = {&g.Pb, &g.Pb};
    KMKeyInfo info;
    kmkey_info__init(&info);
    info.keytype = 1;
    // Changed one step at a time: first two groups with a good key type, then one group with a bad
    // type, and last both right. Each refusal so has a single cause.
    info.n_groupkey = 2;
    info.groupkey = two;
    EXPECT_EQ(QNCtrl_KMKeyInfoPbToConf(&info, &conf), -EINVAL);
    info.n_groupkey = 1;
    info.keytype = 0;
    EXPECT_EQ(QNCtrl_KMKeyInfoPbToConf(&info, &conf), -EINVAL);
    info.keytype = 1;
    EXPECT_EQ(QNCtrl_KMKeyInfoPbToConf(&info, &conf), 0);
}

// The message's text form in the logs shows a key item's digest, never its key.
TEST(KeyItems, TextFormHidesTheKey)
{
    const std::string keyHex = Hex(kKey1), digest = std::string(64, 'd');
    // The digest is made of one letter that cannot be part of this key's hex text, so finding one
    // is no sign of the other.
    GroupItem g(0x12, {{1, keyHex, 32, 0, digest.c_str()}});
    KMGroupKeyItem *groups[] = {&g.Pb};
    KMKeyNotify n;
    kmkey_notify__init(&n);
    n.operationtype = 1;
    n.keytype = 1;
    n.n_groupkey = 1;
    n.groupkey = groups;
    CommKeyNotifyO2C o2c;
    comm_key_notify__o2_c__init(&o2c);
    o2c.kmkeynotify = &n;
    std::string line;
    // The formatter gets only the generic base message; the init calls above have set the
    // descriptors by which it finds the nested fields.
    ASSERT_TRUE(QN_FormatMaskedMsgLine(&o2c.base, &line));
    EXPECT_EQ(line.find(keyHex), std::string::npos) << line;
    EXPECT_NE(line.find(digest), std::string::npos) << line;
}

// Adds the send queue, in which the handler's replies can be counted. TearDown empties the queue
// first, so that no reply of one test is counted in the next.
class KeyNotify : public KeyGroups {
protected:
    void SetUp() override
    {
        KeyGroups::SetUp();
        ASSERT_TRUE(qnagenttest::SendQueueReady());
    }
    void TearDown() override
    {
        QN_FlushMsgQueue();
        KeyGroups::TearDown();
    }
    // Hands a notification to the handler in a fresh message buffer: the reply's send result.
    int Notify(uint32_t Op, uint32_t KeyType, std::vector<KMGroupKeyItem *> Groups)
    {
        KMKeyNotify n;
        kmkey_notify__init(&n);
        n.operationtype = Op;
        n.keytype = KeyType;
        n.n_groupkey = Groups.size();
        n.groupkey = Groups.data();
        CommKeyNotifyO2C o2c;
        comm_key_notify__o2_c__init(&o2c);
        o2c.kmkeynotify = &n;
        // The handler builds its reply in this buffer. When it returns 0 the buffer has gone to
        // the send queue and must not be freed here; on failure it still belongs to this function.
        QN_MSG *msg = QN_AllocMsg();
        const int rc = QNCtrl_KMKeyInfoCommKeyNotify(msg, &o2c);
        if (rc != 0)
            QN_FreeMsg(msg);
        return rc;
    }
};

// Rows run in order on one shared state: Delete has an effect only because Add came just before
// it. Notify returns the result of sending the reply, so it is 0 even for a notification that was
// refused, and the outcome shows in whether group 0x90 is held.
TEST_F(KeyNotify, AddsAndDeletesAndAlwaysAnswers)
{
    GroupItem a(0x90, {{1, Hex(kKey1), 32, 0, nullptr}, {2, Hex(Sm4(kKey1, kKey2)), 32, 0x9001, nullptr}});
    struct Case {
        const char *Name;
        uint32_t Op, KeyType;
        std::vector<KMGroupKeyItem *> Groups;
        bool Held;
    } cases[] = {
        {"Empty", 1, 1, {}, false},   {"KeyType2", 1, 2, {&a.Pb}, false}, {"Op0", 0, 1, {&a.Pb}, false},
        {"Add", 1, 1, {&a.Pb}, true}, {"Delete", 2, 1, {&a.Pb}, false},
    };
    for (const Case &c : cases) {
        // Emptied for each row, so a size of 1 means exactly one reply to this notification.
        QN_FlushMsgQueue();
        EXPECT_EQ(Notify(c.Op, c.KeyType, c.Groups), 0) << c.Name;
        EXPECT_EQ(QN_MsgQueueSize(), 1u) << c.Name << ": answered";
        EXPECT_EQ(QNCtrl_KMKeyInfoIsGroupExist(0x90) != FALSE, c.Held) << c.Name;
    }
    EXPECT_EQ(KeyOfKid(0x9002), "<none>");
    // Key 2 was sent enciphered under 0x9001, a key of the same message, so this add covers the
    // whole path from hex text through deciphering to the KID lookup.
    ASSERT_EQ(Notify(1, 1, {&a.Pb}), 0);
    EXPECT_EQ(KeyOfKid(0x9002), kKey2);
    // The configuration task adds the same way.
    KMKeyInfo info;
    kmkey_info__init(&info);
    info.keytype = 1;
    KMGroupKeyItem *one[] = {&a.Pb};
    info.n_groupkey = 1;
    info.groupkey = one;
    EXPECT_EQ(QNCtrl_KMKeyInfoConfig(&info), 0);
    EXPECT_EQ(QNCtrl_KMKeyInfoConfig(nullptr), -EINVAL);
}

// The entries of the group file from its bytes, as "seq seq ...".
std::string GroupFileSeqs(const std::string &Bytes)
{
    // Reads the file's layout directly and not through the code under test: 8 bytes of group id, a
    // 4-byte count at offset 8, then 8-byte entries from offset 12, each starting with its
    // sequence number. The third entry, for example, is at 12 + 16 = 28. memcpy is used because
    // the string's bytes need not be aligned.
    std::string out;
    uint32_t n = 0;
    memcpy(&n, Bytes.data() + 8, 4);
    for (uint32_t i = 0; i < n && i < QNCTRL_KMKEYINFO_KEY_MAX; i++) {
        uint32_t seq = 0;
        memcpy(&seq, Bytes.data() + 12 + 8 * i, 4);
        out += (out.empty() ? "" : " ") + std::to_string(seq);
    }
    return out;
}

// A group whose keys come listed out of order (3, 1, 2; key 3 enciphered under key 2, key 2
// under key 1) is held with each key under its own KID, and its file is written in sequence
// order, as for the same group listed in order, so that it also reads right in an earlier build
// and after a restart. Numbers that leave a place without its key (a gap, one given twice, one
// beyond the count) are refused and answered.
TEST_F(KeyNotify, AGroupListedOutOfOrderIsHeldEachKeyUnderItsOwnKid)
{
    const std::string d1 = Sm3Hex(kKey1), d2 = Sm3Hex(kKey2), d3 = Sm3Hex(kKey3);
    // In list order this add would fail: key 3 comes first but needs key 2, which comes last and
    // itself needs key 1. It can succeed only if the keys are put in sequence order before they
    // are deciphered.
    GroupItem listed(0x91, {{3, Hex(Sm4(kKey2, kKey3)), 32, 0x9102, d3.c_str()},
                            {1, Hex(kKey1), 32, 0, d1.c_str()},
                            {2, Hex(Sm4(kKey1, kKey2)), 32, 0x9101, d2.c_str()}});
    QN_FlushMsgQueue();
    EXPECT_EQ(Notify(1, 1, {&listed.Pb}), 0);
    EXPECT_EQ(QN_MsgQueueSize(), 1u) << "answered";
    ASSERT_TRUE(QNCtrl_KMKeyInfoIsGroupExist(0x91));
    // Called once after the add and again after the restart, so both states must pass the same
    // checks. KID 0x9104 is one past the last key.
    const auto kidsGiveTheirKeys = [] {
        EXPECT_EQ(KeyOfKid(0x9101), kKey1);
        EXPECT_EQ(KeyOfKid(0x9102), kKey2);
        EXPECT_EQ(KeyOfKid(0x9103), kKey3);
        EXPECT_EQ(KeyOfKid(0x9104), "<none>");
        char digest[128];
        ASSERT_EQ(QNCtrl_KMKeyInfoGetActiveFirstKeyDigest(digest, sizeof(digest)), 0);
        EXPECT_EQ(std::string(digest), Sm3Hex(kKey1)) << "the first key is key 1";
    };
    kidsGiveTheirKeys();
    EXPECT_EQ(GroupFileSeqs(ReadFile(dir_.file("crypto/commkey_group"))), "1 2 3");
    // Both tables are emptied, so the second round of checks rests on the files alone.
    QNCtrl_KMKeyInfoResetForTest();
    QNCrypto_KeyTableReset();
    ASSERT_EQ(QNCtrl_KMKeyInfoInit(), 0);
    kidsGiveTheirKeys();

    const std::string hex = Hex(kKey2);
    struct Case {
        const char *Name;
        std::vector<KeyItemSpec> Keys;
    } refused[] = {
        {"Gap", {{1, hex, 32, 0, nullptr}, {3, hex, 32, 0, nullptr}}},
        {"Repeated", {{2, hex, 32, 0, nullptr}, {2, hex, 32, 0, nullptr}}},
        {"BeyondTheCount", {{2, hex, 32, 0, nullptr}}},
    };
    // A refused group still gets its one reply, is not held, and leaves group 0x91 in use.
    for (const Case &c : refused) {
        GroupItem g(0x92, c.Keys);
        QN_FlushMsgQueue();
        EXPECT_EQ(Notify(1, 1, {&g.Pb}), 0) << c.Name;
        EXPECT_EQ(QN_MsgQueueSize(), 1u) << c.Name << ": answered";
        EXPECT_FALSE(QNCtrl_KMKeyInfoIsGroupExist(0x92)) << c.Name;
        EXPECT_EQ(KeyOfKid(0x9101), kKey1) << c.Name << ": the held group stays";
    }
}

// A group file in which an earlier build wrote a group listed out of order (list order, each
// entry with its sequence number and its key file) is read with each KID giving its own key and
// written again in sequence order; one whose numbers leave a place without its key is refused,
// and no group is held from it.
TEST_F(KeyGroups, AGroupFileIsReadInTheOrderOfItsSequenceNumbers)
{
    Group g(0x63, {ClearKey(1, kKey1), ClearKey(2, kKey2), ClearKey(3, kKey3)});
    ASSERT_EQ(QNCtrl_KMKeyInfoGroupAdd(&g.Conf), 0);
    const std::string inOrder = ReadFile(dir_.file("crypto/commkey_group"));
    ASSERT_EQ(GroupFileSeqs(inOrder), "1 2 3");
    // The bytes of entries 0, 1 and 2, in the order given.
    const auto entries = [&inOrder](std::vector<int> Order, std::vector<uint32_t> Seqs = {}) {
        std::string b = inOrder;
        // Whole entries are copied from the untouched original, not from the string being changed,
        // so an entry already overwritten is not read again. Order 2, 0, 1 gives the sequence
        // numbers 3, 1, 2, each still with the rest of its entry.
        for (size_t i = 0; i < Order.size(); i++)
            b.replace(12 + 8 * i, 8, inOrder.substr(12 + 8 * static_cast<size_t>(Order[i]), 8));
        // Overwrites only the 4-byte number at the start of each entry, which allows numbers that
        // no rearrangement could give.
        for (size_t i = 0; i < Seqs.size(); i++)
            memcpy(&b[12 + 8 * i], &Seqs[i], 4);
        return b;
    };
    struct Case {
        const char *Name;
        std::string Bytes;
        int Rc;
    } cases[] = {
        {"InOrder", inOrder, 0},
        {"Listed312", entries({2, 0, 1}), 0},
        {"Listed321", entries({2, 1, 0}), 0},
        {"Gap", entries({0, 1, 2}, {1, 2, 4}), -EINVAL},
        {"Repeated", entries({0, 1, 2}, {1, 2, 2}), -EINVAL},
        {"Zero", entries({0, 1, 2}, {0, 2, 3}), -EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // Without these resets the keys of the previous row would still resolve and hide a failed
        // load.
        QNCtrl_KMKeyInfoResetForTest();
        QNCrypto_KeyTableReset();
        WriteFile(dir_.file("crypto/commkey_group"), c.Bytes);
        chmod(dir_.file("crypto/commkey_group").c_str(), 0600);
        EXPECT_EQ(QNCtrl_KMKeyInfoInit(), c.Rc);
        uint64_t gid = 0;
        QNCtrl_KMKeyInfoGetActiveGroupId(&gid);
        EXPECT_EQ(gid, c.Rc == 0 ? 0x63u : 0u);
        EXPECT_EQ(KeyOfKid(0x6301), c.Rc == 0 ? kKey1 : "<none>");
        EXPECT_EQ(KeyOfKid(0x6302), c.Rc == 0 ? kKey2 : "<none>");
        EXPECT_EQ(KeyOfKid(0x6303), c.Rc == 0 ? kKey3 : "<none>");
        if (c.Rc == 0) {
            // The rows listed 3 1 2 and 3 2 1 show that loading also writes the file anew, in
            // sequence order.
            EXPECT_EQ(GroupFileSeqs(ReadFile(dir_.file("crypto/commkey_group"))), "1 2 3") << "written in order";
        }
    }
}

} // namespace
