// Engine registry and configuration events. The registry mutex guards slot changes; lookups read
// the slots as they are. A poster that holds no reference on its engine is found and counted
// under the registry mutex, so the release, which unregisters first, waits for it.
#include "engine/platform/orvio.h"

#include "engine/platform/orvapi.h"

#include <errno.h>
#include <syslog.h>

#include <mutex>

namespace {

std::atomic<ORV_OPAQUE_ENGINE *> gOrvOpaqueEngines[ORV_MAX_ENGINES];
std::atomic<int> gOrvOpaqueEngineNum{0};
// Lives as long as the process: a poster by id may reach it while the engines go.
std::mutex gOrvConfMutex;
std::atomic<ORV_IO_EVENT_HANDLER> g_Handlers[ORV_IO_EVENT_MAX];

constexpr uint32_t kDoneRun = 1;
constexpr uint32_t kDoneRefused = 2;

void DestroyCtx(ORV_BASE_CFG_CTX *Ctx)
{
    QN_MutexDestroy(&Ctx->Mutex);
    QN_SignalEventDestroy(&Ctx->CondWait);
    ORV_BaseMemFree(Ctx);
}

int CheckPost(ORV_OPAQUE_ENGINE *OpaqueEngine)
{
    if (gOrvOpaqueEngineNum.load() == 0)
        return -EINVAL;
    if (!OpaqueEngine || !OpaqueEngine->Config)
        return -ENOENT;
    return 0;
}

// Appends the event to a context whose mutex the caller holds, and lets the mutex go. A
// synchronous poster keeps the mutex until it sleeps, so the engine thread cannot complete the
// event before the poster waits, and it sleeps until its own Done is set: one signal serves every
// poster of the engine, so completion wakes them all.
int PostLocked(ORV_OPAQUE_ENGINE *OpaqueEngine, ORV_BASE_CFG_CTX *Ctx, ORV_IO_EVENT *Event, bool Wait)
{
    if (Ctx->Closed) {
        QN_MutexUnlock(&Ctx->Mutex);
        return -ESHUTDOWN;
    }
    Event->IsSynchronize = Wait ? 1 : 0;
    Event->Done.store(0);
    Event->List.Next = Event->List.Prev = nullptr;
    ORV_ListInsertTailNode(&Ctx->List, &Event->List);
    // The engine's thread sleeps while it has nothing to do: wake it to take the event.
    const QN_ENGINE_PLATFORM_OPS *ops = QN_EnginePlatformOps();
    if (ops->EventPosted)
        ops->EventPosted(OpaqueEngine->EngineId);
    int ret = 0;
    if (Wait) {
        Ctx->Waiters++;
        while (!Event->Done.load())
            QN_SignalEventWait(&Ctx->CondWait, &Ctx->Mutex);
        Ctx->Waiters--;
        if (Event->Done.load() == kDoneRefused)
            ret = -ESHUTDOWN;
        // The release waits for the last poster to leave before it frees the context.
        if (Ctx->Closed && Ctx->Waiters == 0)
            pthread_cond_broadcast(&Ctx->CondWait.Cond);
    }
    QN_MutexUnlock(&Ctx->Mutex);
    return ret;
}

int Post(ORV_OPAQUE_ENGINE *OpaqueEngine, ORV_IO_EVENT *Event, bool Wait)
{
    const int ret = CheckPost(OpaqueEngine);
    if (ret != 0)
        return ret;
    ORV_BASE_CFG_CTX *ctx = OpaqueEngine->Config;
    QN_MutexLock(&ctx->Mutex);
    return PostLocked(OpaqueEngine, ctx, Event, Wait);
}

// The engine runs no more events (mutex held): posters still waiting are answered, pending
// asynchronous events are the queue's and go, later posts are refused.
void CloseLocked(ORV_BASE_CFG_CTX *Ctx)
{
    Ctx->Closed = true;
    bool answered = false;
    while (!ORV_ListIsEmpty(&Ctx->List)) {
        auto *ev = QN_CONTAINER_OF(ORV_ListRemoveHeadNode(&Ctx->List), ORV_IO_EVENT, List);
        if (ev->IsSynchronize) {
            ev->Result.store(-ESHUTDOWN);
            ev->Done.store(kDoneRefused);
            answered = true;
        } else {
            ORV_BaseMemFree(ev);
        }
    }
    if (answered)
        pthread_cond_broadcast(&Ctx->CondWait.Cond);
}

} // namespace

void ORV_BaseIoSetEventHandler(uint8_t Type, ORV_IO_EVENT_HANDLER Handler)
{
    if (Type < ORV_IO_EVENT_MAX)
        g_Handlers[Type].store(Handler);
}

