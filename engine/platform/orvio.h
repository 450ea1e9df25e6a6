// The engine registry and each engine's queue of configuration events. Other threads find an
// engine by id and post events; the engine's own thread runs them between packets. A synchronous
// poster sleeps until its own event has run; an asynchronous event belongs to the queue, which
// reports it to the integration and frees it.
#ifndef ORVIO_H
#define ORVIO_H

#include <stdint.h>

#include <atomic>

#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineInternal.h"

#define ORV_MAX_ENGINES 48

enum {
    ORV_IO_EVENT_TRACE = 0,
    ORV_IO_EVENT_LAN_PCAP = 1,
    ORV_IO_EVENT_WAN_PCAP = 2,
    ORV_IO_EVENT_IF_UP = 3,
    ORV_IO_EVENT_IF_DOWN = 4,
    ORV_IO_EVENT_IF_DEL = 5,
    ORV_IO_EVENT_PROC_SET = 6,
    ORV_IO_EVENT_PROC_GET = 7,
    ORV_IO_EVENT_IOCTL_SET_CONFIG = 8,
    ORV_IO_EVENT_IOCTL_GET_STATS = 9,
    ORV_IO_EVENT_IOCTL_GET_COMP_STATS = 10,
    ORV_IO_EVENT_QUERY_ROUTE = 11,
    ORV_IO_EVENT_TRACE_HTTP = 12,
    ORV_IO_EVENT_TRACE_HTTP_START = 13,
    ORV_IO_EVENT_TRACE_HTTP_STOP = 14,
    ORV_IO_EVENT_LTT_TUNNEL_CREATE = 15,
    ORV_IO_EVENT_LTT_TUNNEL_DELETE = 16,
    ORV_IO_EVENT_ENGINE_SET = 17,
    ORV_IO_EVENT_ENGINE_GET = 18,
    ORV_IO_EVENT_MAX = 19,
};

// One configuration event. Done and Result are written by the engine thread while a synchronous
// poster waits for them: Done 1 once run, 2 when the engine was stopped before it ran it (Result
// is then -ESHUTDOWN).
typedef struct _ORV_IO_EVENT {
    ORV_LIST List;
    ORV_OPAQUE_ENGINE *OpaqueEngine; // set only in capture records
    uint8_t Type;
    uint8_t SubType : 7;
    uint8_t IsSynchronize : 1;
    std::atomic<uint32_t> Done;
    std::atomic<int32_t> Result;
    union {
        struct { // PROC_SET, PROC_GET
            char *Buf;
            uint32_t Len;
            uint32_t Data; // the configuration command
        } ProcData;
        struct { // ENGINE_SET, ENGINE_GET, LTT_TUNNEL_CREATE, LTT_TUNNEL_DELETE
            uint32_t TunnelId;
            void *Conf;
        } EngineConf;
    };
} ORV_IO_EVENT;

// Runs one event of a type on the engine thread and answers its Result; sets *TunnelsChanged
// when it created or destroyed a tunnel. The engine areas that own the types register them.
typedef int32_t (*ORV_IO_EVENT_HANDLER)(ORV_OPAQUE_ENGINE *OpaqueEngine, ORV_IO_EVENT *Event, BOOL *TunnelsChanged);
void ORV_BaseIoSetEventHandler(uint8_t Type, ORV_IO_EVENT_HANDLER Handler);

typedef struct _ORV_BASE_CFG_CTX {
    QN_MUTEX_T Mutex;
    QN_SIG_EVENT_T CondWait;
    ORV_LIST List;    // pending events, oldest first
    bool Closed;      // the engine runs no more events: posts are refused
    uint32_t Waiters; // synchronous posters inside their wait
} ORV_BASE_CFG_CTX;

int ORV_BaseCfgInit(void);
int ORV_BaseCfgRelease(void);
int ORV_BaseEngineCfgInit(ORV_OPAQUE_ENGINE *OpaqueEngine);
// Once the engine's thread runs no more events: every synchronous poster still waiting is answered
// -ESHUTDOWN, pending asynchronous events are dropped, and later posts are refused with
// -ESHUTDOWN. The release does the same and then waits for the answered posters to leave, so
// an engine whose posters hold references to it is closed first, then released once they let go.
void ORV_BaseEngineCfgClose(ORV_OPAQUE_ENGINE *OpaqueEngine);
void ORV_BaseEngineCfgRelease(ORV_OPAQUE_ENGINE *OpaqueEngine);
ORV_OPAQUE_ENGINE *orvexEngineHashByID(uint32_t EngineId);
int QN_BaseGetEngineNum(void);
// 0 once posted (Wait: once run; the event's own answer is in Result); -22 with no engine
// registered, -2 for a null engine or one without a context, -ESHUTDOWN when the engine was
// closed before it ran the event. The poster must keep the engine from being released meanwhile
// (a reference on the engine instance that owns it).
int QN_BaseAddEventsWait(ORV_OPAQUE_ENGINE *OpaqueEngine, ORV_IO_EVENT *Event);
// The same for the engine registered under EngineId, found and held under the registry's lock:
// for posters that hold no reference, which its release waits for. -2 when none is registered.
int QN_BaseAddEventsWaitById(uint32_t EngineId, ORV_IO_EVENT *Event);
// The event must come from ORV_BaseMemAlloc: the engine thread frees it (or the poster, on an
// error answer).
int QN_BaseAddEventsNoWait(ORV_OPAQUE_ENGINE *OpaqueEngine, ORV_IO_EVENT *Event);
int QN_BaseEngineConfigGet(ORV_OPAQUE_ENGINE *OpaqueEngine, char *Buff, uint32_t Len, uint32_t Command);
int QN_BaseEngineConfigSet(ORV_OPAQUE_ENGINE *OpaqueEngine, char *Buff, uint32_t Len, uint32_t Command);
// Runs the pending events on the engine thread; TRUE when one created or destroyed a tunnel.
BOOL ORV_BaseIoEventHandler(ORV_OPAQUE_ENGINE *OpaqueEngine);

#endif
