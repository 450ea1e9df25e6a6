// The SNAT table's lookup in its least form: no rule of the table applies to a new flow.
#include "qnconn/rule/rule_pipeline.h"

int _QN_SnatTableLookup(QN_DP_KEY *Key, QN_DUAL_FLOW *DualFlow)
{
    (void)Key;
    (void)DualFlow;
    return 0;
}

// Locally sent traffic leaving by another WAN than its address's keeps its source address.
int _QN_UpdateDualFlowFromSnatInfo(QN_DP_KEY *Key, QN_DUAL_FLOW *DualFlow, uint8_t Forced, uint32_t Rsvd,
                                   uint8_t OutType, uint32_t OutId)
{
    (void)Key;
    (void)DualFlow;
    (void)Forced;
    (void)Rsvd;
    (void)OutType;
    (void)OutId;
    return 0;
}
