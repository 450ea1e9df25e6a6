#include "librtc/rtc_sqlite.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include <sqlite3.h>

#include "librtc/agent_log.h"
#include "librtc/rtc_mem.h"
#include "librtc/rtc_persistent.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_trusted_file.h"

#ifndef SQLITE_HAS_CODEC
#error "the store needs SQLCipher's codec (build with -DSQLITE_HAS_CODEC)"
#endif

namespace {

std::atomic<BOOL> s_PersistentConfEnable{FALSE};
std::atomic<BOOL> s_OrchPersistentConfEnable{TRUE};

// Guards everything below: the path, the key, the connection and its lazy open. Recursive so
// that an operation may re-check the file while it holds the connection.
std::recursive_mutex sg_DbLock;
char sg_DBPath[QN_SQL_DB_PATH_LEN];
std::string sg_DbKey;
sqlite3 *sg_DbHandle = nullptr;
BOOL s_HasAccessUnitTable = FALSE;

const char kCreateAcsUnitTbl[] =
    "CREATE TABLE if not exists \"accessunit\" (\"name\" TEXT NOT NULL,\"version\" TEXT NOT "
    "NULL,\"content\" TEXT NOT NULL, PRIMARY KEY (name));";
const char kAddAcsUnit[] = "insert or replace into accessunit values (?1, ?2, ?3);";
const char kDelAcsUnit[] = "delete from accessunit where name = ?1;";
const char kQueryAcsUnit[] = "select content from accessunit;";
const char kTableExists[] = "select name from sqlite_master where type ='table' and name = ?1;";
const char *const sg_SqliteOpStr[QN_SQL_CONF_OP_MAX] = {"", "Add", "Delete", "", ""};

const char kKeyChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// What a look at the database file found.
enum DbState {
    DB_OK,        // opens, keyed, an "ok" integrity row
    DB_MISSING,   // no file
    DB_UNUSABLE,  // not a database, keyed otherwise, damaged, or no "ok" row
    DB_TRANSIENT, // locked, refused, I/O or memory failure: the file may be good
};

const char *ErrText(sqlite3 *Db)
{
    const char *msg = Db != nullptr ? sqlite3_errmsg(Db) : nullptr;
    return msg != nullptr && msg[0] != '\0' ? msg : "No Err Msg";
}

BOOL IsKeyText(const char *Key, size_t Len)
{
    if (Len != QN_SQL_DB_KEY_LEN)
        return FALSE;
    for (size_t i = 0; i < Len; i++)
        if (strchr(kKeyChars, Key[i]) == nullptr || Key[i] == '\0')
            return FALSE;
    return TRUE;
}

std::string KeyPath(void)
{
    return std::string(sg_DBPath) + QN_SQL_DB_KEY_SUFFIX;
}

// A symbolic link at a name the store owns is removed, never followed: the work folder may
// belong to the desktop user. So is anything else that is not a file of ours (a FIFO that would
// hang the open, another user's file, a second name of a file of root's that the store would
// write): the store is then made anew.
void DropSymlink(const std::string &Path)
{
    struct stat st;
    if (lstat(Path.c_str(), &st) != 0)
        return;
    const char *why = S_ISLNK(st.st_mode)      ? "is a symbolic link"
                      : !S_ISREG(st.st_mode)   ? "is not a regular file"
                      : st.st_uid != geteuid() ? "is not owned by root"
                      : st.st_nlink != 1       ? "has more than one link"
                                               : nullptr;
    if (why != nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "%s %s, removed\n", Path.c_str(), why);
        unlink(Path.c_str());
    }
}

// Reads the key file: TRUE with *Key set when it is a regular file of ours, mode 0600, holding
// 32 letters and digits.
BOOL ReadKeyFile(const std::string &Path, std::string *Key)
{
    std::string text;
    if (QN_TrustedFileRead(Path.c_str(), QN_SQL_DB_KEY_LEN, QN_FILE_TRUST_SECRET, &text, nullptr) != 0)
        return FALSE;
    BOOL ok = text.size() == QN_SQL_DB_KEY_LEN && IsKeyText(text.data(), text.size());
    if (ok)
        Key->assign(text);
    explicit_bzero(&text[0], text.size());
    return ok;
}

