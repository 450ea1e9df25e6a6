// Recorders in place of the link and link-address task handlers until the controller link's
// configuration lands (hooks in configure_handlers_standin.h).
#include "cpe-agent/src/link_config.h"

#include <string>

#include "cpe-agent/src/configure_handlers_standin.h"

int32_t QN_ConfigLinkIpTable(LinkIpTableItem **, size_t Count, uint32_t Method)
{
    return QN_ConfigStandinRecord("QN_ConfigLinkIpTable",
                                  "count=" + std::to_string(Count) + " method=" + std::to_string(Method));
}

int32_t QN_ConfigLink(LinkItem **, size_t Count, uint32_t Method)
{
    return QN_ConfigStandinRecord("QN_ConfigLink",
                                  "count=" + std::to_string(Count) + " method=" + std::to_string(Method));
}
