// The datapath core's module start in its least form, replaced by the datapath core itself.
#include "qnconn/datapath_core.h"

#include <stddef.h>

#include <mutex>

#include "tessel/common/dispatch_server.h"
#include "tessel/common/imc_conf_server.h"
#include "qnconn/processor_mem.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_log_file.h"

namespace {

int StartLog(void)
{
    return QN_LogModuleInit();
}

int StartProcessorMem(void)
{
    // Registered now, so the memory listings show it from the start; it stays for the process.
    int32_t id = QN_ProcessorMemModId();
    return id < 0 ? id : 0;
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
    {"processor memory", StartProcessorMem, nullptr},
    {"dispatch server", StartDispatch, QN_DispatchServerExit},
    {"IMC configuration server", StartImc, QN_ImcConfServerRelease},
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
