// What the access-name module offers the rest of the agent: the access units and the agent's own
// names (quiltnetAgentAccesslist.h), the datapath operations (quiltnetAgentAcsNameManager.h) and
// the hooks it hands the core and the services.
#ifndef QN_ACCESS_NAME_SERVICES_H
#define QN_ACCESS_NAME_SERVICES_H

#include "cpe-agent/src/modules/accessname/quiltnetAgentAccesslist.h"
#include "cpe-agent/src/modules/accessname/quiltnetAgentAcsNameManager.h"
#include "cpe-agent/src/modules/accessname/quiltnetAgentIpDetect.h"

// Hands the core and the services their access-name hooks.
void QN_AccessNameServicesRegister(void);

#endif
