// The start and stop of the datapath modules that the module start-up (qn_datapath.cpp) runs
// and that other parts of the datapath own: each layer declares its own modules' starts in its
// headers, included here; those of the top are declared here. Those not built yet are served by
// least stand-ins, each in its own <what>_standin.cpp.
#ifndef QN_DP_MODULES_H
#define QN_DP_MODULES_H

#include <stdint.h>

#include "ipset/src/qn_ipset.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_dp_vpn.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/flow/qn_dp_report.h"
#include "qnconn/flow/qn_flow_audit.h"
#include "qnconn/nat/qn_nat_alg.h"
#include "qnconn/netio/netio.h"
#include "qnconn/acsname/acs_name.h"
#include "qnconn/pipeline/qn_datapath_key.h"
#include "qnconn/pipeline/qn_dp_probe.h"
#include "qnconn/qn_global_args.h"
#include "qnconn/qos/qn_engine.h"
#include "qnconn/qos/qn_ratelimit.h"
#include "qnconn/rule/qn_rule.h"
#include "tessel/common/qn_flex_msg.h"

// Pipeline modules that live at the top.
int QN_DpConfigInit(void);
void QN_DpConfigExit(void);
// IMC module 8 alone (the engine settings start registers it with dispatch module 7).
int QN_EngineImcConfInit(void);
void QN_EngineImcConfExit(void);

// Security module (host mode only).
int QN_SecurityInit(void);
void QN_SecurityExit(void);

#endif
