// The encrypted store: the path check and its key file, the access-unit table, the code map,
// the switches and the families that answer without storing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <sqlite3.h>

#include "librtc/rtc_client.h"
#include "tests/common/qn_test_common.h"

namespace {

using qntest::FileExists;
using qntest::ReadFile;
using qntest::TempDir;
using qntest::WriteFile;

// The test converter: the content is the access name itself.
int NameStrToConf(QN_AGENT_ACSNAME_CONF *Conf, const char *Str)
{
    // Content that starts with "bad" counts as unconvertible, which lets a test store a row that
    // fails when it is read back.
    if (strncmp(Str, "bad", 3) == 0)
        return -22;
    snprintf(Conf->AcsName, sizeof(Conf->AcsName), "%s", Str);
    return 0;
}

// Gives each test a database path, a key path and a log of its own, with both switches on. The
// path is not handed to the library here: a test does that itself, since that call creates or
// recreates the files and is often what is being tested.
class Store : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QN_AgentFileLogCtor(dir_.file("qn_agent.log").c_str(), nullptr), 0);
        ASSERT_EQ(QN_LibrtcMemModuleRegister(), 0);
        QN_DATA_CONTENT_TRANS_OP ops;
        memset(&ops, 0, sizeof(ops));
        ops.AcsNameStrToConf = NameStrToConf;
        QN_SetDbDataTransOp(&ops);
        QN_SetPersistentConfEnable(TRUE);
        QN_SetOrchPersistentConfEnable(TRUE);
        db_ = dir_.file("PersistentConf.db");
        key_ = db_ + ".key";
    }
    void TearDown() override
    {
        QN_SqliteCloseDbHandle();
        QN_SetPersistentConfEnable(FALSE);
        QN_LibrtcMemModuleUnregister();
        QN_AgentLogDtor();
    }
    int Add(const std::string &Name, uint64_t Version, const std::string &Content)
    {
        return QN_SqliteAcsUnitConfOp(Name.c_str(), Version, Content.c_str(), QN_SQL_CONF_OP_ADD);
    }
    // A null list becomes the one entry "<no list>", so that a failed or disabled read differs
    // from an empty table, which gives an empty vector.
    std::vector<std::string> Names()
    {
        std::vector<std::string> names;
        QN_PersistentConfList *list = QN_SqliteGetAcsUnitConf();
        if (list == nullptr) {
            names.push_back("<no list>");
            return names;
        }
        // The list is circular and ends when the walk is back at Head. The cast below needs the
        // link to be the first member of the node.
        for (QN_LIST_HEAD *p = list->Head.next; p != &list->Head; p = p->next)
            names.push_back(reinterpret_cast<QN_AcsNameConfNode *>(p)->AcsName.AcsName);
        EXPECT_EQ(list->Count, static_cast<int32_t>(names.size()));
        QN_SqliteConfListRelease(list);
        return names;
    }
    // Rows as a separate connection with the key file reads them: "name|version|content".
    std::vector<std::string> RawRows()
    {
        std::vector<std::string> rows;
        sqlite3 *db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        std::string key = ReadFile(key_);
        // The key has to be set before the first access. A wrong one is not noticed here but when
        // the statement is prepared, and the result is then no rows; finalizing the null statement
        // left by that does nothing.
        sqlite3_key(db, key.data(), static_cast<int>(key.size()));
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, "select name, version, content from accessunit order by name;", -1, &stmt,
                               nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW)
                rows.push_back(std::string(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0))) + "|" +
                               reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1)) + "|" +
                               reinterpret_cast<const char *>(sqlite3_column_text(stmt, 2)));
        }
        sqlite3_finalize(stmt);
        sqlite3_close_v2(db);
        return rows;
    }
    TempDir dir_;
    std::string db_;
    std::string key_;
};

