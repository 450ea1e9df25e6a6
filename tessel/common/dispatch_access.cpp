#include "tessel/common/dispatch_access.h"

#include "tessel/common/dispatch_frame.h"

namespace {

struct TypeRange {
    uint8_t Module;
    uint16_t First; // inclusive
    uint16_t Last;  // inclusive
};

// Reads, dumps and the capture switches, by module. Kept as ranges of the handlers' own types.
constexpr TypeRange kOwnerRequests[] = {
    // Memory, memory pool, version and buffer listings; type 5 sets the buffers.
    {QN_DISPATCH_MOD_DISPATCH, 1, 4},
    // Host tables, links, connections, global configuration, label switch, statistics, half
    // connections and engine diagnosis; adds, deletes and the global-argument update are not.
    {QN_DISPATCH_MOD_QNCONN, 4, 4},
    {QN_DISPATCH_MOD_QNCONN, 8, 8},
    {QN_DISPATCH_MOD_QNCONN, 12, 12},
    {QN_DISPATCH_MOD_QNCONN, 16, 16},
    {QN_DISPATCH_MOD_QNCONN, 18, 22},
    // Flow listing, rule listings and the LAN online count.
    {QN_DISPATCH_MOD_DATAPATH, 1, 2},
    {QN_DISPATCH_MOD_DATAPATH, 7, 7},
    {QN_DISPATCH_MOD_DATAPATH, 12, 12},
    {QN_DISPATCH_MOD_DATAPATH, 27, 27},
    // Interface, LAN and WAN listings and WAN statistics.
    {QN_DISPATCH_MOD_NETIO, 4, 4},
    {QN_DISPATCH_MOD_NETIO, 8, 8},
    {QN_DISPATCH_MOD_NETIO, 12, 13},
    // Capture on/off, state, folder and limits (the folder has its own check in the handler),
    // the virtual and local addresses and the address filters.
    {QN_DISPATCH_MOD_NETIO, 15, 20},
    {QN_DISPATCH_MOD_NETIO, 22, 26},
    // Access-name listing, existence and entry dump.
    {QN_DISPATCH_MOD_ACS, 4, 5},
    {QN_DISPATCH_MOD_ACS, 8, 8},
    // One set's listing; every other type runs set commands.
    {QN_DISPATCH_MOD_IPSET, 10, 10},
    // Engine setting reads and the flow listing.
    {QN_DISPATCH_MOD_ENGINE, 303, 311},
    {QN_DISPATCH_MOD_ENGINE, 314, 322},
    // The log modules' listing; type 1 sets levels and rate limits.
    {QN_DISPATCH_MOD_LOG, 2, 2},
    {QN_DISPATCH_MOD_RATELIMIT, 4, 4},
    {QN_DISPATCH_MOD_EXPFLOW, 1, 1},
    {QN_DISPATCH_MOD_STATS, 1, 1},
    {QN_DISPATCH_MOD_PROCESSOR, 1, 4},
};

} // namespace

bool QN_DispatchOwnerMay(uint8_t Module, uint16_t Type)
{
    for (const TypeRange &r : kOwnerRequests) {
        if (r.Module == Module && Type >= r.First && Type <= r.Last)
            return true;
    }
    return false;
}
