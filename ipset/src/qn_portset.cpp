// Port sets over all 65536 ports: bitmap:port (a bit per port) and cntarray:port (a counter
// per port, so several owners can add one port). Each operation holds the set's spin lock for
// its few instructions; nothing allocates after create.
#include <string.h>

#include <type_traits>

#include "ipset/src/qn_ipset_internal.h"
#include "tessel/common/qn_mem.h"

namespace {

typedef struct _QN_PORTSET_BITMAP {
    QN_SPINLOCK_T Lock;
    uint8_t Bitmap[8192];
    uint32_t EntryNum;
} QN_PORTSET_BITMAP;

typedef struct _QN_PORTSET_REFCNT {
    QN_SPINLOCK_T Lock;
    uint16_t RefCnt[65536];
    uint32_t EntryNum;
} QN_PORTSET_REFCNT;

const uint8_t s_MaskArrray[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};

template <bool Bitmap>
struct PortSet {
    typedef typename std::conditional<Bitmap, QN_PORTSET_BITMAP, QN_PORTSET_REFCNT>::type T;

    static int Check(void *Obj, const QN_CONF_IPSET_ENTRY *Entry)
    {
        if (Obj == nullptr || Entry == nullptr) {
            QN_IPSET_ERR("Parameter is error(Hashentry=%p, Element=%p)!", Obj, static_cast<const void *>(Entry));
            return -EINVAL;
        }
        if (Entry->EntryType != QN_CONF_IPSET_ENTRY_TYPE_PORT) {
            QN_IPSET_ERR("The entry type %u is not supported for the %s ipset.", Entry->EntryType,
                         Bitmap ? "bitmap" : "refcnt");
            return -EINVAL;
        }
        return 0;
    }

    static bool Has(const T *S, uint16_t Port)
    {
        if constexpr (Bitmap)
            return (S->Bitmap[Port / 8] & s_MaskArrray[Port % 8]) != 0;
        else
            return S->RefCnt[Port] != 0;
    }

    static void *Create(uint32_t)
    {
        T *s = static_cast<T *>(QN_VmemZeroAlloc(g_SetModID, sizeof(T)));
        if (s != nullptr)
            QN_SpinlockInit(&s->Lock);
        return s;
    }

    static void Destroy(uint32_t, void *Obj)
    {
        if (Obj == nullptr)
            return;
        QN_SpinlockDestroy(&static_cast<T *>(Obj)->Lock);
        QN_VmemFree(g_SetModID, Obj);
    }

    static int Add(uint32_t, void *Obj, const QN_CONF_IPSET_ENTRY *Entry)
    {
        int ret = Check(Obj, Entry);
        if (ret != 0)
            return ret;
        T *s = static_cast<T *>(Obj);
        uint16_t port = Entry->PortEntry.Port;
        QN_SpinGuard guard(&s->Lock);
        if constexpr (Bitmap) {
            if (Has(s, port))
                return -EEXIST;
            s->Bitmap[port / 8] |= s_MaskArrray[port % 8];
            s->EntryNum++;
        } else {
            if (s->RefCnt[port] == 0)
                s->EntryNum++;
            if (s->RefCnt[port] != UINT16_MAX)
                s->RefCnt[port]++;
        }
        return 0;
    }

    static int Del(uint32_t, void *Obj, const QN_CONF_IPSET_ENTRY *Entry)
    {
        int ret = Check(Obj, Entry);
        if (ret != 0)
            return ret;
        T *s = static_cast<T *>(Obj);
        uint16_t port = Entry->PortEntry.Port;
        QN_SpinGuard guard(&s->Lock);
        if (!Has(s, port))
            return -ENOENT;
        if constexpr (Bitmap) {
            s->Bitmap[port / 8] &= static_cast<uint8_t>(~s_MaskArrray[port % 8]);
            s->EntryNum--;
        } else {
            if (--s->RefCnt[port] == 0)
                s->EntryNum--;
        }
        return 0;
    }

    static int Query(uint32_t, void *Obj, const QN_CONF_IPSET_ENTRY *Entry, const QN_CONF_IPSET_QUERY_OPTION *,
                     QN_IPSET_QUERY_RESULT *)
    {
        int ret = Check(Obj, Entry);
        if (ret != 0)
            return ret;
        T *s = static_cast<T *>(Obj);
        QN_SpinGuard guard(&s->Lock);
        return Has(s, Entry->PortEntry.Port) ? 0 : -ENOENT;
    }

    static void Flush(uint32_t, void *Obj)
    {
        if (Obj == nullptr)
            return;
        T *s = static_cast<T *>(Obj);
        QN_SpinGuard guard(&s->Lock);
        s->EntryNum = 0;
        if constexpr (Bitmap)
            memset(s->Bitmap, 0, sizeof(s->Bitmap));
        else
            memset(s->RefCnt, 0, sizeof(s->RefCnt));
    }

    static size_t MemUsage(uint32_t, void *Obj) { return Obj != nullptr ? sizeof(T) : 0; }

    static int Dump(uint32_t, void *Obj, QN_LIST_HEAD *List)
    {
        if (Obj == nullptr || List == nullptr)
            return -EINVAL;
        T *s = static_cast<T *>(Obj);
        for (uint32_t p = 0; p < 65536; p++) {
            uint16_t count = 0;
            {
                QN_SpinGuard guard(&s->Lock);
                if (Has(s, static_cast<uint16_t>(p))) {
                    if constexpr (Bitmap)
                        count = 1;
                    else
                        count = s->RefCnt[p];
                }
            }
            if (count != 0) {
                int ret = QN_DumpPort2List(static_cast<uint16_t>(p), count, List);
                if (ret < 0)
                    return ret;
            }
        }
        return 0;
    }

    static int GetEntryNum(void *Obj, uint32_t *Num)
    {
        T *s = static_cast<T *>(Obj);
        QN_SpinGuard guard(&s->Lock);
        *Num = s->EntryNum;
        return 0;
    }

    static QN_SET_OPS MakeOps()
    {
        QN_SET_OPS ops{};
        ops.Create = Create;
        ops.Destroy = Destroy;
        ops.Add = Add;
        ops.Del = Del;
        ops.Query = Query;
        ops.Flush = Flush;
        ops.MemUsage = MemUsage;
        ops.Dump = Dump;
        ops.GetEntryNum = GetEntryNum;
        return ops;
    }
};

QN_SET_OPS s_PortSetBitmapOps = PortSet<true>::MakeOps();
QN_SET_OPS s_PortSetRefcntOps = PortSet<false>::MakeOps();

} // namespace

int QN_PortSetBitmapRegister(void)
{
    return QN_SetOpsRegister(QN_IPSET_TYPE_BITMAP_PORT, &s_PortSetBitmapOps);
}
void QN_PortSetBitmapUnregister(void)
{
    QN_SetOpsUnregister(QN_IPSET_TYPE_BITMAP_PORT);
}
int QN_PortSetRefcntRegister(void)
{
    return QN_SetOpsRegister(QN_IPSET_TYPE_CNTARRAY_PORT, &s_PortSetRefcntOps);
}
void QN_PortSetRefcntUnregister(void)
{
    QN_SetOpsUnregister(QN_IPSET_TYPE_CNTARRAY_PORT);
}
