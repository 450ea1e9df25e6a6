// The engine part of element 0: the acceleration engine's drop and failure counters as their
// growth since the previous cycle.
#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <string>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/modules/stats/stat_collectors.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_query.h"
#include "tessel/common/qn_safe_str.h"

namespace {

constexpr uint32_t kAllEngines = 65535;
constexpr size_t kEngineCounterNum = 70;
// Room for the longest "name:value " entry of a counter, for all of them at once.
constexpr size_t kEngineDiffTextLen = kEngineCounterNum * 96;

QN_ENGINE_STATS sg_EngineStat;
bool isFirstTimeReportEngineStat = true;

std::string Lower(const char *Name)
{
    std::string s(Name);
    for (char &c : s)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// Where each sub-message's counters lie in the record. A nested record starts at the alignment of
// its widest member (the tunnel group at 8, after 4 bytes of padding), which the running offset of
// the walk alone cannot know.
struct SubRecord {
    const char *Field;
    size_t Off;
    size_t Size;
};
constexpr SubRecord kSubRecords[] = {
    {"generalStat", offsetof(QN_ENGINE_STATS, IPV), sizeof(QN_ENGINE_GENERAL_STATS)},
    {"tcpTraffic", offsetof(QN_ENGINE_STATS, Tcp), sizeof(QN_ENGINE_TCP_TRAFFIC)},
    {"udpTraffic", offsetof(QN_ENGINE_STATS, Udp), sizeof(QN_ENGINE_UDP_TRAFFIC)},
    {"miscTraffic", offsetof(QN_ENGINE_STATS, Misc), sizeof(QN_ENGINE_MISC_TRAFFIC)},
    {"lttTraffic", offsetof(QN_ENGINE_STATS, Ltt), sizeof(QN_ENGINE_LTT_TRAFFIC)},
};

const SubRecord *FindSubRecord(const char *Field)
{
    for (const SubRecord &r : kSubRecords) {
        if (strcmp(r.Field, Field) == 0)
            return &r;
    }
    return nullptr;
}

// Walks the message's counters in field order beside the record, whose fields have the same
// order and widths: a scalar at its natural alignment, a sub-message at its nested record's
// offset. Every nested record must end where its counters do.
struct DiffWalk {
    const uint8_t *Old;
    const uint8_t *Cur;
    size_t Off;
    char *Text;
    size_t TextLen;
    size_t Count;
    bool Misplaced;

    void Append(const std::string &Name, uint64_t Diff)
    {
        if (Text == nullptr || TextLen > kEngineDiffTextLen)
            return;
        size_t room = kEngineDiffTextLen - TextLen;
        TextLen += QN_SNPrintf(Text + TextLen, static_cast<uint32_t>(room), "%s:%lu ", Name.c_str(),
                               static_cast<unsigned long>(Diff));
    }

    template <typename T>
    void One(void *Field, const std::string &Name)
    {
        Off = (Off + sizeof(T) - 1) / sizeof(T) * sizeof(T);
        T o;
        T c;
        memcpy(&o, Old + Off, sizeof(T));
        memcpy(&c, Cur + Off, sizeof(T));
        Off += sizeof(T);
        // A counter that went back (a restart of the datapath, a wrap) reports no growth.
        const T d = c >= o ? static_cast<T>(c - o) : 0;
        memcpy(Field, &d, sizeof(T));
        Count++;
        if (d != 0)
            Append(Name, d);
    }

    void Message(ProtobufCMessage *Msg, const std::string &Prefix, bool SkipFirst)
    {
        const ProtobufCMessageDescriptor *desc = Msg->descriptor;
        for (unsigned i = SkipFirst ? 1 : 0; i < desc->n_fields; i++) {
            const ProtobufCFieldDescriptor &f = desc->fields[i];
            void *field = reinterpret_cast<uint8_t *>(Msg) + f.offset;
            const std::string name = Prefix + Lower(f.name);
            if (f.type == PROTOBUF_C_TYPE_MESSAGE) {
                const SubRecord *sub = FindSubRecord(f.name);
                if (sub == nullptr || Off > sub->Off) {
                    Misplaced = true;
                    return;
                }
                Off = sub->Off;
                Message(*static_cast<ProtobufCMessage **>(field), name + "->", false);
                if (Off != sub->Off + sub->Size)
                    Misplaced = true;
                Off = sub->Off + sub->Size;
            } else if (f.type == PROTOBUF_C_TYPE_UINT64) {
                One<uint64_t>(field, name);
            } else {
                One<uint32_t>(field, name);
            }
        }
    }
};

} // namespace

void _QN_EngineStatReset(void)
{
    memset(&sg_EngineStat, 0, sizeof(sg_EngineStat));
}

void _QN_GetEngineStatDiff(const QN_ENGINE_STATS *OldEngineStat, const QN_ENGINE_STATS *CurtEngineStat,
                           EngineStat *EngineStatMsg)
{
    char *text = static_cast<char *>(QN_AgentMemZeroAlloc(kEngineDiffTextLen + 1));
    DiffWalk walk{reinterpret_cast<const uint8_t *>(OldEngineStat),
                  reinterpret_cast<const uint8_t *>(CurtEngineStat),
                  0,
                  text,
                  0,
                  0,
                  false};
    // The first field is the engine id, not a counter.
    walk.Message(&EngineStatMsg->base, "EngineStatMsg->", true);
    constexpr size_t kCounterEnd = offsetof(QN_ENGINE_STATS, NoSchedulerDiscards) + sizeof(uint32_t);
    if (walk.Misplaced || walk.Off != kCounterEnd || walk.Count != kEngineCounterNum)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Engine counters do not match the report: %zu of %zu bytes, %zu counters\n",
                     walk.Off, kCounterEnd, walk.Count);
    if (text != nullptr) {
        if (text[0] != '\0')
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "%s\n", text);
        QN_AgentMemFree(text);
    }
}

