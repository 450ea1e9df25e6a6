/*
 * Gathers failures by area in a thread-local record and turns them into a single alarm report. The
 * error setters feed the record through one latch, and QN_AgentAlarmProcess counts the nonzero
 * areas, builds the message and sends it. Clearing, recording and sending must therefore run on
 * the same thread. Sending does not clear the record, so another call without QN_AgentAlarmInit
 * reports the same alarms again.
 */
#include "cpe-agent/src/modules/lanwan/quiltnetAgentDynRtAlarm.h"

#include <errno.h>
#include <sys/time.h>

#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/core/msg_send.h"
#include "librtc/agent_log.h"

namespace {

thread_local QN_AGENT_ALARM s_Alarm = {};

// Zero marks a free field: -22 followed by -12 leaves 22. Widening to 64 bits before negating
// keeps INT32_MIN from overflowing.
void Latch(uint32_t *Field, int32_t ErrorCode)
{
    // The first failure of an area is the one reported; later ones never replace it.
    if (ErrorCode < 0 && *Field == 0)
        *Field = static_cast<uint32_t>(-static_cast<int64_t>(ErrorCode));
}

} // namespace

void QN_AgentAlarmInit(void)
{
    s_Alarm = QN_AGENT_ALARM{};
}

void QN_AgentAlarmPersistentError(int32_t ErrorCode)
{
    Latch(&s_Alarm.Persistent, ErrorCode);
}

void QN_AgentAlarmIpsetError(int32_t ErrorCode)
{
    Latch(&s_Alarm.Ipset, ErrorCode);
}

void QN_AgentAlarmLPMError(int32_t ErrorCode)
{
    Latch(&s_Alarm.LPM, ErrorCode);
}

void QN_AgentAlarmSystemRtError(int32_t ErrorCode)
{
    Latch(&s_Alarm.SystemRt, ErrorCode);
}

QN_AGENT_ALARM QN_AgentAlarmGet(void)
{
    return s_Alarm;
}

namespace {

const uint16_t kAlarmReportType = 679;

int TooLong(void)
{
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
    return -EOVERFLOW;
}

} // namespace

// ReportCount must be at least 1, since reports[0] is written unconditionally. The report is
// linked to the message only after all four allocations succeed; the caller then fills all
// AlarmCount slots.
int _QN_AgentAlarmReportC2OInit(QN_MSG *Msg, size_t ReportCount, size_t AlarmCount)
{
    BaseType *base = Msg->Payload != nullptr ? Msg->Payload->msgbase : nullptr;
    if (base == nullptr)
        return TooLong();
    AlarmReportC2O *c2o = QnArenaNew<AlarmReportC2O>(Msg, alarm_report__c2_o__init);
    AlarmReport **reports = QnArenaArray<AlarmReport *>(Msg, ReportCount);
    AlarmReport *rep = QnArenaNew<AlarmReport>(Msg, alarm_report__init);
    AlarmInfo **infos = QnArenaArray<AlarmInfo *>(Msg, AlarmCount);
    if (c2o == nullptr || reports == nullptr || rep == nullptr || infos == nullptr)
        return TooLong();
    base->alarmreport = c2o;
    reports[0] = rep;
    c2o->reports = reports;
    c2o->n_reports = ReportCount;
    struct timeval tv;
    rep->has_timestamp = 1;
    // Wall-clock milliseconds, or 0 when the clock cannot be read.
    rep->timestamp = gettimeofday(&tv, nullptr) == 0
                         ? static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u
                         : 0;
    rep->infos = infos;
    rep->n_infos = AlarmCount;
    return 0;
}

int _QN_AgentAlarmAddAlarmInfo(QN_MSG *Msg, BaseType *Base, uint32_t Mod, uint32_t Code, size_t Position)
{
    AlarmInfo *info = QnArenaNew<AlarmInfo>(Msg, alarm_info__init);
    if (info == nullptr)
        return TooLong();
    info->alarmmod = Mod;
    info->alarmcode = Code;
    Base->alarmreport->reports[0]->infos[Position] = info;
    return 0;
}

void QN_AgentAlarmProcess(void)
{
    // Same order as QN_ALARM_MOD, whose values start at 1, so fields[mod - 1] is that area's code.
    const uint32_t fields[] = {s_Alarm.Persistent, s_Alarm.Ipset, s_Alarm.LPM, s_Alarm.SystemRt};
    size_t count = 0;
    for (uint32_t f : fields)
        count += f != 0 ? 1 : 0;
    if (count == 0)
        return;
    QN_MSG *msg = QN_AllocMsg();
    if (msg == nullptr)
        return;
    int ret = _QN_AgentAlarmReportC2OInit(msg, 1, count);
    // The highest free position first: the infos list the areas in descending order.
    size_t pos = count;
    // With Persistent 5 and LPM 22, count is 2: area 1 takes position 1 and area 3 position 0. The
    // first failed allocation ends the loop.
    for (uint32_t mod = QN_ALARM_DYNRT_PERSISTENT; ret == 0 && mod < QN_ALARM_DYNRT_MAX; mod++) {
        uint32_t code = fields[mod - 1];
        if (code != 0)
            ret = _QN_AgentAlarmAddAlarmInfo(msg, msg->Payload->msgbase, mod, code, --pos);
    }
    if (ret != 0) {
        QN_FreeMsg(msg);
        return;
    }
    ret = QN_SendMsg(msg, msg->Payload->msgbase, kAlarmReportType, 0, nullptr);
    // The message is freed here only when sending fails; after success it is not touched again.
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send SiteSubnet Alarm Msg error(ret:%d)\n", ret);
        QN_FreeMsg(msg);
    }
}
