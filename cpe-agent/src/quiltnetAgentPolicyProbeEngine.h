// Connects the policy probe to the probe task engine: its tasks become engine tasks of module
// 1025, and the engine's results of those tasks come back to it.
#ifndef QUILTNET_AGENT_POLICY_PROBE_ENGINE_H
#define QUILTNET_AGENT_POLICY_PROBE_ENGINE_H

void QN_PolicyProbeWireEngine(void);

#endif
