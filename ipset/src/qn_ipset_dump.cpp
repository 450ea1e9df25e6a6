// Dump lists: typed records that the set types append while they walk their tables, turned
// into text afterwards outside their locks.
#include <string.h>
#include <unistd.h>

#include "ipset/src/qn_ipset_internal.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_socket.h"

namespace {

// Builds linked lists of heap records and frees them again. NewRecord allocates a zeroed record
// and stamps its kind, a builder fills it in, and Append links it at the tail, so records keep the
// order of the calls. A failed allocation passes through as a null record and comes out of Append
// as -ENOMEM, with the list unchanged. No lock is taken here, so the list's owner must keep other
// threads off it.
template <typename T>
T *NewRecord(uint8_t Kind, size_t Extra = 0)
{
    T *rec = static_cast<T *>(QN_MemZeroAlloc_NoTrace(g_SetModID, sizeof(T) + Extra, 0));
    if (rec != nullptr)
        rec->Head.Kind = Kind;
    return rec;
}

// The null test sits here so that a builder can end with the same return on both paths. On success
// the list owns the record.
template <typename T>
int Append(T *Rec, QN_LIST_HEAD *List)
{
    if (Rec == nullptr)
        return -ENOMEM;
    QN_ListAddTail(&Rec->Head.List, List);
    return 0;
}

} // namespace

QN_LIST_HEAD *QN_DumpListAlloc(void)
{
    auto *head = static_cast<QN_LIST_HEAD *>(QN_MemZeroAlloc_NoTrace(g_SetModID, sizeof(QN_LIST_HEAD), 0));
    if (head != nullptr)
        QN_InitListHead(head);
    return head;
}

// Leaves the head empty and usable again. Each record is freed through the pointer to its head,
// which works only while Head is the first member of the record type.
void QN_DumpListFreeRecords(QN_LIST_HEAD *List)
{
    if (List == nullptr)
        return;
    QN_IPSET_DUMP_HEAD *rec, *next;
    QN_ListForEachEntrySafe(rec, next, List, List)
    {
        QN_ListDel(&rec->List);
        QN_MemFree_NoTrace(g_SetModID, rec);
    }
}

// Only for lists from QN_DumpListAlloc, as the head is freed too. A head on the stack must be
// emptied with QN_DumpListFreeRecords instead.
void QN_DumpListRelease(QN_LIST_HEAD *List)
{
    if (List == nullptr)
        return;
    QN_DumpListFreeRecords(List);
    QN_MemFree_NoTrace(g_SetModID, List);
}

int QN_DumpSetInfo2List(const char *Name, size_t NameLen, uint32_t SetId, uint8_t SetType, uint64_t Version,
                        uint64_t MemSize, uint32_t EntryNum, QN_LIST_HEAD *List)
{
    auto *rec = NewRecord<QN_IPSET_DUMP_SETINFO>(QN_IPSET_DUMP_TYPE_SETINFO);
    if (rec != nullptr) {
        rec->SetType = SetType;
        rec->SetId = SetId;
        rec->Version = Version;
        rec->MemSize = MemSize;
        rec->EntryNum = EntryNum;
        // At most 64 characters are copied and the NUL goes right after them, so the record's Name
        // must hold 65 bytes. An 80-character name with NameLen 100 is cut to 64.
        size_t n = Name != nullptr ? strnlen(Name, NameLen < 64 ? NameLen : 64) : 0;
        memcpy(rec->Name, Name, n);
        rec->Name[n] = '\0';
    }
    return Append(rec, List);
}

int QN_DumpIp2List(uint8_t IpType, const uint8_t *Addr, uint32_t RefCnt, QN_LIST_HEAD *List)
{
    auto *rec = NewRecord<QN_IPSET_DUMP_IP>(QN_IPSET_DUMP_TYPE_IP);
    if (rec != nullptr) {
        rec->IpType = IpType;
        // Sixteen bytes are read whatever IpType says, so a shorter address must still come in a
        // 16-byte buffer. The other address builders do the same.
        memcpy(rec->Addr, Addr, 16);
        rec->RefCnt = RefCnt;
    }
    return Append(rec, List);
}

