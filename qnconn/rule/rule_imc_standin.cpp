// The rule engine's IMC module in its least form: the six rule tables as ordered lists of
// records, with the answers the agent relies on (-57 for a missing PreId, -2 for a missing
// rule, -22 for a bad table, action, length or zone), and the notes of a full configuration.
// Replaced by the module itself.
#include "qnconn/rule/rule_imc_standin.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/include/dpconf/qn_conf_rule.h"

namespace {

// The key part of a rule the stand-in keeps; the rest of the record is not needed.
struct RuleEntry {
    uint8_t Zone;
    uint32_t CustomerId;
    uint32_t Id;
    uint32_t VpnId;
    uint32_t PreId;
};

// (table, customer, id) of a controller rule noted at the start of a full configuration.
using RuleKey = std::tuple<uint8_t, uint8_t, uint32_t, uint32_t>;

struct RuleTables {
    std::mutex Lock;
    std::vector<RuleEntry> Zones[__QN_CONF_RULE_TBL_TYPE_MAX][11];
    std::set<RuleKey> Noted;
    std::map<uint16_t, int32_t> FailNext;
};

RuleTables s_Rules;

const uint8_t kZoneMax[__QN_CONF_RULE_TBL_TYPE_MAX] = {10, 2, 2, 0, 0, 0};
const int kPreIdMissing = -EBADSLT;

QN_ERR_T Reply(QN_FLEXIBLE_MSG *Msg, int32_t Code)
{
    QN_ImcReplyInitHdr(Msg, Code);
    return Code;
}

std::vector<RuleEntry>::iterator Find(std::vector<RuleEntry> &Zone, uint32_t CustomerId, uint32_t Id)
{
    return std::find_if(Zone.begin(), Zone.end(),
                        [&](const RuleEntry &R) { return R.CustomerId == CustomerId && R.Id == Id; });
}

// Places the rule: PreId 0 first, 1 last, else behind the rule of the same customer with that
// id; -57 (at the end) when there is none.
int Place(std::vector<RuleEntry> &Zone, const RuleEntry &Rule)
{
    if (Rule.PreId == 0) {
        Zone.insert(Zone.begin(), Rule);
        return 0;
    }
    if (Rule.PreId != 1) {
        auto pre = Find(Zone, Rule.CustomerId, Rule.PreId);
        if (pre != Zone.end()) {
            Zone.insert(pre + 1, Rule);
            return 0;
        }
    }
    Zone.push_back(Rule);
    return Rule.PreId == 1 ? 0 : kPreIdMissing;
}

QN_ERR_T ConfModuleRule(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    const uint32_t table = hdr.OpType >> 8, action = hdr.OpType & 0xFFU;
    std::lock_guard<std::mutex> guard(s_Rules.Lock);
    auto fail = s_Rules.FailNext.find(hdr.OpType);
    if (fail != s_Rules.FailNext.end()) {
        const int32_t code = fail->second;
        s_Rules.FailNext.erase(fail);
        return Reply(Msg, code);
    }
    if (table >= __QN_CONF_RULE_TBL_TYPE_MAX)
        return Reply(Msg, -EINVAL);
    if (action == QN_CONF_RULE_OP_TYPE_GET_STATS_ALL)
        return Reply(Msg, 0);
    if (action == QN_CONF_RULE_OP_TYPE_FLUSH) {
        for (auto &zone : s_Rules.Zones[table])
            zone.clear();
        return Reply(Msg, 0);
    }
    if (action > QN_CONF_RULE_OP_TYPE_ORDER || hdr.PayloadBytes < sizeof(QN_CONF_RULE))
        return Reply(Msg, -EINVAL);
    QN_CONF_RULE head;
    memcpy(&head, Msg->FlexBuf + QN_IMC_HDR_LEN, offsetof(QN_CONF_RULE, Match));
    if (head.Zone > kZoneMax[table])
        return Reply(Msg, -EINVAL);
    std::vector<RuleEntry> &zone = s_Rules.Zones[table][head.Zone];
    auto it = Find(zone, head.CustomerId, head.Id);
    const RuleEntry entry = {head.Zone, head.CustomerId, head.Id, head.VpnId, head.PreId};
    switch (action) {
    case QN_CONF_RULE_OP_TYPE_DELETE:
        if (it == zone.end())
            return Reply(Msg, -ENOENT);
        zone.erase(it);
        return Reply(Msg, 0);
    case QN_CONF_RULE_OP_TYPE_ORDER:
        if (it == zone.end())
            return Reply(Msg, -ENOENT);
        zone.erase(it);
        return Reply(Msg, Place(zone, entry));
    default: {
        if (it != zone.end())
            zone.erase(it);
        const int rc = Place(zone, entry);
        // Notes exist only while a full configuration runs: a rule sent again stays.
        s_Rules.Noted.erase(RuleKey(table, head.Zone, head.CustomerId, head.Id));
        return Reply(Msg, rc);
    }
    }
}

} // namespace

