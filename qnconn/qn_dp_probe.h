// The datapath probe mode as the key parser reads it. Until the probe mode is built,
// dp_probe_standin.cpp answers with probe mode off.
#ifndef QN_DP_PROBE_H
#define QN_DP_PROBE_H

bool QN_GetDpProbeOn(void);
bool QN_GetDpProbeAllowRelated(void);

#endif
