#include "tessel/common/dispatch_access.h"

#include <string.h>

#include <string>

#include "tessel/common/dispatch_engine.h"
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
    // Flow listing, rule listings (policy, SNAT, DNAT, DNS, DNS proxy, authentication) and the
    // LAN online count.
    {QN_DISPATCH_MOD_DATAPATH, 1, 2},
    {QN_DISPATCH_MOD_DATAPATH, 7, 7},
    {QN_DISPATCH_MOD_DATAPATH, 12, 12},
    {QN_DISPATCH_MOD_DATAPATH, 17, 17},
    {QN_DISPATCH_MOD_DATAPATH, 22, 22},
    {QN_DISPATCH_MOD_DATAPATH, 27, 27},
    {QN_DISPATCH_MOD_DATAPATH, 33, 33},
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
    // The engine's capture on/off (its file count, an engine command, is checked by its text);
    // engine setting reads and the flow listing.
    {QN_DISPATCH_MOD_ENGINE, QN_DISPATCH_TYPE_ENGINE_UPD_pcapEnable, QN_DISPATCH_TYPE_ENGINE_UPD_pcapEnable},
    {QN_DISPATCH_MOD_ENGINE, 303, 311},
    {QN_DISPATCH_MOD_ENGINE, 314, 322},
    // The log modules' listing; type 1 sets levels and rate limits.
    {QN_DISPATCH_MOD_LOG, 2, 2},
    {QN_DISPATCH_MOD_RATELIMIT, 4, 4},
    {QN_DISPATCH_MOD_EXPFLOW, 1, 1},
    {QN_DISPATCH_MOD_STATS, 1, 1},
    {QN_DISPATCH_MOD_PROCESSOR, 1, 4},
};

bool Blank(char C)
{
    return C == ' ' || C == '\t';
}

bool Digit(char C)
{
    return C >= '0' && C <= '9';
}

// Skips 1 to Max digits at *P; false when there are none or more.
bool SkipDigits(const char **P, int Max)
{
    int n = 0;
    while (Digit(**P) && n <= Max) {
        (*P)++;
        n++;
    }
    return n >= 1 && n <= Max;
}

// "engine=<n> pcapFileNum[:] <m>", blanks between, a line end or blanks after: read by the
// engine as nothing but the capture's file count. Anything else (another setting, a second
// word, a name that only begins the same) is not.
bool CaptureFileCountText(const char *Text, size_t Len)
{
    static const char kEngine[] = "engine=";
    static const char kName[] = "pcapFileNum";
    // The frame need not end in a NUL: the text up to one, or up to its length.
    const std::string t(Text, strnlen(Text, Len));
    const char *p = t.c_str();
    if (strncmp(p, kEngine, sizeof(kEngine) - 1) != 0)
        return false;
    p += sizeof(kEngine) - 1;
    if (!SkipDigits(&p, 3) || !Blank(*p))
        return false;
    while (Blank(*p))
        p++;
    if (strncmp(p, kName, sizeof(kName) - 1) != 0)
        return false;
    p += sizeof(kName) - 1;
    if (*p == ':')
        p++;
    if (!Blank(*p))
        return false;
    while (Blank(*p))
        p++;
    if (!SkipDigits(&p, 10))
        return false;
    while (Blank(*p) || *p == '\r' || *p == '\n')
        p++;
    return *p == '\0';
}

} // namespace

bool QN_DispatchOwnerMay(uint8_t Module, uint16_t Type)
{
    for (const TypeRange &r : kOwnerRequests) {
        if (r.Module == Module && Type >= r.First && Type <= r.Last)
            return true;
    }
    return false;
}

bool QN_DispatchOwnerMayRequest(const QN_DISPATCH_DESC *Desc)
{
    const QN_DISPATCH_HDR *hdr = QN_DispatchHeader(Desc);
    if (QN_DispatchOwnerMay(hdr->Module, hdr->Type))
        return true;
    if (hdr->Module != QN_DISPATCH_MOD_ENGINE || hdr->Type != QN_DISPATCH_TYPE_ENGINE_UPD_cmd ||
        hdr->Length <= QN_DISPATCH_HDR_LEN)
        return false;
    return CaptureFileCountText(QN_DispatchPayload(Desc), hdr->Length - QN_DISPATCH_HDR_LEN);
}