int QN_DumpPort2List(uint16_t Port, uint16_t Count, QN_LIST_HEAD *List)
{
    auto *rec = NewRecord<QN_IPSET_DUMP_PORT>(QN_IPSET_DUMP_TYPE_PORT);
    if (rec != nullptr) {
        rec->Port = Port;
        rec->RefCnt = Count;
    }
    return Append(rec, List);
}

int QN_DumpIpPort2List(uint8_t IpType, const uint8_t *Addr, uint16_t Port, QN_LIST_HEAD *List)
{
    auto *rec = NewRecord<QN_IPSET_DUMP_IP_PORT>(QN_IPSET_DUMP_TYPE_IP_PORT);
    if (rec != nullptr) {
        rec->IpType = IpType;
        memcpy(rec->Addr, Addr, 16);
        rec->Port = Port;
    }
    return Append(rec, List);
}

int QN_DumpSubnet2List(uint8_t IpType, const uint8_t *Addr, uint8_t Mask, QN_LIST_HEAD *List)
{
    auto *rec = NewRecord<QN_IPSET_DUMP_NET>(QN_IPSET_DUMP_TYPE_NET);
    if (rec != nullptr) {
        rec->IpType = IpType;
        rec->Mask = Mask;
        memcpy(rec->Addr, Addr, 16);
    }
    return Append(rec, List);
}

int QN_DumpSubnetExtension2List(uint8_t IpType, const uint8_t *Addr, uint8_t Mask, uint32_t TimeOut,
                                uint32_t OriginalTtl, uint64_t AddTime, uint32_t OrchDomainSetId, uint32_t OrchIpSetId,
                                uint32_t OrchAppId, uint32_t TimeOutAct, uint32_t State, uint32_t HoldExpire,
                                uint16_t ExtLen, const void *Ext, QN_LIST_HEAD *List)
{
    // A null Ext forces the length to 0, so the record never claims bytes it does not hold. With
    // 12 extension bytes the allocation is 12 bytes longer than the struct, and ExtLen says 12.
    uint16_t len = Ext != nullptr ? ExtLen : 0;
    auto *rec = NewRecord<QN_IPSET_DUMP_NET_EXT>(QN_IPSET_DUMP_TYPE_NET_EXT, len);
    if (rec != nullptr) {
        rec->IpType = IpType;
        rec->Mask = Mask;
        memcpy(rec->Addr, Addr, 16);
        rec->TimeOut = TimeOut;
        rec->OriginalTtl = OriginalTtl;
        rec->AddTime = AddTime;
        rec->OrchDomainSetId = OrchDomainSetId;
        rec->OrchIpSetId = OrchIpSetId;
        rec->OrchAppId = OrchAppId;
        rec->TimeOutAct = TimeOutAct;
        rec->State = State;
        rec->HoldExpire = HoldExpire;
        rec->ExtLen = len;
        if (len != 0)
            memcpy(rec->Ext, Ext, len);
    }
    return Append(rec, List);
}

int QN_DumpMac2List(const uint8_t *Mac, QN_LIST_HEAD *List)
{
    auto *rec = NewRecord<QN_IPSET_DUMP_MAC>(QN_IPSET_DUMP_TYPE_MAC);
    if (rec != nullptr)
        memcpy(rec->Mac, Mac, 6);
    return Append(rec, List);
}

int QN_DumpSetId2List(uint32_t SetId, QN_LIST_HEAD *List)
{
    auto *rec = NewRecord<QN_IPSET_DUMP_SETID>(QN_IPSET_DUMP_TYPE_SETID);
    if (rec != nullptr)
        rec->SetId = SetId;
    return Append(rec, List);
}

// Loops because one write may take only part of the buffer: if the first call takes 4 of 10 bytes,
// the next starts at offset 4 with 6 left. A negative result is passed on as it is, and earlier
// parts may already be written. Len 0 returns 0 without a write.
int QN_IPSetDumpWriteBufToFile(int Fd, const char *Buf, size_t Len)
{
    size_t done = 0;
    while (done < Len) {
        QN_LEN_ERR_T n = QN_Write(Fd, Buf + done, Len - done);
        if (n < 0)
            return n;
        // Treated as an error, because done would not advance and the loop might never end.
        if (n == 0)
            return -EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}