TEST_F(Store, FirstStartCreatesDatabaseAndKeyFile0600)
{
    ASSERT_EQ(QN_SqliteSetDbPath(db_.c_str(), dir_.file("BakPersistentConf.db").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(db_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(key_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string key = ReadFile(key_);
    ASSERT_EQ(key.size(), 32u);
    for (char ch : key)
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch))) << key;
    EXPECT_FALSE(FileExists(dir_.file("BakPersistentConf.db")));
    // A missing database takes the same way as an unusable one: it is logged as not reachable and
    // then created anew.
    EXPECT_NE(ReadFile(dir_.file("qn_agent.log")).find(db_ + " not reachable, delete it"), std::string::npos);
    // The file is encrypted: its header is not SQLite's.
    EXPECT_EQ(ReadFile(db_).find("SQLite format 3"), std::string::npos);
}

TEST_F(Store, RowsQuotedTextsAndTheLargestVersion)
{
    ASSERT_EQ(QN_SqliteSetDbPath(db_.c_str(), nullptr), 0);
    EXPECT_EQ(Names(), std::vector<std::string>{}); // an empty table: a list with Count 0
    // Both texts would end an SQL string early if pasted in unescaped. The version is 2^64 - 1,
    // beyond a signed 64-bit integer, and must come back as 18446744073709551615, neither negative
    // nor rounded.
    EXPECT_EQ(Add("o'brien", UINT64_MAX, "o'brien'); drop table accessunit; --"), 0);
    EXPECT_EQ(Add("plain", 1, "plain"), 0);
    EXPECT_EQ(Add("plain", 2, "plain"), 0); // replaced, never two rows
    EXPECT_EQ(QN_SqliteAcsUnitConfOp("absent", 0, nullptr, QN_SQL_CONF_OP_DEL), 0);
    std::string big(10000, 'c');
    // Name and content are both 10000 characters, so a statement cut to a small fixed buffer would
    // fail or miss the row. The delete has to match the full name: a leftover would be a third row
    // below.
    EXPECT_EQ(Add(big, 3, big), 0);
    EXPECT_EQ(QN_SqliteAcsUnitConfOp(big.c_str(), 3, nullptr, QN_SQL_CONF_OP_DEL), 0);
    std::vector<std::string> rows = RawRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "o'brien|18446744073709551615|o'brien'); drop table accessunit; --");
    EXPECT_EQ(rows[1], "plain|2|plain");
    for (QN_SQL_CONF_OP op :
         {QN_SQL_CONF_OP_USPEC, QN_SQL_CONF_OP_POLICY_RESET_BY_SUPER, QN_SQL_CONF_OP_POLICY_RESET_ALL})
        EXPECT_EQ(QN_SqliteAcsUnitConfOp("x", 1, "x", op), -22);
    EXPECT_TRUE(QN_SqliteTableIsExistByName("accessunit", QN_SQL_CONF_DB_PEERNET));
    EXPECT_FALSE(QN_SqliteTableIsExistByName("ipset", QN_SQL_CONF_DB_MAIN));
    // Pasted raw into the query's condition, this name would make it true whatever tables exist;
    // FALSE shows that it is taken as a name.
    EXPECT_FALSE(QN_SqliteTableIsExistByName("x' or '1'='1", QN_SQL_CONF_DB_MAIN));
    // Rows survive a new connection, as after a restart.
    QN_SqliteCloseDbHandle();
    ASSERT_EQ(QN_SqliteSetDbPath(db_.c_str(), nullptr), 0);
    EXPECT_EQ(RawRows().size(), 2u);
}

// A row the converter refuses is left out and logged; the rows beside it are still read, and
// the refused one stays in the file.
TEST_F(Store, AnUnconvertibleRowIsLeftOutAndTheOthersRead)
{
    ASSERT_EQ(QN_SqliteSetDbPath(db_.c_str(), nullptr), 0);
    EXPECT_EQ(Add("a", 1, "a"), 0);
    EXPECT_EQ(Add("b", 1, "bad content"), 0);
    EXPECT_EQ(Add("c", 1, "c"), 0);
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(RawRows().size(), 3u);
    EXPECT_NE(ReadFile(dir_.file("qn_agent.log")).find("AcsNameStrToConf failed"), std::string::npos);
    EXPECT_TRUE(QN_IsPersistentConfEnable());
}

