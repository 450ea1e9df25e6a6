// Small setters of a flow's decided actions and the output-type test that the rule tables, the
// flow lookup and the pipeline all use.
#ifndef QN_FLOW_ACT_H
#define QN_FLOW_ACT_H

#include <stdint.h>

#include "qnconn/flow/qn_flow.h"
#include "tessel/include/dpconf/qn_conf_rule.h"

namespace qnflowact {

inline void Act(QN_FLOW_ACTIONS *A, uint8_t Type, uint32_t Id)
{
    A->OutputIdType = Type;
    A->OutputId = Id;
}

inline void Acce(QN_FLOW_ACTIONS *A, bool On)
{
    QN_FlagAssign(&A->Flags2, QN_FLOW_ACT_F2_ACCE, On);
}

inline void Prio(QN_FLOW_ACTIONS *A, bool On)
{
    A->Flags = static_cast<uint8_t>(On ? (A->Flags | QN_FLOW_ACT_F_HIGH_PRIO) : (A->Flags & ~QN_FLOW_ACT_F_HIGH_PRIO));
}

inline void L2Conn(QN_FLOW_ACTIONS *A, bool On)
{
    QN_FlagAssign(&A->Flags2, QN_FLOW_ACT_F2_L2_CONN, On);
}

// A tunnel connection, customer to customer or customer to POP.
inline bool IsConn(uint8_t T)
{
    return T == QN_CONF_DP_IF_TYPE_QNCONN_C2C || T == QN_CONF_DP_IF_TYPE_QNCONN_C2P;
}

} // namespace qnflowact

#endif
