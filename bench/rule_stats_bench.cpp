// The statistics reply of a whole Policy table (IMC module 4, GET_STATS_ALL) with 16,384 and
// 65,536 rules: the reply as it is built now (the counters copied out under the table lock, the
// reply sized once) beside the earlier form that grew the reply by 4096 bytes per record that did
// not fit, with the lock held throughout. The earlier form runs once per size (it is slow); the
// ratios after the table compare the growth from 16k to 64k rules of each form and the two forms
// at each size.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "bench/bench_report.h"
#include "ipset/src/qn_ipset.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_engine.h"
#include "qnconn/rule/rule_imc.h"
#include "qnconn/rule/rule_init.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

namespace {

bool Start(void)
{
    static bool ok = [] {
        QN_RcuRegisterThread();
        QN_TimerModuleInit(nullptr);
        QN_FlexMsgInit();
        QN_WorkQueueInit();
        if (QN_IPSetInit() != 0)
            return false;
        for (uint32_t k = 0; k < QN_RULE_TBL_NUM; k++)
            if (_QN_RuleTableInit(k) != 0)
                return false;
        return true;
    }();
    return ok;
}

// Table 0 with exactly N rules, spread over three zones.
bool Fill(uint32_t N)
{
    static uint32_t s_Filled = 0;
    if (s_Filled == N)
        return true;
    QN_RuleTableFlush(0);
    std::unique_ptr<QN_CONF_RULE> r(new QN_CONF_RULE());
    r->CustomerId = 7;
    r->PreId = 1; // at the end of its zone
    r->Actions.OutputNum = 1;
    r->Actions.OutputArray[0].Type = QN_CONF_DP_IF_TYPE_WAN;
    r->Actions.OutputArray[0].Id = 1;
    for (uint32_t id = 1; id <= N; id++) {
        r->Id = id;
        r->Zone = static_cast<uint8_t>(id % 3);
        if (QN_RuleConfig(r.get(), QN_CONF_RULE_OP_TYPE_INSERT, 0) < 0)
            return false;
    }
    s_Filled = N;
    return true;
}

// The earlier form: every record grows the reply on its own, under the table lock.
void RecordByRecord(QN_FLEXIBLE_MSG *Msg)
{
    QN_ImcReplyInitHdr(Msg, 0);
    QN_CONF_MULTI_ENTRY_MSG_HEAD zero;
    memset(&zero, 0, sizeof(zero));
    QN_FlexMsgSafeSetData(Msg, &zero, sizeof(zero));
    QN_RuleTableAccessLock(0);
    QN_RULE_ENUM *e = QN_RuleEnumAlloc(0);
    if (e != nullptr) {
        while (QN_RuleEnumNext(e, 0) > 0) {
            QN_RULE_ENTRY *entry = QN_RuleEnumCurrent(e);
            if (entry != nullptr)
                _QN_RuleImcConfDumpRuleStat(Msg, e, entry);
        }
        QN_RuleEnumFree(e, 0);
    }
    QN_RuleTableAccessUnlock(0);
}

void BM_StatsReply(benchmark::State &State, bool Earlier)
{
    const uint32_t n = static_cast<uint32_t>(State.range(0));
    if (!Start() || !Fill(n)) {
        State.SkipWithError("could not fill the table");
        return;
    }
    uint32_t count = 0;
    for (auto _ : State) {
        QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
        if (Earlier)
            RecordByRecord(m);
        else
            _QN_RuleImcConfGetStatsALL(m, QN_CONF_RULE_OP_TYPE_GET_STATS_ALL, 0);
        QN_CONF_MULTI_ENTRY_MSG_HEAD h;
        memcpy(&h, m->FlexBuf + QN_IMC_HDR_LEN, sizeof(h));
        count = h.Count;
        QN_FlexMsgFree(m);
    }
    if (count != n)
        State.SkipWithError("the reply missed rules");
    State.SetItemsProcessed(static_cast<int64_t>(State.iterations()) * n);
}

void BM_StatsReplySizedOnce(benchmark::State &State)
{
    BM_StatsReply(State, false);
}

void BM_StatsReplyRecordByRecord(benchmark::State &State)
{
    BM_StatsReply(State, true);
}

BENCHMARK(BM_StatsReplyRecordByRecord)->Arg(16384)->Arg(65536)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatsReplySizedOnce)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return qnbench::Main(argc, argv, [](const qnbench::Reporter &R) {
        const std::string old = "BM_StatsReplyRecordByRecord/", once = "BM_StatsReplySizedOnce/", it = "/iterations:1";
        if (R.Ran(old + "16384" + it))
            printf("record by record: 64k rules / 16k rules = %s\n",
                   R.TimeRatio(old + "65536" + it, old + "16384" + it).c_str());
        if (R.Ran(once + "16384"))
            printf("sized once: 64k rules / 16k rules = %s\n", R.TimeRatio(once + "65536", once + "16384").c_str());
        for (const char *n : {"16384", "65536"})
            if (R.Ran(once + n) && R.Ran(old + n + it))
                printf("%s rules: record by record / sized once = %s\n", n,
                       R.TimeRatio(old + n + it, once + n).c_str());
    });
}
