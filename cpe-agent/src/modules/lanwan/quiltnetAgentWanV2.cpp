/*
 * Turns WAN tasks into datapath calls, one record per item. The method picks the add or the delete
 * loop; each loop hands its items in order to a per-item routine that builds a zeroed record on
 * the stack and passes it to the RTC client. Nothing is kept between calls, and nothing already
 * applied is rolled back when a later item fails.
 */
#include "cpe-agent/src/modules/lanwan/quiltnetAgentWanV2.h"

#include <errno.h>
#include <string.h>
#include <sys/types.h>

#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/modules/lanwan/quiltnetPbtoConfNetioWan.h"
#include "cpe-agent/src/services/configure_handlers.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_netio.h"

int _QN_WanV2OneWanConfigAdd(const WanItem *Wan)
{
    QN_CONF_WAN conf;
    memset(&conf, 0, sizeof(conf));
    int32_t history = 0;
    int ret = QN_PbToConfNetioWan(Wan, &conf, &history);
    if (ret != 0) {
        // The conversion reports a negative errno value, hence the sign change for strerror;
        // nothing has reached the datapath yet.
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s %d: wantable convert protobuf to conf failed: %s\n", __func__, __LINE__,
                     strerror(-ret));
        return ret;
    }
    // With the history flag the client adds with an acknowledgement and keeps the stored copy in
    // step with it; without, it is a plain add.
    ret = QN_RtcNetioWanAdd(&conf, history != 0 ? TRUE : FALSE);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RtcNetioWanAdd failed(%d): %s\n", ret, strerror(ret < 0 ? -ret : ret));
    return ret;
}

int _QN_WanV2OneWanConfigDel(const WanItem *Wan)
{
    if (Wan == nullptr || Wan->wantable == nullptr)
        return -EINVAL;
    // WanId is one byte: without this check id 257 would be cast to 1 and the delete would name
    // another WAN. 255 still passes.
    if (Wan->wantable->id > UINT8_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s %d: WanId(%u) is over uint8_t !\n", __func__, __LINE__, Wan->wantable->id);
        return -EINVAL;
    }
    QN_CONF_WAN conf;
    memset(&conf, 0, sizeof(conf));
    conf.CommConf.WanId = static_cast<uint8_t>(Wan->wantable->id);
    int ret = QN_RtcNetioWanDel(&conf);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s: librtc %s exec error , error = %d\n", __func__, "QN_RtcNetioWanDel", ret);
    return ret;
}

int _QN_WanV2WansConfigAdd(WanItem **Wans, size_t WanNum)
{
    // Reached only by direct callers, since QN_ConfigWanV2 refuses a null array itself.
    if (Wans == nullptr)
        return WanNum == 0 ? 0 : -EINVAL;
    int ret = 0;
    for (size_t i = 0; i < WanNum; i++) {
        if (Wans[i] == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Wan[%zd] is null!\n", static_cast<ssize_t>(i));
            // ret is still 0 here, because a failing item returns at once, so a skipped item
            // cannot carry an old error to the end.
            continue;
        }
        ret = _QN_WanV2OneWanConfigAdd(Wans[i]);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "add wan[%zd] is failed: %s!\n", static_cast<ssize_t>(i),
                         strerror(ret < 0 ? -ret : ret));
            return ret;
        }
    }
    return ret;
}

// Stricter than the add loop: a null array fails even with a count of 0, and a null item gets -22
// from the per-item delete, which ends the loop.
int _QN_WanV2WansConfigDel(WanItem **Wans, size_t WanNum)
{
    if (Wans == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Wan is NULL");
        return -EINVAL;
    }
    for (size_t i = 0; i < WanNum; i++) {
        int ret = _QN_WanV2OneWanConfigDel(Wans[i]);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_ConfigDelOneWan run failed : %s\n", strerror(ret < 0 ? -ret : ret));
            return ret;
        }
    }
    return 0;
}

int32_t QN_ConfigWanV2(uint32_t Method, WanItem **Wans, size_t WanNum)
{
    // A task without items has no array: it fails whatever its method.
    if (Wans == nullptr)
        return -EINVAL;
    switch (Method) {
    case QN_METHOD_ADD:
    case QN_METHOD_EDIT:
        // An edit sends the whole new record; the datapath's answer tells whether it replaced one.
        return _QN_WanV2WansConfigAdd(Wans, WanNum);
    case QN_METHOD_DELETE:
        return _QN_WanV2WansConfigDel(Wans, WanNum);
    default:
        return -EINVAL;
    }
}
