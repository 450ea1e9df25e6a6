// The datapath core's module start in its least form, replaced by the datapath core itself.
#include "qnconn/datapath_core.h"

#include <stddef.h>
#include <string.h>

#include <mutex>

#include "tessel/common/dispatch_server.h"
#include "tessel/common/imc_conf_server.h"
#include "qnconn/netio/qn_netio_xmit.h"
#include "qnconn/qn_processor.h"
#include "qnconn/qn_worker_dp.h"
#include "qnconn/qn_worker_input.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_log_file.h"

namespace {

int StartLog(void)
{
    return QN_LogModuleInit();
}

int StartPacketCache(void)
{
    return QN_OpaquePacketCacheInit();
}

int StartDispatch(void)
{
    return QN_DispatchServerInit(0, 0);
}

int StartImc(void)
{
    return QN_ImcConfServerInit();
}

struct Module {
    const char *Name;
    int (*Init)(void);
    void (*Exit)(void); // none when nothing is to be stopped
};

const Module kModules[] = {
    {"log", StartLog, QN_LogModuleExit},
    {"work queue", QN_WorkQueueInit, QN_WorkQueueExit},
    {"dispatch server", StartDispatch, QN_DispatchServerExit},
    {"IMC configuration server", StartImc, QN_ImcConfServerRelease},
    {"processors", QN_ProcessorInit, QN_ProcessorExit},
    {"packet cache", StartPacketCache, QN_OpaquePacketCacheRelease},
};
constexpr size_t kModuleCount = sizeof(kModules) / sizeof(kModules[0]);

// Modules started so far; start and stop come from the process's start-up and shutdown only.
std::mutex s_Lock;
size_t s_Started = 0;

void StopFrom(size_t Count)
{
    for (size_t i = Count; i-- > 0;) {
        if (kModules[i].Exit != nullptr)
            kModules[i].Exit();
    }
}

} // namespace

int QN_ModInit(void)
{
    std::lock_guard<std::mutex> guard(s_Lock);
    if (s_Started != 0)
        return 0;
    for (size_t i = 0; i < kModuleCount; i++) {
        int ret = kModules[i].Init();
        if (ret < 0) {
            QN_FileLog("<Error>datapath module %s failed to start(%d)\n", kModules[i].Name, ret);
            StopFrom(i);
            return ret;
        }
    }
    s_Started = kModuleCount;
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "datapath modules started\n");
    return 0;
}

void QN_ModExit(void)
{
    std::lock_guard<std::mutex> guard(s_Lock);
    StopFrom(s_Started);
    s_Started = 0;
}

int QN_DatapathInit(void)
{
    return QN_ModInit();
}

void QN_DatapathRelease(void)
{
    QN_ModExit();
}

// Pass-through pipeline: every packet leaves unchanged through the output its input record
// names; packets from a WAN without one go to the local host.
void QN_DpProcess(QN_OPAQUE_PACKET *Packet)
{
    QN_DP_WORKER_INPUT input;
    memcpy(&input, Packet->WorkerPriData, sizeof(input));
    bool fromWan = Packet->WorkerPriData[QN_DP_WORKER_FROM_WAN_OFFSET] != 0;
    if (input.OutType == QN_NETIO_TYPE_LOCAL || (input.OutType == QN_NETIO_TYPE_NONE && fromWan))
        QN_XmitPacketToLocal(Packet, 0, 0, 0);
    else
        QN_NetIoPacketXmit(Packet, input.OutId, input.OutType, 0);
}
