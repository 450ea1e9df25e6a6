#include "tessel/common/imc_report_client.h"

#include <errno.h>
#include <signal.h>
#include <string.h>

#include "tessel/common/imc_frame.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_log_file.h"

namespace {

QN_SOCKET sg_DpConfReportSocket = -1;
BOOL sg_ImcReportEnable = FALSE;
// Guards the socket between the sender and the release.
QN_MUTEX_T s_ReportLock = QN_MUTEX_INITIALIZER;

int _QN_ImcReportConnect(void)
{
    uint16_t reportPort = 0;
    QN_ImcGetServerPort(nullptr, &reportPort);
    QN_FileLog("<QNLog:Debug:_QN_ImcReportConnect connnect to 0x%x:%d\n", 0x7f000001U, reportPort);
    return QN_ImcConnect(0x7f000001U, reportPort, &sg_DpConfReportSocket);
}

} // namespace

int QN_ImcReportClientInit(void)
{
    QN_ImcReportClientRelease();
    QN_MutexGuard guard(&s_ReportLock);
    int ret = _QN_ImcReportConnect();
    if (ret != 0) {
        QN_FileLog("<QNLog:Error:%s set _QN_ImcReportConnect reply %d\n", __func__, ret);
        return ret;
    }
    signal(SIGPIPE, SIG_IGN);
    __atomic_store_n(&sg_ImcReportEnable, TRUE, __ATOMIC_RELEASE);
    return 0;
}

void QN_ImcReportClientRelease(void)
{
    QN_MutexGuard guard(&s_ReportLock);
    if (!__atomic_load_n(&sg_ImcReportEnable, __ATOMIC_ACQUIRE))
        return;
    __atomic_store_n(&sg_ImcReportEnable, FALSE, __ATOMIC_RELEASE);
    if (sg_DpConfReportSocket >= 0)
        QN_SocketClose(sg_DpConfReportSocket);
    sg_DpConfReportSocket = -1;
}

int QN_ImcReportSend(QN_FLEXIBLE_MSG *FlexMsg)
{
    QN_MutexGuard guard(&s_ReportLock);
    if (sg_DpConfReportSocket < 0)
        return -EBADF;
    return QN_ImcSendAll(sg_DpConfReportSocket, FlexMsg);
}

int QN_ImcReportFMsgEnQueue(QN_FLEXIBLE_MSG *FlexMsg)
{
    int ret = -ENOSYS;
    if (__atomic_load_n(&sg_ImcReportEnable, __ATOMIC_ACQUIRE)) {
        ret = QN_ImcReportSend(FlexMsg);
        if (ret != 0)
            QN_FileLog("<QNLog:Error:todo: QN_ImcReportSend failed(%d): %s\n", -ret, strerror(-ret));
    }
    QN_FlexMsgFree(FlexMsg);
    return ret;
}