// Makes a new key file: 32 letters and digits drawn without bias from getrandom. 0 or a
// negative errno value.
int CreateKeyFile(const std::string &Path, std::string *Key)
{
    std::string key;
    while (key.size() < QN_SQL_DB_KEY_LEN) {
        unsigned char rnd[64];
        ssize_t n = getrandom(rnd, sizeof(rnd), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        // 62 characters: bytes from 248 up would favour the first ones, so they are drawn again.
        for (ssize_t i = 0; i < n && key.size() < QN_SQL_DB_KEY_LEN; i++)
            if (rnd[i] < 248)
                key.push_back(kKeyChars[rnd[i] % 62]);
    }
    int fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -errno;
    int rc = 0;
    if (fchmod(fd, 0600) != 0 || write(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size()))
        rc = errno != 0 ? -errno : -EIO;
    if (close(fd) != 0 && rc == 0)
        rc = -errno;
    if (rc != 0) {
        unlink(Path.c_str());
        return rc;
    }
    *Key = key;
    return 0;
}

// Creates the database file (empty, 0600) when it is missing, before SQLite opens it: 0 or a
// negative errno value.
// Clears the store's names of what is not ours, before SQLite opens them: SQLite follows a link
// and writes into whatever lies at the store's name and at its journal's beside it.
void DropForeignDbFiles(void)
{
    DropSymlink(sg_DBPath);
    for (const char *suffix : {"-journal", "-wal", "-shm"})
        DropSymlink(std::string(sg_DBPath) + suffix);
}

int EnsureDbFile(void)
{
    DropForeignDbFiles();
    int fd = open(sg_DBPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    return errno == EEXIST ? 0 : -errno;
}

DbState StateOfCode(int Code)
{
    switch (Code & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        return DB_UNUSABLE;
    default:
        return DB_TRANSIENT;
    }
}

// Runs "PRAGMA integrity_check;": 0 when an "ok" row came and the statement succeeded, the
// mapped code when it failed after one, -22 when no "ok" row came. *Raw: the SQLite result.
int IntegrityCheck(sqlite3 *Db, int *Raw)
{
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(Db, "PRAGMA integrity_check;", -1, &stmt, nullptr);
    BOOL ok = FALSE;
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const unsigned char *text = sqlite3_column_text(stmt, 0);
            if (text == nullptr)
                continue;
            if (strcasecmp(reinterpret_cast<const char *>(text), "ok") == 0)
                ok = TRUE;
            else
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Sqlite integrity_check failed\n");
        }
        if (rc == SQLITE_DONE)
            rc = SQLITE_OK;
    }
    sqlite3_finalize(stmt);
    *Raw = rc;
    if (rc != SQLITE_OK)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Sqlite integrity_check falied(ret: %d)\n", _QN_SqliteConvertErrorCode(rc));
    if (!ok)
        return -EINVAL;
    return _QN_SqliteConvertErrorCode(rc);
}

// Opens, keys, installs the busy handler and checks a connection. 0 with *Db set, or the code
// (*Raw: the SQLite result that failed, SQLITE_OK when only the "ok" row was missing).
int OpenDb(sqlite3 **Db, int Flags, int *Raw)
{
    *Raw = SQLITE_OK;
    if (sg_DBPath[0] == '\0')
        return -EINVAL;
    if (sg_DbKey.size() != QN_SQL_DB_KEY_LEN) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Decryption database key generation failed(ret: %d)\n", -ENOKEY);
        return -ENOKEY;
    }
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(sg_DBPath, &db, Flags | SQLITE_OPEN_FULLMUTEX, nullptr);
    int code = 0;
    if (rc != SQLITE_OK) {
        *Raw = rc;
        code = _QN_SqliteConvertErrorCode(rc);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Open db %s failed(ret: %d %s)\n", sg_DBPath, -rc, ErrText(db));
    } else if ((rc = sqlite3_key(db, sg_DbKey.data(), static_cast<int>(sg_DbKey.size()))) != SQLITE_OK) {
        *Raw = rc;
        code = _QN_SqliteConvertErrorCode(rc);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Decrypt database failed(ret: %d %s)\n", -rc, ErrText(db));
    } else if ((rc = sqlite3_busy_handler(db, _QN_SqliteBusyHandler, db)) != SQLITE_OK) {
        *Raw = rc;
        code = _QN_SqliteConvertErrorCode(rc);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set busy handler failed(ret: %d %s)\n", -rc, ErrText(db));
    } else if ((code = IntegrityCheck(db, Raw)) != 0) {
        // logged by the check
    } else if ((rc = sqlite3_exec(db, "PRAGMA synchronous = OFF;", nullptr, nullptr, nullptr)) != SQLITE_OK) {
        *Raw = rc;
        code = _QN_SqliteConvertErrorCode(rc);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set synchronous off failed(ret: %d %s)\n", -rc, ErrText(db));
    }
    if (code != 0) {
        sqlite3_close_v2(db);
        return code;
    }
    *Db = db;
    return 0;
}