int ORV_BaseCfgInit(void)
{
    return 0;
}

int ORV_BaseCfgRelease(void)
{
    return 0;
}

int ORV_BaseEngineCfgInit(ORV_OPAQUE_ENGINE *OpaqueEngine)
{
    auto *ctx = static_cast<ORV_BASE_CFG_CTX *>(ORV_BaseMemAllocZero(sizeof(ORV_BASE_CFG_CTX)));
    if (!ctx) {
        syslog(LOG_ERR, "<QNLog:Error> _QN_BaseConfigInit failed\n");
        return 0;
    }
    QN_SignalEventInit(&ctx->CondWait);
    QN_MutexInit(&ctx->Mutex);
    ORV_ListInit(&ctx->List);
    std::unique_lock<std::mutex> registry(gOrvConfMutex);
    if (gOrvOpaqueEngineNum.load() >= ORV_MAX_ENGINES || OpaqueEngine->EngineId >= ORV_MAX_ENGINES ||
        gOrvOpaqueEngines[OpaqueEngine->EngineId].load()) {
        registry.unlock();
        syslog(LOG_ERR, "<QNLog:Error> [%s:%d] _QN_OpaqueEngineAdd failed(ret = 0x%X)\n", __func__, __LINE__,
               static_cast<unsigned>(-EINVAL));
        DestroyCtx(ctx);
        return 0;
    }
    // Set before the engine can be found by id: a poster by id reads it under the registry lock.
    OpaqueEngine->Config = ctx;
    gOrvOpaqueEngineNum.fetch_add(1);
    gOrvOpaqueEngines[OpaqueEngine->EngineId].store(OpaqueEngine);
    return 0;
}

void ORV_BaseEngineCfgClose(ORV_OPAQUE_ENGINE *OpaqueEngine)
{
    ORV_BASE_CFG_CTX *ctx = OpaqueEngine ? OpaqueEngine->Config : nullptr;
    if (!ctx)
        return;
    QN_MutexLock(&ctx->Mutex);
    CloseLocked(ctx);
    QN_MutexUnlock(&ctx->Mutex);
}

void ORV_BaseEngineCfgRelease(ORV_OPAQUE_ENGINE *OpaqueEngine)
{
    ORV_BASE_CFG_CTX *ctx;
    {
        std::lock_guard<std::mutex> registry(gOrvConfMutex);
        ctx = OpaqueEngine->Config;
        OpaqueEngine->Config = nullptr;
        if (OpaqueEngine->EngineId < ORV_MAX_ENGINES &&
            gOrvOpaqueEngines[OpaqueEngine->EngineId].load() == OpaqueEngine) {
            gOrvOpaqueEngines[OpaqueEngine->EngineId].store(nullptr);
            if (gOrvOpaqueEngineNum.load() > 0)
                gOrvOpaqueEngineNum.fetch_sub(1);
        }
    }
    if (!ctx)
        return;
    // No poster by id can find it any more; those that did, and posters whose events were never
    // run, are answered, and the context goes once the last of them has left its wait.
    QN_MutexLock(&ctx->Mutex);
    CloseLocked(ctx);
    while (ctx->Waiters != 0)
        QN_SignalEventWait(&ctx->CondWait, &ctx->Mutex);
    QN_MutexUnlock(&ctx->Mutex);
    DestroyCtx(ctx);
}

ORV_OPAQUE_ENGINE *orvexEngineHashByID(uint32_t EngineId)
{
    if (gOrvOpaqueEngineNum.load() == 0 || EngineId >= ORV_MAX_ENGINES)
        return nullptr;
    return gOrvOpaqueEngines[EngineId].load();
}

int QN_BaseGetEngineNum(void)
{
    return gOrvOpaqueEngineNum.load();
}

int QN_BaseEngineStatGet(uint32_t EngineId, ORV_ENGINE_STATISTICS *Out)
{
    if (Out == nullptr)
        return -ENOENT;
    // Read from another thread without the engine's knowledge: the figures may disagree with
    // each other by the packets in flight.
    ORV_OPAQUE_ENGINE *oe = orvexEngineHashByID(EngineId);
    if (oe == nullptr || oe->Engine == nullptr)
        return -ENOENT;
    ORV_EngineGetEngineStatistics(oe->Engine, Out);
    return 0;
}

int QN_BaseAddEventsWait(ORV_OPAQUE_ENGINE *OpaqueEngine, ORV_IO_EVENT *Event)
{
    return Post(OpaqueEngine, Event, true);
}

