// One engine parameter by itself and its JSON text, the form the persistent store's engine
// converters take and give: {"type": T, "name": "N", "num": n, "value": ["v1", ...]}, the
// values as unsigned decimal strings.
#ifndef QUILTNET_ENGINE_PARAM_CONF_AND_STR_TRANS_H
#define QUILTNET_ENGINE_PARAM_CONF_AND_STR_TRANS_H

#include <stdint.h>

#include "tessel/include/qn_types.h"

#define QN_ENGINE_PARAM_NAME_LEN 32

typedef struct _QN_ENGINE_PARAM_CONF {
    char ParamName[QN_ENGINE_PARAM_NAME_LEN]; // NUL-terminated, at most 31 characters
    uint8_t Type;                             // the engine's setting number
    uint8_t Num;                              // values in use, 0 to 8
    uint32_t Value[8];
} QN_ENGINE_PARAM_CONF;

// A new text in the agent's memory (free it with QN_AgentEngineJsonStrFree), or nullptr.
char *QN_AgentEngineConfToJsonStr(const QN_ENGINE_PARAM_CONF *EngineConf);
// Fills the record from the text without clearing it first: 0; -22 for a text that is not JSON
// and for every fault of "value"; -12 for a missing or invalid "type", "name" or "num".
int QN_AgentEngineJsonStrToConf(QN_ENGINE_PARAM_CONF *EngineConf, const char *EngineConfJsonStr);
void QN_AgentEngineJsonStrFree(void *Ptr);

#endif