int QN_RuleStandinImcRegister(void)
{
    return QN_ImcConfRegister(QN_IMC_MOD_RULE, ConfModuleRule);
}

void QN_RuleStandinImcUnregister(void)
{
    QN_ImcConfUnregister(QN_IMC_MOD_RULE);
}

void QN_RuleStandinFailNext(uint16_t Op, int32_t Code)
{
    std::lock_guard<std::mutex> guard(s_Rules.Lock);
    s_Rules.FailNext[Op] = Code;
}

void QN_RuleStandinReset(void)
{
    std::lock_guard<std::mutex> guard(s_Rules.Lock);
    for (auto &table : s_Rules.Zones)
        for (auto &zone : table)
            zone.clear();
    s_Rules.Noted.clear();
    s_Rules.FailNext.clear();
}

std::string QN_RuleStandinDumpJson(void)
{
    std::lock_guard<std::mutex> guard(s_Rules.Lock);
    std::string out = "[";
    for (uint32_t t = 0; t < __QN_CONF_RULE_TBL_TYPE_MAX; t++)
        for (const auto &zone : s_Rules.Zones[t])
            for (const RuleEntry &r : zone) {
                if (out.size() > 1)
                    out += ",";
                out += "{\"table\":" + std::to_string(t) + ",\"zone\":" + std::to_string(r.Zone) +
                       ",\"customer\":" + std::to_string(r.CustomerId) +
                       ",\"id\":" + std::to_string(r.Id & ~QN_CONF_RULE_LOCAL_ID) +
                       ",\"local\":" + ((r.Id & QN_CONF_RULE_LOCAL_ID) != 0 ? "true" : "false") +
                       ",\"preid\":" + std::to_string(r.PreId) + ",\"vpnid\":" + std::to_string(r.VpnId) + "}";
            }
    return out + "]";
}

void QN_RuleStandinFullConfigNote(void)
{
    std::lock_guard<std::mutex> guard(s_Rules.Lock);
    s_Rules.Noted.clear();
    for (uint32_t t = 0; t < __QN_CONF_RULE_TBL_TYPE_MAX; t++)
        for (const auto &zone : s_Rules.Zones[t])
            for (const RuleEntry &r : zone)
                if ((r.Id & QN_CONF_RULE_LOCAL_ID) == 0)
                    s_Rules.Noted.insert(RuleKey(t, r.Zone, r.CustomerId, r.Id));
}

void QN_RuleStandinFullConfigRemoveNoted(void)
{
    std::lock_guard<std::mutex> guard(s_Rules.Lock);
    for (const RuleKey &k : s_Rules.Noted) {
        auto &zone = s_Rules.Zones[std::get<0>(k)][std::get<1>(k)];
        auto it = Find(zone, std::get<2>(k), std::get<3>(k));
        if (it != zone.end())
            zone.erase(it);
    }
    s_Rules.Noted.clear();
}

void QN_RuleStandinFullConfigDropNotes(void)
{
    std::lock_guard<std::mutex> guard(s_Rules.Lock);
    s_Rules.Noted.clear();
}
