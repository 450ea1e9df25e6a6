// Stand-ins for what the controller link uses of modules not built yet: notices are accepted
// and nothing is applied.
#include "cpe-agent/src/core/link_neighbours.h"

#include <errno.h>

#include "cpe-agent/src/base/msg_buffer.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"

void QN_SiteSubnetFullConfStartASync(void) {}
void QN_SiteSubnetFullConfEndASync(void) {}
int QN_InsertPeerSubnetQueue_RT(RouteTable *, uint16_t)
{
    return 0;
}
int QN_SiteSubnetSynVerReply(SynDynRouteVersionC2O *Ver)
{
    return Ver == nullptr ? -EINVAL : 0;
}
void QN_PeerSiteClearDiffFlag(void) {}
