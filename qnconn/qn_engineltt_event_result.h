// The engines' report of each asynchronous configuration event they ran, for the tunnel events'
// handling (qn_engineltt_event.h), kept apart from it so that the engine's event record and the
// datapath's own headers need not meet.
#ifndef QN_ENGINE_LTT_EVENT_RESULT_H
#define QN_ENGINE_LTT_EVENT_RESULT_H

#include <stdint.h>

// The event type of an LTT creation.
#define QN_ENG_LTT_EVENT_TYPE_CREATE 15u

struct _ORV_IO_EVENT;
void QN_EngineAsynEventResultCallbackFn(struct _ORV_IO_EVENT *Event);
void _QN_EngLttCreateResult(uint8_t Type, int32_t Result, const void *Request);

#endif