// What the file at the path is like now, through a read-only test connection.
DbState ProbeDb(void)
{
    if (sg_DBPath[0] == '\0')
        return DB_UNUSABLE;
    struct stat st;
    if (lstat(sg_DBPath, &st) != 0)
        return errno == ENOENT ? DB_MISSING : DB_TRANSIENT;
    if (!S_ISREG(st.st_mode))
        return DB_UNUSABLE;
    sqlite3 *db = nullptr;
    int raw = SQLITE_OK;
    int rc = OpenDb(&db, SQLITE_OPEN_READONLY, &raw);
    if (rc == 0) {
        sqlite3_close_v2(db);
        return DB_OK;
    }
    if (raw == SQLITE_OK) // ran, but no "ok" row
        return DB_UNUSABLE;
    return StateOfCode(raw);
}

sqlite3 *GetDbHandle(void)
{
    if (sg_DbHandle != nullptr)
        return sg_DbHandle;
    if (EnsureDbFile() != 0)
        return nullptr;
    sqlite3 *db = nullptr;
    int raw = SQLITE_OK;
    if (OpenDb(&db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &raw) == 0)
        sg_DbHandle = db;
    return sg_DbHandle;
}

void CloseDbHandle(void)
{
    if (sg_DbHandle != nullptr)
        sqlite3_close_v2(sg_DbHandle);
    sg_DbHandle = nullptr;
    s_HasAccessUnitTable = FALSE;
}

// After a failed statement: when the file itself has become unusable, persistence is off for
// the rest of the run. A busy or locked statement says nothing about the file.
void DbErrorCheck(int Raw)
{
    int primary = Raw & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        return;
    if (ProbeDb() == DB_OK)
        return;
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Integrity check error, disable persistent switch\n");
    s_PersistentConfEnable.store(FALSE);
    QN_SqliteDbHandleThreadExit();
}

// Runs one statement with up to three text parameters; rows are not read. SQLite's result.
int RunStmt(sqlite3 *Db, const char *Sql, const char *P1, size_t P1Len, const char *P2, const char *P3)
{
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(Db, Sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    if (P1 != nullptr)
        rc = sqlite3_bind_text(stmt, 1, P1, static_cast<int>(P1Len), SQLITE_TRANSIENT);
    if (rc == SQLITE_OK && P2 != nullptr)
        rc = sqlite3_bind_text(stmt, 2, P2, -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK && P3 != nullptr)
        rc = sqlite3_bind_text(stmt, 3, P3, -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        if (rc == SQLITE_DONE)
            rc = SQLITE_OK;
    }
    sqlite3_finalize(stmt);
    return rc;
}

// Creates "accessunit" when this connection has not seen it yet; its result is not tested, the
// statement that follows reports any failure.
void EnsureAcsUnitTable(sqlite3 *Db)
{
    if (s_HasAccessUnitTable)
        return;
    if (!QN_SqliteTableIsExistByName(QN_SQL_ACS_UNIT_TBL, QN_SQL_CONF_DB_MAIN))
        sqlite3_exec(Db, kCreateAcsUnitTbl, nullptr, nullptr, nullptr);
    s_HasAccessUnitTable = TRUE;
}

} // namespace

int _QN_SqliteConvertErrorCode(int ErrCode)
{
    switch (ErrCode) {
    case SQLITE_OK:
        return 0;
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND:
    case SQLITE_PROTOCOL:
    case SQLITE_MISMATCH:
        return -EINVAL;
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH:
        return -EPERM;
    case SQLITE_ABORT:
    case SQLITE_IOERR:
        return -EIO;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CORRUPT:
        return -EBUSY;
    case SQLITE_NOMEM:
        return -ENOMEM;
    case SQLITE_READONLY:
        return -EROFS;
    case SQLITE_FULL:
        return -ENOSPC;
    case SQLITE_NOLFS:
        return QN_SQL_ERR_NOLFS;
    default:
        return QN_SQL_ERR_OTHER;
    }
}

int32_t _QN_SqliteBusyHandler(void *Udp, int Count)
{
    (void)Udp;
    if (Count > QN_SQL_BUSY_RETRY_MAX)
        return 0;
    usleep(QN_SQL_BUSY_WAIT_MS * 1000);
    return Count + 1;
}

void QN_SetPersistentConfEnable(BOOL Enable)
{
    s_PersistentConfEnable.store(Enable);
}

BOOL QN_IsPersistentConfEnable(void)
{
    return s_PersistentConfEnable.load();
}