EngineStat **_QN_CreateEngineStat(QN_MSG *PMsg, size_t *EngineNum)
{
    QN_ENGINE_STATS cur;
    memset(&cur, 0, sizeof(cur));
    *EngineNum = 0;
    auto **arr = QnArenaArray<EngineStat *>(PMsg, 1);
    if (arr == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get engineStat buffer failed(size: {EngineStat}%zu.\n", sizeof(EngineStat));
        return nullptr;
    }
    EngineStat *es = QnArenaNew(PMsg, engine_stat__init);
    if (es == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get msg buffer failed.\n");
        return nullptr;
    }
    es->engineid = kAllEngines;
    es->generalstat = QnArenaNew(PMsg, general_stats__init);
    es->tcptraffic = QnArenaNew(PMsg, tcp_traffic__init);
    es->udptraffic = QnArenaNew(PMsg, udp_traffic__init);
    es->misctraffic = QnArenaNew(PMsg, misc_traffic__init);
    es->ltttraffic = QnArenaNew(PMsg, ltt_traffic__init);
    if (es->generalstat == nullptr || es->tcptraffic == nullptr || es->udptraffic == nullptr ||
        es->misctraffic == nullptr || es->ltttraffic == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                     "Get engineStat buffer failed(size: {GeneralStats}%p_%zu {TcpTraffic}%p_%zu {UdpTraffic}%p_%zu "
                     "{MiscTraffic}%p_%zu {LttTraffic}%p_%zu).\n",
                     static_cast<void *>(es->generalstat), sizeof(GeneralStats), static_cast<void *>(es->tcptraffic),
                     sizeof(TcpTraffic), static_cast<void *>(es->udptraffic), sizeof(UdpTraffic),
                     static_cast<void *>(es->misctraffic), sizeof(MiscTraffic), static_cast<void *>(es->ltttraffic),
                     sizeof(LttTraffic));
        return nullptr;
    }
    int rc = QN_RtcQNConnGetEngineStat(&cur);
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Cannot get engine stats. ret %d\n", rc);
        return nullptr;
    }
    if (isFirstTimeReportEngineStat)
        isFirstTimeReportEngineStat = false;
    else
        _QN_GetEngineStatDiff(&sg_EngineStat, &cur, es);
    sg_EngineStat = cur;
    arr[0] = es;
    *EngineNum = 1;
    return arr;
}
