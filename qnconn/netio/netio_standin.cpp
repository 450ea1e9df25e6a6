// Transparent relay in place of packet I/O: each packet handed over leaves at once, unchanged,
// through the output function of the start record. Replaced by packet I/O itself.
#include "qnconn/netio/uspace_datapath.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "qnconn/datapath_core.h"
#include "qnconn/dp_notify.h"
#include "qnconn/netio/netio_standin.h"
#include "tessel/common/qn_log.h"

namespace {

constexpr uint32_t kPcapRootMax = 512;

std::atomic<QN_USPACE_OUTPUT_FUNC> s_OutputFunc{nullptr};
std::mutex s_PcapLock;
char s_PcapDirRoot[kPcapRootMax];

} // namespace

QN_USPACE_OUTPUT_FUNC QN_NetIoStandinOutputFunc(void)
{
    return s_OutputFunc.load(std::memory_order_acquire);
}

int QN_NetIoPcapDirRootSet(const char *Root, uint32_t Length)
{
    // A length of exactly 512 is accepted even though the buffer holds at most 511 characters and
    // a terminator.
    if (Root == nullptr || Length == 0 || Length > kPcapRootMax)
        return -EINVAL;
    std::lock_guard<std::mutex> guard(s_PcapLock);
    size_t n = strnlen(Root, Length);
    // strnlen returns Length when no terminator lies within it, so a 512-byte root without one
    // gives n = 512, which is cut to 511 and leaves index 511 for the terminator.
    if (n > kPcapRootMax - 1)
        n = kPcapRootMax - 1;
    memcpy(s_PcapDirRoot, Root, n);
    s_PcapDirRoot[n] = '\0';
    return 0;
}

int QN_UspaceDatapathInit(const QN_USPACE_DATAPATH_CFG *Cfg)
{
    if (Cfg == nullptr)
        return -EINVAL;
    // Stored before the core starts, so the function can already be read while QN_DatapathInit
    // runs; a failed start sets it back to null.
    s_OutputFunc.store(Cfg->OutputFunc, std::memory_order_release);
    int ret = QN_DatapathInit();
    if (ret < 0) {
        s_OutputFunc.store(nullptr, std::memory_order_release);
        return ret;
    }
    if (Cfg->PcapDirRoot != nullptr)
        QN_NetIoPcapDirRootSet(Cfg->PcapDirRoot, Cfg->PcapDirRootLen);
    if (Cfg->DirectNotifyFunc != nullptr)
        QN_DirectNotifyFuncSet(Cfg->DirectNotifyFunc);
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "Userspace datapath init finished.\n");
    return 0;
}

void QN_UspaceDatapathRelease(void)
{
    // The core is released first, while the output function is still set; once null is stored,
    // QN_UspaceNetIoPktProcess answers -ENODEV.
    QN_DatapathRelease();
    QN_DirectNotifyFuncSet(nullptr);
    s_OutputFunc.store(nullptr, std::memory_order_release);
}

int QN_UspaceNetIoPktProcess(int Kind, int StreamFlag, uint8_t StreamId, const uint8_t *Bytes, uint32_t Length,
                             int Last)
{
    (void)StreamFlag;
    (void)StreamId;
    (void)Last;
    // The upper bound keeps the cast to uint16_t below lossless: 65535 passes, while 65536 would
    // become 0.
    if (Bytes == nullptr || Length == 0 || Length > 0xffffU)
        return -EINVAL;
    QN_USPACE_OUTPUT_FUNC out = s_OutputFunc.load(std::memory_order_acquire);
    if (out == nullptr)
        return -ENODEV;
    int err = out(Kind == QN_NETIO_PKT_KIND_RX ? 1 : 0, Bytes, static_cast<uint16_t>(Length), 0);
    // Folds the result to zero or a negative errno: 5 becomes -5, and a negative return becomes
    // -EIO.
    return err == 0 ? 0 : -(err > 0 ? err : EIO);
}
