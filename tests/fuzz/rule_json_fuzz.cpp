// Reads arbitrary bytes as a rule's JSON text into a cleared record. A text the reader accepts
// must leave every count within its array; the writer must render the record, and one more
// pass through the text must come back to the same text.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/policy/quiltnetAgentRuleConfAndStrTrans.h"
#include "tessel/common/qn_flex_msg.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

std::string Write(const QN_CONF_RULE *Rule)
{
    char *t = QN_AgentRuleConfToJsonStr(Rule);
    if (t == nullptr)
        abort();
    std::string s(t);
    QN_AgentMemFree(t);
    return s;
}

void CheckCounts(const QN_CONF_RULE &R)
{
    const QN_CONF_RULE_MATCH &m = R.Match;
    if (m.SrcIpNum > QN_CONF_RULE_LIST_MAX || m.DstIpNum > QN_CONF_RULE_LIST_MAX ||
        m.SrcPortNum > QN_CONF_RULE_PORT_MAX || m.DstPortNum > QN_CONF_RULE_PORT_MAX ||
        m.EthTypeNum > QN_CONF_RULE_LIST_MAX || m.ProtoNum > QN_CONF_RULE_LIST_MAX ||
        m.DscpNum > QN_CONF_RULE_LIST_MAX || m.TransIdNum > QN_CONF_RULE_LIST_MAX ||
        m.InPortNum > QN_CONF_RULE_LIST_MAX || m.OutPortNum > QN_CONF_RULE_LIST_MAX ||
        R.Actions.OutputNum > QN_CONF_RULE_LIST_MAX || R.Actions.NatInfo.IpNum > QN_CONF_RULE_LIST_MAX)
        abort();
    if (memchr(m.AcsName, '\0', sizeof(m.AcsName)) == nullptr)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        QN_FuzzQuietStdout();
        if (QN_AgentMemModuleRegister() != 0 || QN_FlexMsgInit() != 0)
            abort();
        ready = true;
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    std::unique_ptr<QN_CONF_RULE> rule(new QN_CONF_RULE());
    const int rc = QN_AgentRuleJsonStrToConf(rule.get(), text.c_str());
    if (rc > 0)
        abort();
    if (rc != 0)
        return 0;
    CheckCounts(*rule);
    // The first pass may drop what the reader never takes back (a port range beside a
    // destination port, for one); from then on the text is stable.
    std::unique_ptr<QN_CONF_RULE> again(new QN_CONF_RULE());
    if (QN_AgentRuleJsonStrToConf(again.get(), Write(rule.get()).c_str()) != 0)
        abort();
    const std::string second = Write(again.get());
    std::unique_ptr<QN_CONF_RULE> third(new QN_CONF_RULE());
    if (QN_AgentRuleJsonStrToConf(third.get(), second.c_str()) != 0 || Write(third.get()) != second)
        abort();
    return 0;
}
