#include "service/mem_info.h"

#include <string.h>

#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_mempool.h"
#include "tessel/linux-uspace/qn_log_file.h"

void QN_MemInfoShow(void)
{
    for (int id = 0; id < QN_MEM_MOD_MAX; id++) {
        QN_USEAGE_INFO info;
        memset(&info, 0, sizeof(info));
        QN_MemGetUsage(id, &info);
        if (info.MemCounter != 0)
            QN_FileLog("<Info>[meminfo]: %s[%d] memUsage=%d, memCount=%d\n", info.Name, id,
                       static_cast<int>(info.MemUsage), static_cast<int>(info.MemCounter));
    }
    for (int id = 0; id < 64; id++) {
        MEMPOOL_INFO info;
        memset(&info, 0, sizeof(info));
        QN_MemPoolUsageById(id, &info);
        if (info.BlockSize != 0)
            QN_FileLog("<Info>[mempool]: %s[%d] BlockNum=%d\n", info.Name, id, static_cast<int>(info.BlockNum));
    }
}
