// The access-name policies' lookups in their least form: no access name decides a new flow.
#include "qnconn/rule/rule_pipeline.h"

int _QN_AcsNameLookupFromSystemPolicy(QN_DP_KEY *Key, QN_DUAL_FLOW *DualFlow)
{
    (void)Key;
    (void)DualFlow;
    return 0;
}

int _QN_AcsNameLookupFromUserPolicy(QN_DP_KEY *Key, QN_DUAL_FLOW *DualFlow)
{
    (void)Key;
    (void)DualFlow;
    return 0;
}
