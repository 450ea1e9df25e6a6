// Stand-in for the comm-server rule: not installed; every step reports success.
#include "cpe-agent/src/modules/policy/policy_rule_services.h"

int QN_CommuServerInit(void)
{
    return 0;
}
void QN_CommuServerExit(void) {}
void QN_RevalidateCommuServerRule(void) {}
