// The rule tables read back as text: a header per table (name, versions, counts, the legend of
// the flag letters) and one line per rule with its identity, flags, statistics, match and
// actions. Callers hold the table's access lock and the RCU read side.
#include <inttypes.h>
#include <stdarg.h>
#include <string.h>

#include "qnconn/base/dp_settings.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_actions.h"
#include "qnconn/rule/qn_rule_cls.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_init.h"
#include "qnconn/rule/rule_text.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_rcu.h"

#define QN_RULE_FLAG_BUF_SIZE 64

namespace {

struct Letter {
    uint32_t Flag;
    const char *Text;
};
const Letter kLetters[] = {
    {QN_RULE_ENTRY_F_INVALID, "I"},      {QN_RULE_ENTRY_F_UNAVAILABLE, "U"}, {QN_RULE_ENTRY_F_EXCLUSIVE, "E"},
    {QN_RULE_ENTRY_F_DUAL, "D"},         {QN_RULE_ENTRY_F_RELATED, "R"},     {QN_RULE_ENTRY_F_OFFLOAD, "O"},
    {QN_RULE_ENTRY_F_CONTINUE, "C"},     {QN_RULE_ENTRY_F_CTRL_FLOW, "CF"},  {QN_RULE_ENTRY_F_PROBE, "PB"},
    {QN_RULE_ENTRY_F_NO_GEN_FLOW, "NG"}, {QN_RULE_ENTRY_F_TRANSIT, "TR"},    {QN_RULE_ENTRY_F_L2, "L2"},
    {QN_RULE_ENTRY_F_L3, "L3"},
};

// Appends with the bounded formatter: false when the piece did not fit.
bool Add(char *Buf, int Size, int *Len, const char *Format, ...) __attribute__((format(printf, 4, 5)));
bool Add(char *Buf, int Size, int *Len, const char *Format, ...)
{
    if (*Len >= Size)
        return false;
    va_list ap;
    va_start(ap, Format);
    const uint32_t room = static_cast<uint32_t>(Size - *Len);
    const uint32_t n = QN_VSNPrintf(Buf + *Len, room, Format, ap);
    va_end(ap);
    if (n >= room) {
        *Len = Size;
        return false;
    }
    *Len += static_cast<int>(n);
    return true;
}

} // namespace

int _QN_RuleFlagPrintf(char *Buf, int Size, const QN_RULE_ENTRY *Entry)
{
    int len = 0;
    if (Size > 0)
        Buf[0] = '\0';
    for (const Letter &l : kLetters)
        if ((Entry->Flags & l.Flag) != 0 && !Add(Buf, Size, &len, "%s|", l.Text))
            return Size;
    if (len > 0)
        Buf[--len] = '\0';
    return len;
}

int QN_RuleTblInfoPrintf(char *Buf, int Size, uint32_t Kind)
{
    if (Size <= 0)
        return 0;
    if (Kind >= QN_RULE_TBL_NUM)
        return static_cast<int>(QN_SNPrintf(Buf, static_cast<uint32_t>(Size), "Unknown Rule Table\n"));
    QN_RULE_TBL *t = _QN_GetRuleTbl(Kind);
    const int num = t == nullptr ? 0 : static_cast<int>(t->RuleNum.load());
    const uint32_t alloc = t == nullptr ? 0 : t->AllocNum.load();
    return static_cast<int>(QN_SNPrintf(Buf, static_cast<uint32_t>(Size),
                                        "%s\nversion v.%s - %u\nRule Number: %d\tAlloc Number: %u\n"
                                        "Flag Manual: I  - The rule will not be matched.\n"
                                        "             U  - The rule will not be matched (No available output).\n"
                                        "             E  - The rule will use the output in exclusive mode.\n"
                                        "             D  - The rule will be matched in bi-direction.\n"
                                        "             R  - The rule is related.\n"
                                        "             O  - The rule is offload.\n"
                                        "             C  - The rule action is continue.\n"
                                        "             CF - The rule is for control flow.\n"
                                        "             PB - The rule is support probe.\n"
                                        "             NG - The rule will not generate flow.\n"
                                        "             TR - The rule is for transit policy.\n"
                                        "             L2 - The rule will be matched with layer-2 packets.\n"
                                        "             L3 - The rule will be matched with layer-3 packets.\n",
                                        _QN_GetRuleTableName(Kind), QN_DpVersion(),
                                        static_cast<uint32_t>(QN_GetRevalidateVersion()), num, alloc));
}

