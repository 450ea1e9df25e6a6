// The datapath's access names over IMC module 6: create, fill (entries in batches of TLVs),
// probe and destroy. Each call blocks until the datapath has answered every request it sends;
// a fill is a sequence of requests and not atomic. Results are 0 or a negative errno value.
#ifndef QN_AGENT_ACS_NAME_MANAGER_H
#define QN_AGENT_ACS_NAME_MANAGER_H

#include <stdint.h>

#include "librtc/rtc_sqlite.h"
#include "tessel/include/dpconf/qn_conf_records.h"

// Bytes of TLVs one ADD_ENTRY_BATCH request carries at most.
#define QN_ACS_BATCH_MAX_LEN 8192

// Makes sure the name exists; an existing name is left as it is.
QN_ERR_T QN_AgentCreateAcsName(const QN_AGENT_ACSNAME_CONF *AcsNameConf);
// Creates or empties the name, sends every entry in batches, then the probe: the probe's answer,
// or the failure of the existence test or of the create/empty step.
QN_ERR_T QN_AgentAddAcsName(const QN_AGENT_ACSNAME_CONF *AcsNameConf);
// Packs one TLV into AcsConf's batch, sending the batch first when the TLV would not fit.
QN_ERR_T _QN_AcsNameBatchAdd(QN_CONF_ACS *AcsConf, uint16_t Type, uint16_t Len, const void *Value,
                             uint16_t MaxBufSizeInBatch);
QN_ERR_T QNCtrl_AcsUpdateProbe(const QN_AGENT_ACSNAME_CONF *AcsNameConf);
QN_ERR_T QN_AgentDelAcsName(const char *AcsName);

#endif