void QN_SetOrchPersistentConfEnable(BOOL Enable)
{
    s_OrchPersistentConfEnable.store(Enable);
}

BOOL QN_IsOrchPersistentConfEnable(void)
{
    return s_PersistentConfEnable.load() && s_OrchPersistentConfEnable.load();
}

int QN_SqliteSetDbPath(const char *DBPath, const char *BakDBPath)
{
    (void)BakDBPath;
    if (DBPath == nullptr || DBPath[0] == '\0')
        return -EINVAL;
    std::lock_guard<std::recursive_mutex> guard(sg_DbLock);
    // A path set again (the older-layout check removed the file) starts from a new connection.
    CloseDbHandle();
    if (strlen(DBPath) >= sizeof(sg_DBPath)) {
        sg_DBPath[0] = '\0';
        return -EOVERFLOW;
    }
    QN_SafeStrCopy(sg_DBPath, sizeof(sg_DBPath), DBPath);

    const std::string keyPath = KeyPath();
    DropSymlink(keyPath);
    DropForeignDbFiles();
    BOOL recreate = FALSE;
    if (!ReadKeyFile(keyPath, &sg_DbKey)) {
        // Another passphrase: the stored rows cannot be read, the file is made anew.
        sg_DbKey.clear();
        unlink(keyPath.c_str());
        int rc = CreateKeyFile(keyPath, &sg_DbKey);
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create %s failed(%d:%s), disable persistent switch\n", keyPath.c_str(),
                         rc, strerror(-rc));
            s_PersistentConfEnable.store(FALSE);
            return 0;
        }
        recreate = TRUE;
    }

    DbState state = recreate ? DB_UNUSABLE : ProbeDb();
    if (state == DB_OK)
        return 0;
    if (state == DB_TRANSIENT) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s can not be checked now, kept; disable persistent switch\n", sg_DBPath);
        s_PersistentConfEnable.store(FALSE);
        return 0;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s not reachable, delete it\n", sg_DBPath);
    if (unlink(sg_DBPath) != 0 && errno != ENOENT)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Remove %s failed(%d:%s)\n", sg_DBPath, errno, strerror(errno));
    for (const char *suffix : {"-journal", "-wal", "-shm"})
        unlink((std::string(sg_DBPath) + suffix).c_str());
    if (GetDbHandle() == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create %s failed!\n", sg_DBPath);
        return -EPERM;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Create %s success!\n", sg_DBPath);
    return 0;
}

int QN_SqliteSetPeerNetDbPath(const char *DBPath, const char *BakDBPath)
{
    (void)DBPath;
    (void)BakDBPath;
    return 0;
}

void QN_SqliteDbHandleThreadInit(void) {}
void QN_SqliteDbHandleThreadExit(void) {}
void QN_SqlitePeerNetDbHandleThreadInit(void) {}
void QN_SqlitePeerNetDbHandleThreadExit(void) {}

void QN_SqliteCloseDbHandle(void)
{
    std::lock_guard<std::recursive_mutex> guard(sg_DbLock);
    CloseDbHandle();
}

BOOL QN_SqliteTableIsExistByName(const char *TblName, QN_SQL_CONF_DB DB)
{
    (void)DB;
    if (!s_PersistentConfEnable.load() || TblName == nullptr)
        return FALSE;
    std::lock_guard<std::recursive_mutex> guard(sg_DbLock);
    sqlite3 *db = GetDbHandle();
    if (db == nullptr)
        return FALSE;
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, kTableExists, -1, &stmt, nullptr);
    BOOL found = FALSE;
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(stmt, 1, TblName, -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
            if (sqlite3_column_count(stmt) > 0)
                found = TRUE;
        if (rc == SQLITE_DONE)
            rc = SQLITE_OK;
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_SqliteTableIsExistByName failed [TblName: %s](ret: %d %s)\n", TblName, -rc,
                     ErrText(db));
        DbErrorCheck(rc);
        return FALSE;
    }
    return found;
}

int _QN_SqliteCreateAllTables(void)
{
    if (!s_PersistentConfEnable.load())
        return 0;
    std::lock_guard<std::recursive_mutex> guard(sg_DbLock);
    sqlite3 *db = GetDbHandle();
    if (db == nullptr)
        return -ENOMEM;
    int rc = sqlite3_exec(db, kCreateAcsUnitTbl, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "create tmp table failed (ret: %d %s)\n", -rc, ErrText(db));
        CloseDbHandle();
        return _QN_SqliteConvertErrorCode(rc);
    }
    return 0;
}

