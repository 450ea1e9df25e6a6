#include "librtc/dp_command.h"

#include "librtc/rtc_mem.h"

// The rule statistics list comes with the command client: until then there is none.
QN_LIST_HEAD *QN_RtcRulePolicyGetAll(int32_t *)
{
    return nullptr;
}

void QN_RTCRuleNodeListRelease(QN_LIST_HEAD *Head)
{
    if (Head == nullptr)
        return;
    QN_LIST_HEAD *pos;
    QN_LIST_HEAD *n;
    QN_ListForEachSafe(pos, n, Head)
    {
        QN_ListDel(pos);
        QN_LibrtcMemFree(pos);
    }
    QN_LibrtcMemFree(Head);
}
