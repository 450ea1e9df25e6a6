// Temporary id tables of the link and connection full configuration: 1024 buckets by the low ten
// bits of the identifier, one mutex each. Duplicates are allowed; a removal takes every copy.
#include "qnconn/conn/qn_conn_fullcfg.h"

#include <errno.h>

#include <mutex>
#include <new>
#include <vector>

#include "qnconn/conn/qn_conn_cfg.h"
#include "qnconn/conn/qn_conn_ctl.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_net.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"

namespace {

// Runs a mark and sweep over links and connections, with one set of table helpers working on two
// separate tables, each under its own lock. A start marks the existing objects by id, TableDel
// unmarks one, and TableDrain sweeps what remains with the callback it is given: a real delete at
// the end, an empty one on a stop. The _NL adds rely on the lock that the start functions take
// around the walk.
const uint32_t kBuckets = 1024;

struct TempIdTable {
    // Recursive because TableDrain calls out with the lock held: a delete that comes back to
    // TableDel on the same thread must not deadlock.
    std::recursive_mutex Lock;
    std::vector<uint32_t> Buckets[kBuckets];
    bool Inited = false;
};

TempIdTable s_LinkTempIdHashTable;
TempIdTable s_ConnTempIdHashTable;

void TableInit(TempIdTable &T)
{
    std::lock_guard<std::recursive_mutex> g(T.Lock);
    for (auto &b : T.Buckets)
        b.clear();
    T.Inited = true;
}

void TableExit(TempIdTable &T)
{
    std::lock_guard<std::recursive_mutex> g(T.Lock);
    // Swapping with an empty vector gives the storage back, where the clear() in TableInit may
    // keep the capacity for the next run.
    for (auto &b : T.Buckets)
        std::vector<uint32_t>().swap(b);
    T.Inited = false;
}

// Takes no lock although push_back may move the bucket's storage, so the caller must hold T.Lock.
// An id already present is added again.
int TableAdd(TempIdTable &T, uint32_t Id, const char *What)
{
    try {
        T.Buckets[Id & (kBuckets - 1)].push_back(Id);
    } catch (const std::bad_alloc &) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Failed to alloc %s temp id entry struct.\n", What);
        return -ENOMEM;
    }
    return 0;
}

void TableDel(TempIdTable &T, uint32_t Id)
{
    std::lock_guard<std::recursive_mutex> g(T.Lock);
    std::vector<uint32_t> &b = T.Buckets[Id & (kBuckets - 1)];
    // The index stays put after an erase because the next entry has moved into that place, and the
    // loop runs on to catch further copies. The whole id is compared since a bucket mixes ids: 1
    // and 1025 both land in bucket 1 (1025 & 1023 = 1).
    for (size_t i = 0; i < b.size();) {
        if (b[i] == Id)
            b.erase(b.begin() + static_cast<long>(i));
        else
            i++;
    }
}

// Takes every entry out, bucket by bucket; Delete runs for each when given.
template <typename F>
void TableDrain(TempIdTable &T, F Delete)
{
    std::lock_guard<std::recursive_mutex> g(T.Lock);
    for (auto &b : T.Buckets) {
        std::vector<uint32_t> ids;
        // The bucket is emptied before Delete runs, so a nested TableDel for the same id finds
        // nothing there and cannot disturb the vector being walked.
        ids.swap(b);
        for (uint32_t id : ids)
            Delete(id);
    }
}

} // namespace

void QN_LinkTempIdTableInit(void)
{
    TableInit(s_LinkTempIdHashTable);
}

void QN_LinkTempIdTableExit(void)
{
    TableExit(s_LinkTempIdHashTable);
}

int QN_LinkTempIdTableAdd_NL(uint32_t LinkId)
{
    return TableAdd(s_LinkTempIdHashTable, LinkId, "link");
}

void QN_LinkTempIdTableDel(uint32_t LinkId)
{
    TableDel(s_LinkTempIdHashTable, LinkId);
}

int QN_LinkGenerateTempIdTable(void)
{
    QN_LINK_TBL *tbl = QN_NetLinkDirTblGet(QN_ConnNetIdGet());
    if (tbl == nullptr)
        return QN_ERR_NONET;
    // The read section keeps links that are unlinked meanwhile from being freed under the walk.
    QN_RcuReadGuard rg;
    for (QN_LINK *l = tbl->LinkList.load(std::memory_order_acquire); l != nullptr;
         l = l->Next.load(std::memory_order_acquire))
        (void)QN_LinkTempIdTableAdd_NL(QN_LinkIdOf(l));
    return 0;
}

int QN_LinkFullConfigStart(void)
{
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "Link start full config.\n");
    // Held over the whole walk, so a TableDel from another thread waits until the table is filled
    // and cannot miss an id that is added just after it.
    std::lock_guard<std::recursive_mutex> g(s_LinkTempIdHashTable.Lock);
    return QN_LinkGenerateTempIdTable();
}

void QN_LinkFullConfigEnd(void)
{
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "Linke end full config.\n");
    // Read once, so the whole drain deletes from the same net.
    const uint8_t net = QN_ConnNetIdGet();
    TableDrain(s_LinkTempIdHashTable, [net](uint32_t Id) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "Delete left link and temp id(Link id:%u).\n", Id);
        (void)QN_LinkDel(net, Id, nullptr);
    });
}

void QN_LinkFullConfigStop(void)
{
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "Link stop full config.\n");
    TableDrain(s_LinkTempIdHashTable, [](uint32_t) {});
}

void QN_ConnTempIdTableInit(void)
{
    TableInit(s_ConnTempIdHashTable);
}

void QN_ConnTempIdTableExit(void)
{
    TableExit(s_ConnTempIdHashTable);
}

int QN_ConnTempIdTableAdd_NL(uint32_t ConnId)
{
    return TableAdd(s_ConnTempIdHashTable, ConnId, "connection");
}

void QN_ConnTempIdTableDel(uint32_t ConnId)
{
    TableDel(s_ConnTempIdHashTable, ConnId);
}

// Reports 0 in every case, while the link start can fail for want of a link table.
int QN_ConnFullConfigStart(void)
{
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "Connection start full config.\n");
    std::lock_guard<std::recursive_mutex> g(s_ConnTempIdHashTable.Lock);
    QN_ConnGenerateTempIdTable();
    return 0;
}

void QN_ConnFullConfigEnd(void)
{
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "Connection end full config.\n");
    // Each id has left the table before its delete runs and the result is dropped, so a failed
    // delete is not tried again from here.
    TableDrain(s_ConnTempIdHashTable, [](uint32_t Id) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "Delete left connection and temp id(conn id:%u).\n", Id);
        (void)QN_CtlConnDeleteById(Id);
    });
}

void QN_ConnFullConfigStop(void)
{
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "Connection stop full config.\n");
    TableDrain(s_ConnTempIdHashTable, [](uint32_t) {});
}

uint32_t QN_TempIdTableCount(uint8_t Which)
{
    // Any value other than 0 selects the connections. Copies of one id are counted separately.
    TempIdTable &t = Which == 0 ? s_LinkTempIdHashTable : s_ConnTempIdHashTable;
    std::lock_guard<std::recursive_mutex> g(t.Lock);
    size_t n = 0;
    for (const auto &b : t.Buckets)
        n += b.size();
    return static_cast<uint32_t>(n);
}