void QN_SqliteConfListRelease(QN_PersistentConfList *ConfList)
{
    if (ConfList == nullptr)
        return;
    QN_LIST_HEAD *pos = ConfList->Head.next;
    while (pos != &ConfList->Head) {
        QN_LIST_HEAD *next = pos->next;
        QN_ListDel(pos);
        QN_LibrtcMemFree(pos);
        pos = next;
    }
    QN_LibrtcMemFree(ConfList);
}

int QN_SqliteAcsUnitConfOp(const char *Name, uint64_t Version, const char *Content, QN_SQL_CONF_OP Op)
{
    if (!s_PersistentConfEnable.load())
        return 0;
    if ((Op != QN_SQL_CONF_OP_ADD && Op != QN_SQL_CONF_OP_DEL) || Name == nullptr ||
        (Op == QN_SQL_CONF_OP_ADD && Content == nullptr))
        return -EINVAL;
    std::lock_guard<std::recursive_mutex> guard(sg_DbLock);
    sqlite3 *db = GetDbHandle();
    if (db == nullptr)
        return -ENOMEM;
    EnsureAcsUnitTable(db);
    // Decimal text: the whole range of the version survives, 18446744073709551615 included.
    const std::string version = std::to_string(Version);
    const size_t nameLen = strnlen(Name, QN_ACS_NAME_LEN);
    int rc = Op == QN_SQL_CONF_OP_ADD ? RunStmt(db, kAddAcsUnit, Name, nameLen, version.c_str(), Content)
                                      : RunStmt(db, kDelAcsUnit, Name, nameLen, nullptr, nullptr);
    if (rc == SQLITE_OK)
        return 0;
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s link failed [Name: %.*s Version: %lu](ret: %d %s)\n", sg_SqliteOpStr[Op],
                 static_cast<int>(nameLen), Name, static_cast<unsigned long>(Version), -rc, ErrText(db));
    DbErrorCheck(rc);
    return _QN_SqliteConvertErrorCode(rc);
}

QN_PersistentConfList *QN_SqliteGetAcsUnitConf(void)
{
    if (!s_PersistentConfEnable.load())
        return nullptr;
    QN_DATA_CONTENT_TRANS_OP *ops = QN_GetDbDataTransOp();
    if (ops->AcsNameStrToConf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "AcsNameStrToConf is not registered\n");
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(sg_DbLock);
    sqlite3 *db = GetDbHandle();
    if (db == nullptr)
        return nullptr;
    // A store that has no row yet has no table either: it reads as empty.
    EnsureAcsUnitTable(db);
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, kQueryAcsUnit, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "sqlite3_get_table acs unit failed (ret: %d %s)\n", -rc, ErrText(db));
        DbErrorCheck(rc);
        return nullptr;
    }
    auto *list = static_cast<QN_PersistentConfList *>(QN_LibrtcMemAlloc(sizeof(QN_PersistentConfList)));
    if (list == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "acsUnitList malloc error\n");
        sqlite3_finalize(stmt);
        return nullptr;
    }
    QN_InitListHead(&list->Head);
    list->Count = 0;
    int fail = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const char *content = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        auto *node = static_cast<QN_AcsNameConfNode *>(QN_LibrtcMemAlloc(sizeof(QN_AcsNameConfNode)));
        if (node == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "acsNameConf malloc error\n");
            fail = -ENOMEM;
            break;
        }
        memset(node, 0, sizeof(*node));
        // A row that cannot be read is left out, never the others with it: one unit missing
        // after a restart, not every one.
        if (ops->AcsNameStrToConf(&node->AcsName, content != nullptr ? content : "") != 0) {
            QN_LibrtcMemFree(node);
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "AcsNameStrToConf failed\n");
            continue;
        }
        QN_ListAddTail(&node->List, &list->Head);
        list->Count++;
    }
    if (fail == 0 && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "sqlite3_get_table acs unit failed (ret: %d %s)\n", -rc, ErrText(db));
        fail = _QN_SqliteConvertErrorCode(rc);
    }
    sqlite3_finalize(stmt);
    if (fail < 0) {
        QN_SqliteConfListRelease(list);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW)
            DbErrorCheck(rc);
        return nullptr;
    }
    return list;
}

int QN_SqliteAllConfStart(void)
{
    return 0;
}

int QN_SqliteAllConfEnd(void)
{
    return 0;
}

int QN_SqliteIpsetCreateTable(void)
{
    return 0;
}

int QN_SqliteBackUpDb(const char *OriginDbPath, const char *BakDbPath)
{
    (void)OriginDbPath;
    (void)BakDbPath;
    return 0;
}