TEST_F(Store, UnusableFilesAndKeysAreRecreated)
{
    // After each Spoil the store must come back empty and usable. The replaced key has the right
    // length and characters, so it is decryption that fails. A FIFO blocks a plain open for
    // reading until a writer comes, so a type check made after such an open would hang the test.
    const struct {
        const char *Name;
        std::function<void(const std::string &Db, const std::string &Key)> Spoil;
    } cases[] = {
        {"garbage file", [](const std::string &Db, const std::string &) { WriteFile(Db, std::string(4096, 'g')); }},
        {"other key",
         [](const std::string &, const std::string &Key) { WriteFile(Key, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"); }},
        {"key file mode 0644", [](const std::string &, const std::string &Key) { chmod(Key.c_str(), 0644); }},
        {"key file too short", [](const std::string &, const std::string &Key) { WriteFile(Key, "short"); }},
        {"key file missing", [](const std::string &, const std::string &Key) { unlink(Key.c_str()); }},
        {"key is a symbolic link",
         [](const std::string &, const std::string &Key) {
             std::string target = Key + ".target";
             rename(Key.c_str(), target.c_str());
             symlink(target.c_str(), Key.c_str());
         }},
        {"database is a symbolic link",
         [](const std::string &Db, const std::string &) {
             std::string target = Db + ".target";
             WriteFile(target, "victim");
             unlink(Db.c_str());
             symlink(target.c_str(), Db.c_str());
         }},
        // What the desktop user may leave in its folder: nothing waits on it or writes into it.
        {"database is a FIFO",
         [](const std::string &Db, const std::string &) {
             unlink(Db.c_str());
             mkfifo(Db.c_str(), 0666);
         }},
        {"key is a FIFO",
         [](const std::string &, const std::string &Key) {
             unlink(Key.c_str());
             mkfifo(Key.c_str(), 0666);
         }},
        {"database is a second name of a file of root's",
         [](const std::string &Db, const std::string &) {
             std::string target = Db + ".target";
             // A hard link is a regular file to lstat, so the file type alone cannot tell it from
             // the store; the victim's text shows whether it was written through.
             WriteFile(target, "victim");
             unlink(Db.c_str());
             link(target.c_str(), Db.c_str());
         }},
        {"database is another user's file",
         [](const std::string &Db, const std::string &) {
             if (geteuid() == 0)
                 chown(Db.c_str(), 1, 1);
         }},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(QN_SqliteSetDbPath(db_.c_str(), nullptr), 0) << c.Name;
        // This row is the marker: if it is still listed after the spoiling, the old store was
        // reused. The connection is closed before the files are touched so that the next path call
        // has to open them afresh.
        ASSERT_EQ(Add("kept", 1, "kept"), 0) << c.Name;
        QN_SqliteCloseDbHandle();
        c.Spoil(db_, key_);
        EXPECT_EQ(QN_SqliteSetDbPath(db_.c_str(), nullptr), 0) << c.Name;
        EXPECT_EQ(Names(), std::vector<std::string>{}) << c.Name;
        struct stat st;
        // lstat looks at the name itself; stat would follow a link and report the regular file
        // behind it.
        ASSERT_EQ(lstat(key_.c_str(), &st), 0) << c.Name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.Name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.Name;
        ASSERT_EQ(lstat(db_.c_str(), &st), 0) << c.Name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.Name;
        EXPECT_TRUE(QN_IsPersistentConfEnable()) << c.Name;
        if (FileExists(db_ + ".target")) {
            EXPECT_EQ(ReadFile(db_ + ".target"), "victim") << c.Name;
        }
        unlink((db_ + ".target").c_str());
        unlink((key_ + ".target").c_str());
    }
}

// SQLite writes its journal beside the store, following a link at that name: a link planted
// there is removed, never written through, and the store keeps its rows.
TEST_F(Store, ALinkAtTheJournalIsRemoved)
{
    ASSERT_EQ(QN_SqliteSetDbPath(db_.c_str(), nullptr), 0);
    ASSERT_EQ(Add("kept", 1, "kept"), 0);
    QN_SqliteCloseDbHandle();
    std::string target = db_ + ".target";
    WriteFile(target, "victim");
    // Unlike the spoiled files above, a link at this name must not cost the rows: it is removed
    // and "kept" stays. The add of "more" is a write, for which SQLite opens its journal, so the
    // victim is compared after it.
    ASSERT_EQ(symlink(target.c_str(), (db_ + "-journal").c_str()), 0);
    EXPECT_EQ(QN_SqliteSetDbPath(db_.c_str(), nullptr), 0);
    EXPECT_EQ(Names(), std::vector<std::string>{"kept"});
    ASSERT_EQ(Add("more", 2, "more"), 0);
    EXPECT_EQ(ReadFile(target), "victim");
    struct stat st;
    // SQLite by default deletes the journal after a commit, so a missing file is fine; what must
    // not remain is the link.
    if (lstat((db_ + "-journal").c_str(), &st) == 0) {
        EXPECT_FALSE(S_ISLNK(st.st_mode));
    }
}

TEST_F(Store, PathRefusals)
{
    EXPECT_EQ(QN_SqliteSetDbPath("", nullptr), -22);
    EXPECT_EQ(QN_SqliteSetDbPath(nullptr, nullptr), -22);
    std::string base = dir_.path() + "/";
    // Fills the path up to exactly 255 characters, the longest one accepted; one more gives -75
    // (-EOVERFLOW on Linux). The key file beside it has a path of 255 + 4 = 259, so buffers for
    // derived names need more room than the limit.
    std::string p255 = base + std::string(255 - base.size(), 'd');
    EXPECT_EQ(QN_SqliteSetDbPath(p255.c_str(), nullptr), 0);
    EXPECT_EQ(QN_SqliteSetDbPath((p255 + "x").c_str(), nullptr), -75);
    // The path was cleared: no connection can be opened.
    EXPECT_EQ(Add("x", 1, "x"), -12);
    EXPECT_EQ(Names(), std::vector<std::string>{"<no list>"});
    EXPECT_EQ(QN_SqliteSetPeerNetDbPath("whatever", nullptr), 0);
}

TEST_F(Store, SwitchesGateEveryOperation)
{
    ASSERT_EQ(QN_SqliteSetDbPath(db_.c_str(), nullptr), 0);
    ASSERT_EQ(Add("a", 1, "a"), 0);
    EXPECT_TRUE(QN_IsOrchPersistentConfEnable());
    QN_SetOrchPersistentConfEnable(FALSE);
    EXPECT_FALSE(QN_IsOrchPersistentConfEnable());
    QN_SetOrchPersistentConfEnable(TRUE);
    QN_SetPersistentConfEnable(FALSE);
    // The second switch was just set to TRUE, yet the answer is FALSE: both switches have to be
    // on.
    EXPECT_FALSE(QN_IsOrchPersistentConfEnable());
    // With the main switch off an add answers 0 and writes nothing, so 0 does not prove that a row
    // was stored; the list at the end holds "a" alone.
    EXPECT_EQ(Add("b", 1, "b"), 0);
    EXPECT_EQ(Names(), std::vector<std::string>{"<no list>"});
    EXPECT_FALSE(QN_SqliteTableIsExistByName("accessunit", QN_SQL_CONF_DB_MAIN));
    QN_SetPersistentConfEnable(TRUE);
    EXPECT_EQ(Names(), std::vector<std::string>{"a"});
}

TEST_F(Store, ResultCodeMap)
{
    // SQLITE_ERROR and a group of others share -254. The map takes the exact value:
    // SQLITE_IOERR_READ is 10 + 256 = 266 and gives -254, although the plain SQLITE_IOERR (10)
    // gives -5.
    const struct {
        int Sqlite;
        int Code;
    } cases[] = {
        {SQLITE_OK, 0},         {SQLITE_INTERNAL, -22},    {SQLITE_NOTFOUND, -22},    {SQLITE_PROTOCOL, -22},
        {SQLITE_MISMATCH, -22}, {SQLITE_PERM, -1},         {SQLITE_CANTOPEN, -1},     {SQLITE_AUTH, -1},
        {SQLITE_ABORT, -5},     {SQLITE_IOERR, -5},        {SQLITE_BUSY, -16},        {SQLITE_LOCKED, -16},
        {SQLITE_CORRUPT, -16},  {SQLITE_NOMEM, -12},       {SQLITE_READONLY, -30},    {SQLITE_FULL, -28},
        {SQLITE_NOLFS, -253},   {SQLITE_ERROR, -254},      {SQLITE_INTERRUPT, -254},  {SQLITE_EMPTY, -254},
        {SQLITE_SCHEMA, -254},  {SQLITE_TOOBIG, -254},     {SQLITE_CONSTRAINT, -254}, {SQLITE_MISUSE, -254},
        {SQLITE_NOTADB, -254},  {SQLITE_IOERR_READ, -254},
    };
    for (const auto &c : cases)
        EXPECT_EQ(_QN_SqliteConvertErrorCode(c.Sqlite), c.Code) << c.Sqlite;
    // A busy handler that returns 0 tells SQLite to stop waiting; the second argument is the
    // number of earlier calls for the same lock.
    EXPECT_EQ(_QN_SqliteBusyHandler(nullptr, 11), 0);
}

TEST_F(Store, LockedFileWaitsOutTheBusyHandlerAndIsKept)
{
    ASSERT_EQ(QN_SqliteSetDbPath(db_.c_str(), nullptr), 0);
    ASSERT_EQ(Add("a", 1, "a"), 0);
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::string key = ReadFile(key_);
    sqlite3_key(other, key.data(), static_cast<int>(key.size()));
    // The exclusive transaction keeps the library's own connection from writing, so its add ends
    // in -16 (-EBUSY) after the waits. A busy file must not be taken for an unusable one, which
    // would be recreated and lose "a".
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(Add("b", 1, "b"), -16);
    sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close_v2(other);
    EXPECT_TRUE(QN_IsPersistentConfEnable());
    EXPECT_EQ(Names(), std::vector<std::string>{"a"});
}

TEST_F(Store, FamiliesWithoutConvertersStoreNothing)
{
    EXPECT_EQ(QN_RtcConnLinkAddPersistentConf(
                  reinterpret_cast<const QN_CONF_LINK *>("0123456789012345678901234567890123456789")),
              0);
    QN_CONF_WAN wan;
    memset(&wan, 0, sizeof(wan));
    EXPECT_EQ(QN_RtcWanAddPersistentConf(&wan), 0);
    EXPECT_EQ(QN_RtcWanDelPersistentconf(&wan), 0);
    // These answer null, not an empty list, so a caller has to check before walking it.
    EXPECT_EQ(QN_RtcWanGetAllPersistentconf(), nullptr);
    EXPECT_EQ(QN_RtcLanGetAllPersistentconf(), nullptr);
    EXPECT_EQ(QN_RtcConnLinkGetAllPersistentconf(), nullptr);
    EXPECT_EQ(QN_RtcShaperDelPersistentConf(3), 0);
    // Preset to 9 so that the 0 below is known to have been written by the call. The return code
    // is 0 even for a set that does not exist; the existence check is what tells.
    uint64_t version = 9;
    EXPECT_EQ(QN_RtcIpsetGetVersionByName("set", &version), 0);
    EXPECT_EQ(version, 0u);
    EXPECT_FALSE(QN_RtcIpsetIsExistByName("set"));
    // A null table leaves the registered one.
    QN_SetDbDataTransOp(nullptr);
    EXPECT_EQ(QN_GetDbDataTransOp()->AcsNameStrToConf, NameStrToConf);
    QN_SqliteConfListRelease(nullptr);
}

} // namespace
