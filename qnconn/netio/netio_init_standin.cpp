// Packet I/O's start, release and bypass switch in their least form. Replaced by packet I/O.
#include <atomic>

#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"

namespace {

std::atomic<uint32_t> s_Bypass{0};

} // namespace

int QN_NetIoInit(void)
{
    return QN_ModuleStandinStart("QN_NetIoInit");
}

void QN_NetIoReleaseStep1(void)
{
    s_Bypass.store(1);
}

void QN_NetIoReleaseStep2(void)
{
    QN_ModuleStandinStop("QN_NetIoInit");
}

void QN_NetIoRelease(void)
{
    QN_NetIoReleaseStep1();
    QN_NetIoReleaseStep2();
}

void QN_NetIoBypassSet(uint32_t On)
{
    s_Bypass.store(On);
}

uint32_t QN_NetIoIsBypass(void)
{
    return s_Bypass.load();
}
