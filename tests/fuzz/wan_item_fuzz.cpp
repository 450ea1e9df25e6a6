// Decodes arbitrary bytes as a WanItem and converts it as the WAN handler does. Whatever the
// conversion accepts must fit the datapath's record: a terminated interface name, a type below
// 8, the fixed MTU reserve, prefix lengths the record can hold, zero shaper and counters. The
// same bytes go through the MAC text routines with their own length, which must not read past
// it nor accept a text the check refuses.
#include <stdlib.h>
#include <string.h>

#include "cpe-agent/src/base/third_lib_init.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentWan.h"
#include "cpe-agent/src/modules/lanwan/quiltnetPbtoConfNetioWan.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

bool AllZero(const void *P, size_t N)
{
    const uint8_t *b = static_cast<const uint8_t *>(P);
    for (size_t i = 0; i < N; i++)
        if (b[i] != 0)
            return false;
    return true;
}

void CheckRecord(const WanItem *Item, const QN_CONF_WAN &W)
{
    const QN_CONF_WAN_COMMON &c = W.CommConf;
    if (memchr(W.PhyIfName, '\0', sizeof(W.PhyIfName)) == nullptr || QN_ConfWanGetType(&c) >= WAN_TYPE_MAX ||
        c.MtuReserveSpace != 16 || c.WanId != Item->wantable->id || c.Priority != Item->wantable->priority)
        abort();
    if ((c.TypeBits & QN_CONF_WAN_BIT_BIND_MAC) != 0 &&
        !(Item->wantable->has_enablebindmac && Item->wantable->enablebindmac))
        abort();
    if (c.ProxyIpMask > 32 || c.ProxyIp6Mask > 128 || c.CtrlFlowGwIp != c.GwIp)
        abort();
    if (!AllZero(W.ShaperConf, sizeof(W.ShaperConf)) || !AllZero(W.Stats, sizeof(W.Stats)) || c.MacFilterId != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (QN_FuzzQuietStdout(), true);
    (void)quiet;
    WanItem *item = wan_item__unpack(&g_AgentLibProtoAllocator, size, data);
    if (item != nullptr) {
        QN_CONF_WAN w;
        memset(&w, 0, sizeof(w));
        int32_t history = 7;
        int rc = QN_PbToConfNetioWan(item, &w, &history);
        if (rc > 0 || (rc == 0 && item->wantable == nullptr) || history < 0 || history > 7)
            abort();
        if (rc == 0)
            CheckRecord(item, w);
        wan_item__free_unpacked(item, &g_AgentLibProtoAllocator);
    }
    const char *text = reinterpret_cast<const char *>(data);
    uint8_t mac[6];
    int rc = QN_FormatMacHexStrToArray(text, size, mac, sizeof(mac));
    if (rc != 0 && rc != -EINVAL && rc != -ERANGE)
        abort();
    if ((rc == -EINVAL) != (_QN_IsVaildColonHexadecMacStr(text, size) == 0))
        abort();
    return 0;
}
