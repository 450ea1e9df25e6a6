#include "channels_standin.h"

#include <atomic>

#include "qn_log_file.h"

namespace {

std::atomic<uint32_t> s_DispatchPorts{(54321U << 16) | 54322U};
std::atomic<uint32_t> s_ImcPorts{(55435U << 16) | 55436U};

} // namespace

__attribute__((weak)) void QN_DispatchSetServerPort(uint16_t ConfigPort, uint16_t NotifyPort)
{
    s_DispatchPorts = (static_cast<uint32_t>(ConfigPort) << 16) | NotifyPort;
}

__attribute__((weak)) void QN_DispatchGetServerPort(uint16_t *ConfigPort, uint16_t *NotifyPort)
{
    uint32_t v = s_DispatchPorts;
    if (ConfigPort != nullptr)
        *ConfigPort = static_cast<uint16_t>(v >> 16);
    if (NotifyPort != nullptr)
        *NotifyPort = static_cast<uint16_t>(v);
}

__attribute__((weak)) void QN_ImcSetServerPort(uint16_t ConfigPort, uint16_t ReportPort)
{
    s_ImcPorts = (static_cast<uint32_t>(ConfigPort) << 16) | ReportPort;
}

__attribute__((weak)) void QN_ImcGetServerPort(uint16_t *ConfigPort, uint16_t *ReportPort)
{
    uint32_t v = s_ImcPorts;
    if (ConfigPort != nullptr)
        *ConfigPort = static_cast<uint16_t>(v >> 16);
    if (ReportPort != nullptr)
        *ReportPort = static_cast<uint16_t>(v);
}

__attribute__((weak)) void QN_DispatchServerSetOwner(uid_t Uid)
{
    (void)Uid;
}

__attribute__((weak)) int QN_ImcConfSet(uint8_t Mod, uint16_t OpType, const void *Data, size_t DataBytes)
{
    (void)Data;
    QN_FileLog("<Warn>IMC set (module %u, operation %u, %zu bytes) not sent: no IMC client\n", Mod, OpType,
               DataBytes);
    return -107;
}
