// The full-configuration coordinator in its least form: a transaction flag and no participants.
// Replaced by the coordinator itself.
#include <atomic>

#include "qnconn/module_standin.h"
#include "qnconn/qn_datapath_full_config.h"

namespace {

std::atomic<bool> s_Running{false};

} // namespace

int QN_DpFullConfigInit(void)
{
    s_Running.store(false);
    return QN_ModuleStandinStart("QN_DpFullConfigInit");
}

void QN_DpFullConfigExit(void)
{
    s_Running.store(false);
    QN_ModuleStandinStop("QN_DpFullConfigInit");
}

bool QN_DpFullConfigIsRuning(void)
{
    return s_Running.load();
}

int QN_DpFullConfigStart(void)
{
    s_Running.store(true);
    return 0;
}

int QN_DpFullConfigEnd(void)
{
    return s_Running.exchange(false) ? 0 : QN_ERR_FULL_CONFIG_RECV_UNEXPECTED_END_MSG;
}

void QN_DpFullConfigCheckAndHandleTimeout(void) {}
