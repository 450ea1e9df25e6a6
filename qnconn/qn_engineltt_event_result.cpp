#include "qnconn/qn_engineltt_event_result.h"

#include "engine/platform/orvio.h"

static_assert(QN_ENG_LTT_EVENT_TYPE_CREATE == ORV_IO_EVENT_LTT_TUNNEL_CREATE, "LTT create event type");

void QN_EngineAsynEventResultCallbackFn(struct _ORV_IO_EVENT *Event)
{
    if (Event)
        _QN_EngLttCreateResult(Event->Type, Event->Result.load(), Event->EngineConf.Conf);
}
