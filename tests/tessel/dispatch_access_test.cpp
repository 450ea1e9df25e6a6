#include <gtest/gtest.h>

#include "tessel/common/dispatch_access.h"
#include "tessel/common/dispatch_frame.h"

namespace {

struct AccessCase {
    uint8_t Module;
    uint16_t Type;
    bool OwnerMay;
    const char *What;
};

// The owner reads, dumps and switches captures; every change of datapath state is root's.
const AccessCase kCases[] = {
    {QN_DISPATCH_MOD_DISPATCH, 3, true, "version"},
    {QN_DISPATCH_MOD_DISPATCH, 5, false, "set dispatch buffers"},
    {QN_DISPATCH_MOD_LOG, 2, true, "log listing"},
    {QN_DISPATCH_MOD_LOG, 1, false, "log level and rate limit"},
    {QN_DISPATCH_MOD_IPSET, 10, true, "one set's listing"},
    {QN_DISPATCH_MOD_IPSET, 1, false, "set commands (create, destroy, add)"},
    {QN_DISPATCH_MOD_IPSET, 11, false, "set version"},
    {QN_DISPATCH_MOD_QNCONN, 16, true, "tunnel dump the GUI reads"},
    {QN_DISPATCH_MOD_QNCONN, 17, false, "global arguments"},
    {QN_DISPATCH_MOD_QNCONN, 240, false, "connection-state acknowledgement"},
    {QN_DISPATCH_MOD_NETIO, 22, true, "virtual address the GUI reads"},
    {QN_DISPATCH_MOD_NETIO, 15, true, "capture on/off"},
    {QN_DISPATCH_MOD_NETIO, 17, true, "capture folder"},
    {QN_DISPATCH_MOD_NETIO, 1, false, "interface add"},
    {QN_DISPATCH_MOD_NETIO, 21, false, "virtual address set"},
    {QN_DISPATCH_MOD_NETIO, 14, false, "interface notification"},
    {QN_DISPATCH_MOD_DATAPATH, 1, true, "flow listing"},
    {QN_DISPATCH_MOD_DATAPATH, 28, false, "flush LAN online statistics"},
    {QN_DISPATCH_MOD_DATAPATH, 31, false, "flow revalidation"},
    {QN_DISPATCH_MOD_ENGINE, 303, true, "engine setting read"},
    {QN_DISPATCH_MOD_ENGINE, 3, false, "engine setting update"},
    {QN_DISPATCH_MOD_ACS, 1, false, "access name create"},
    {QN_DISPATCH_MOD_SECURITY, 1, false, "security keep-alive"},
    {QN_DISPATCH_MOD_STATS, 1, true, "statistics"},
    {QN_DISPATCH_MOD_PROCESSOR, 4, true, "transmit worker statistics"},
    {QN_DISPATCH_MOD_PROCESSOR, 5, false, "past the processor types"},
    {QN_DISPATCH_MOD_UNSPEC, 0, false, "module without handler"},
    {QN_DISPATCH_MOD_DEBUG, 1, false, "unlisted module"},
};

TEST(DispatchAccess, OwnerGetsReadsDumpsAndCaptureSwitchesOnly)
{
    for (const AccessCase &c : kCases)
        EXPECT_EQ(QN_DispatchOwnerMay(c.Module, c.Type), c.OwnerMay)
            << c.What << " (" << int(c.Module) << "/" << c.Type << ")";
}

} // namespace
