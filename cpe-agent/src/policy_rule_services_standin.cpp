// Stand-in: the rules are not installed; every step reports success.
#include "cpe-agent/src/policy_rule_services.h"

int QN_AddLanToLocalDefaultPolicy(void)
{
    return 0;
}
int QN_DelLanToLocalDefaultPolicy(void)
{
    return 0;
}
int QN_CommuServerInit(void)
{
    return 0;
}
void QN_CommuServerExit(void) {}
void QN_RevalidateCommuServerRule(void) {}
