// The built-in diagnostics module of the dispatch channel (module 1), answered by the
// datapath itself: memory-module usage, pool and packet usage, and the version.
#include <inttypes.h>
#include <string.h>

#include "tessel/common/dispatch_frame.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_mempool.h"
#include "tessel/common/qn_tessel_version.h"

QN_DISPATCH_DESC *QN_DispatchGetMemUsage(QN_DISPATCH_DESC *Desc)
{
    for (int id = 0; id < QN_MEM_MOD_MAX; id++) {
        if (!QN_MemIsModRegistered(id))
            continue;
        QN_USEAGE_INFO info;
        memset(&info, 0, sizeof(info));
        QN_MemGetUsage(id, &info);
        (void)QN_DispatchPrintf(Desc, "%s %d %d %d %d\n", info.Name, static_cast<int>(info.MemUsage),
                                static_cast<int>(info.MemCounter), static_cast<int>(info.VmemUsage),
                                static_cast<int>(info.VmemCounter));
    }
    return Desc;
}

QN_DISPATCH_DESC *QN_DispatchGetMemPoolUsage(QN_DISPATCH_DESC *Desc)
{
    (void)QN_DispatchPrintf(Desc, "PoolName                          Blocksize  BlockNum\n");
    for (int id = 0; id < QN_MEMPOOL_MAX; id++) {
        MEMPOOL_INFO info;
        memset(&info, 0, sizeof(info));
        QN_MemPoolUsageById(id, &info);
        if (info.Name[0] == '\0')
            continue;
        info.Name[sizeof(info.Name) - 1] = '\0';
        (void)QN_DispatchPrintf(Desc, "%-32s  %-9u  %-9u\n", info.Name, info.BlockSize, info.BlockNum);
    }

    (void)QN_DispatchPrintf(Desc, "%s",
                            "\nPktSrc                    Used                  Alloc                 Free              "
                            "    DP-Used(Beta)\n");
    (void)QN_DispatchPrintf(Desc, "%92s(Only support Drv Rx)\n", "");
    QN_OPAQUE_PACKET_USAGE usage;
    memset(&usage, 0, sizeof(usage));
    QN_GetOpaquePacketUsage(&usage);
    for (uint32_t i = 0; i < QN_OPAQUE_PACKET_SRC_CNT; i++) {
        QN_OPAQUE_PACKET_SRC_USAGE *src = &usage.Src[i];
        src->Desc[sizeof(src->Desc) - 1] = '\0';
        (void)QN_DispatchPrintf(Desc, "%-24s  %-20" PRIu64 "  %-20" PRIu64 "  %-20" PRIu64 "  %-20" PRIu64 "\n",
                                src->Desc, src->AllocCnt - src->FreeCnt, src->AllocCnt, src->FreeCnt, src->DpUsedCnt);
    }
    return Desc;
}

QN_DISPATCH_DESC *QN_DispatchGetVersion(QN_DISPATCH_DESC *Desc)
{
    (void)QN_DispatchPrintf(Desc, "Version:%s    Version Type:%s\n", QN_TESSEL_VERSION,
                            QN_TesselGetVersionTypeString());
    return Desc;
}

QN_DISPATCH_DESC *_QN_DispatchModFunc(QN_DISPATCH_DESC *Desc)
{
    if (Desc == nullptr || Desc->Buff == nullptr)
        return nullptr;
    switch (QN_DispatchHeader(Desc)->Type) {
    case QN_DISPATCH_TYPE_DISPATCH_GET_MEMUSEAGE:
        return QN_DispatchGetMemUsage(Desc);
    case QN_DISPATCH_TYPE_DISPATCH_GET_MEMPOOLUSEAGE:
        return QN_DispatchGetMemPoolUsage(Desc);
    case QN_DISPATCH_TYPE_DISPATCH_GET_VERSION:
        return QN_DispatchGetVersion(Desc);
    default:
        return Desc;
    }
}
