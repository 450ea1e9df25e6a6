// The DNS Proxy table's lookup in its least form: no rule of the table applies to a new flow.
#include "qnconn/rule/rule_pipeline.h"

int _QN_DnsProxyTableLookup(QN_DP_KEY *Key, QN_DUAL_FLOW *DualFlow)
{
    (void)Key;
    (void)DualFlow;
    return 0;
}
