// Reads arbitrary bytes as zovorivu.conf. Whatever the reader accepts must leave a comm-server
// list of at most ten entries with terminated addresses.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "cpe-agent/src/services/base_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::vector<char> buf(data, data + size);
    FILE *fp = fmemopen(buf.data(), buf.size(), "r");
    if (fp == nullptr)
        return 0;
    memset(&g_AgentBaseConf, 0, sizeof(g_AgentBaseConf));
    QN_AgentCsvrListClear();
    int rc = QN_ReadBasicConf(fp);
    fclose(fp);
    QN_BASE_CONF_CSVR list[QN_BASE_CONF_CSVR_MAX + 1];
    uint32_t n = QN_AgentCsvrListGet(list, QN_BASE_CONF_CSVR_MAX + 1);
    if (n > QN_BASE_CONF_CSVR_MAX || (rc == 0 && (n == 0 || g_AgentBaseConf.DeviceId == 0)))
        abort();
    for (uint32_t i = 0; i < n; i++) {
        if (memchr(list[i].CsvrAddr, '\0', sizeof(list[i].CsvrAddr)) == nullptr || list[i].CsvrAddr[0] == '\0')
            abort();
    }
    if (g_AgentBaseConf.Mode > 1)
        abort();
    return 0;
}