int QN_BaseAddEventsWaitById(uint32_t EngineId, ORV_IO_EVENT *Event)
{
    if (EngineId >= ORV_MAX_ENGINES)
        return -ENOENT;
    std::unique_lock<std::mutex> registry(gOrvConfMutex);
    ORV_OPAQUE_ENGINE *oe = gOrvOpaqueEngines[EngineId].load();
    ORV_BASE_CFG_CTX *ctx = oe ? oe->Config : nullptr;
    if (!ctx)
        return -ENOENT;
    // Taken before the registry lets go: a release that unregisters the engine now finds this
    // poster's event queued or the poster counted among the waiters.
    QN_MutexLock(&ctx->Mutex);
    registry.unlock();
    return PostLocked(oe, ctx, Event, true);
}

int QN_BaseAddEventsNoWait(ORV_OPAQUE_ENGINE *OpaqueEngine, ORV_IO_EVENT *Event)
{
    return Post(OpaqueEngine, Event, false);
}

int QN_BaseEngineConfigGet(ORV_OPAQUE_ENGINE *OpaqueEngine, char *Buff, uint32_t Len, uint32_t Command)
{
    if (CheckPost(OpaqueEngine) != 0)
        return 0;
    ORV_IO_EVENT ev{};
    ev.Type = ORV_IO_EVENT_PROC_GET;
    ev.SubType = 0;
    ev.ProcData.Buf = Buff;
    ev.ProcData.Len = Len;
    ev.ProcData.Data = Command;
    const int posted = QN_BaseAddEventsWait(OpaqueEngine, &ev);
    if (posted != 0)
        return posted;
    const int32_t r = ev.Result.load();
    return r >= 0 ? 0 : r;
}

int QN_BaseEngineConfigSet(ORV_OPAQUE_ENGINE *OpaqueEngine, char *Buff, uint32_t Len, uint32_t Command)
{
    if (CheckPost(OpaqueEngine) != 0)
        return 0;
    ORV_IO_EVENT ev{};
    ev.Type = ORV_IO_EVENT_PROC_SET;
    ev.SubType = Command & 0x7f;
    ev.ProcData.Buf = Buff;
    ev.ProcData.Len = Len;
    ev.ProcData.Data = Command;
    const int posted = QN_BaseAddEventsWait(OpaqueEngine, &ev);
    if (posted != 0)
        return posted;
    const int32_t r = ev.Result.load();
    return r >= 0 ? 0 : r;
}

BOOL ORV_BaseIoEventHandler(ORV_OPAQUE_ENGINE *OpaqueEngine)
{
    if (!OpaqueEngine || !OpaqueEngine->Config)
        return FALSE;
    ORV_BASE_CFG_CTX *ctx = OpaqueEngine->Config;
    ORV_LIST pass;
    ORV_ListInit(&pass);
    QN_MutexLock(&ctx->Mutex);
    ORV_ListJoin(&pass, &ctx->List);
    QN_MutexUnlock(&ctx->Mutex);
    if (ORV_ListIsEmpty(&pass))
        return FALSE;

    BOOL changed = FALSE;
    while (!ORV_ListIsEmpty(&pass)) {
        auto *ev = QN_CONTAINER_OF(ORV_ListRemoveHeadNode(&pass), ORV_IO_EVENT, List);
        ORV_IO_EVENT_HANDLER handler = ev->Type < ORV_IO_EVENT_MAX ? g_Handlers[ev->Type].load() : nullptr;
        if (handler) {
            BOOL tunnels = FALSE;
            ev->Result.store(handler(OpaqueEngine, ev, &tunnels));
            changed = changed || tunnels;
        } else if (ev->Type == ORV_IO_EVENT_PROC_SET || ev->Type == ORV_IO_EVENT_PROC_GET ||
                   ev->Type >= ORV_IO_EVENT_LTT_TUNNEL_CREATE) {
            ev->Result.store(-1); // no handler in this build answers for it
        }
        if (ev->IsSynchronize) {
            QN_MutexLock(&ctx->Mutex);
            ev->Done.store(kDoneRun);
            QN_MutexUnlock(&ctx->Mutex);
            // Every poster of this engine sleeps on one condition: wake them all, each goes back
            // to sleep until its own event is done.
            pthread_cond_broadcast(&ctx->CondWait.Cond);
        } else {
            const QN_ENGINE_PLATFORM_OPS *ops = QN_EnginePlatformOps();
            if (ops->AsynEventResultCallback)
                ops->AsynEventResultCallback(ev);
            ORV_BaseMemFree(ev);
        }
    }
    return changed;
}
