// Shapers: the controller's Shaper messages (task category 9) become 224-byte QN_CONF_SHAPER
// records on IMC module 15; with history persistence the datapath's acknowledgement decides
// the stored copy. Results are 0 or a negative errno value.
#ifndef QN_AGENT_SHAPER_H
#define QN_AGENT_SHAPER_H

#include <stddef.h>
#include <stdint.h>

#include "librtc/rtc_recovery.h"
#include "quiltnetMsg.pb-c.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/qn_types.h"

int32_t QN_ConfigAddShaper(Shaper **List, size_t Count);
int32_t QN_ConfigDelShaper(Shaper **List, size_t Count);
// Fills Conf (cleared by the caller) and, with controller persistence on, *HistoryPersistent.
int32_t QN_PbToConfShaper(const Shaper *Pb, QN_CONF_SHAPER *Conf, BOOL *HistoryPersistent);
int32_t QN_AgentShaperAdd(const QN_CONF_SHAPER *Conf, BOOL HistoryPersistent);
int32_t QN_AgentShaperDel(const QN_CONF_SHAPER *Conf, BOOL HistoryPersistent);
int32_t QN_AgentShaperGetById(uint8_t ShaperId, QN_CONF_SHAPER *Conf);
// Installs the default shaper 0 (1,000,000 kbit/s each way, bursts of 4 ms) with a plain set,
// never stored: the add's result.
int32_t QN_ConfigSetDefaultShaper(void);
// Replays the stored shapers.
int32_t QN_AgentInitShaper(void);
// Add (1) or delete (2) with the acknowledgement, and the stored copy as it says.
int32_t _QN_RtcShaperConfAddAndPersist(const QN_CONF_SHAPER *Conf);
// The record's log line for operation 1 or 2; -22 for another operation.
int32_t _QN_ConfDumpShaper(const QN_CONF_SHAPER *Conf, uint16_t Op);

// Registers category 9.
void QN_AgentShaperRegister(void);

#endif