int QN_RulePrintf(char *Buf, int Size, uint32_t Kind, QN_RULE_ENTRY *Entry, QN_RULE_ENUM *Enum)
{
    if (Buf == nullptr || Size <= 0 || Entry == nullptr)
        return 0;
    uint32_t vpn, cust, id, dstCust, dstClient;
    int32_t ver;
    uint8_t proxy;
    uint64_t stamp;
    char flags[QN_RULE_FLAG_BUF_SIZE];
    int fl;
    {
        QN_SpinGuard g(&Entry->Lock);
        vpn = Entry->VpnId;
        cust = Entry->CustomerId;
        id = Entry->PolicyId;
        ver = Entry->Version.load(std::memory_order_relaxed);
        proxy = Entry->ProxyProtocol;
        stamp = Entry->TimeStamp;
        dstCust = Entry->DstCustomerId;
        dstClient = Entry->DstClientId;
        fl = _QN_RuleFlagPrintf(flags, sizeof(flags), Entry);
    }
    uint8_t zone = 0;
    if (Enum != nullptr) {
        QN_SpinGuard g(&Enum->Lock);
        if (Enum->Moved)
            return 0;
        zone = Enum->ZoneIndex;
    }
    if (cust == 0 && id == 0)
        return 0;
    if (fl > QN_RULE_FLAG_BUF_SIZE - 1)
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO, "QN_RULE_FLAG_BUF_SIZE is too small.\n");
    const char *origin = (id & QN_CONF_RULE_LOCAL_ID) != 0 ? "local" : "remote";
    const uint32_t shortId = id & ~QN_CONF_RULE_LOCAL_ID;
    int len = 0;
    bool ok;
    if (vpn == QN_RULE_VPN_ANY)
        ok = Add(Buf, Size, &len, "zone=%u vpn=any customer=%u id=%u(%s:%u) ver=%u flags=(%s) timestamp=%" PRIu64 " ",
                 zone, cust, id, origin, shortId, static_cast<uint32_t>(ver), flags, stamp);
    else
        ok = Add(Buf, Size, &len, "zone=%u vpn=%u customer=%u id=%u(%s:%u) ver=%u flags=(%s) timestamp=%" PRIu64 " ",
                 zone, vpn, cust, id, origin, shortId, static_cast<uint32_t>(ver), flags, stamp);
    if (ok && (dstCust != 0 || dstClient != 0))
        ok = Add(Buf, Size, &len, "dstCustomerId=%u dstClientId=%u ", dstCust, dstClient);
    if (ok && proxy == 1)
        ok = Add(Buf, Size, &len, "proxy:sip ");
    if (ok && (Kind == QN_CONF_RULE_TBL_TYPE_POLICY || Kind == QN_CONF_RULE_TBL_TYPE_DNS)) {
        ok = Add(Buf, Size, &len,
                 "stats=(active_flows:%" PRId64 " n_flows:%" PRIu64 " n_revflows:%" PRIu64 " n_packets:%" PRIu64
                 " n_revpackets:%" PRIu64 " n_bytes:%" PRIu64 " n_revbytes:%" PRIu64,
                 Entry->ActiveFlows.load(), Entry->Flows[0].load(), Entry->Flows[1].load(), Entry->Packets[0].load(),
                 Entry->Packets[1].load(), Entry->Bytes[0].load(), Entry->Bytes[1].load());
        if (ok && QN_RuleGetPolicyStatsRealSendCountEnable())
            ok = Add(Buf, Size, &len, " n_packetssend:%" PRIu64 " n_bytessend:%" PRIu64, Entry->PacketsSend.load(),
                     Entry->BytesSend.load());
    } else if (ok) {
        ok = Add(Buf, Size, &len, "stats=(n_flows:%" PRIu64, Entry->Flows[0].load());
    }
    if (ok)
        ok = Add(Buf, Size, &len, ") match=(");
    if (ok) {
        QN_RULE_CLS *cls = QN_RcuDereference(Entry->Cls);
        if (cls == nullptr) {
            ok = Add(Buf, Size, &len, "null pointer");
        } else {
            bool any = false;
            QN_CLS_FOR_EACH(cls, m)
            {
                const int n = QN_ClsMatchPrintf(Buf + len, Size - len, m);
                if (n >= Size - len - 1) {
                    ok = false;
                    len = Size;
                    break;
                }
                len += n;
                Buf[len++] = ' ';
                Buf[len] = '\0';
                any = true;
            }
            if (ok && any)
                Buf[--len] = '\0';
        }
    }
    if (ok)
        ok = Add(Buf, Size, &len, ") actions=(");
    if (ok) {
        const int n = QN_RuleActionsPrintf(Buf + len, Size - len, QN_RcuDereference(Entry->Actions));
        if (n >= Size - len - 1)
            return Size;
        len += n;
        ok = Add(Buf, Size, &len, ")");
    }
    return ok ? len : Size;
}
