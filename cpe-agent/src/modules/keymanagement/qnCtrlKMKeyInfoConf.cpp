#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyInfoConf.h"

#include <errno.h>
#include <inttypes.h>
#include <string.h>

#include <openssl/crypto.h>

#include <memory>

#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/core/link_neighbours.h"
#include "cpe-agent/src/core/msg_send.h"
#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyInfoMana.h"
#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyInfoPbToConf.h"
#include "cpe-agent/src/services/configure_handlers.h"
#include "librtc/agent_log.h"

namespace {

// The working record of one call; it holds key bytes, so it is wiped when the call ends.
struct GroupConfBuf {
    GroupConfBuf() : Conf(new (std::nothrow) QNCTRL_KMKEYINFO_GROUP_CONF) { Clear(); }
    ~GroupConfBuf()
    {
        if (Conf)
            OPENSSL_cleanse(Conf.get(), sizeof(*Conf));
    }
    void Clear()
    {
        if (Conf)
            OPENSSL_cleanse(Conf.get(), sizeof(*Conf));
    }
    std::unique_ptr<QNCTRL_KMKEYINFO_GROUP_CONF> Conf;
};

} // namespace

QN_ERR_T QNCtrl_KMKeyNotifyReplySend(QN_MSG *PMsg, uint64_t GroupId, QN_KM_OPERATION_TYPE OperationType, int32_t Result)
{
    BaseType *base = QnArenaNew<BaseType>(PMsg, base_type__init);
    if (base == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        return -EINVAL;
    }
    CommKeyReplyC2O *reply = QnArenaNew<CommKeyReplyC2O>(PMsg, comm_key_reply__c2_o__init);
    if (reply == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "get CommKeyReply_C2O buffer failed(size: %zu).\n", sizeof(CommKeyReplyC2O));
        return -EOVERFLOW;
    }
    base->commkeyreply = reply;
    KMKeyNotifyReply *notify = QnArenaNew<KMKeyNotifyReply>(PMsg, kmkey_notify_reply__init);
    if (notify == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "get KMKeyNotifyReply buffer failed(size: %zu).\n", sizeof(KMKeyNotifyReply));
        return -EOVERFLOW;
    }
    reply->kmkeynotify = notify;
    notify->operationtype = OperationType;
    notify->keytype = QN_KM_KEY_TYPE_COMM_KEY;
    notify->result = static_cast<uint32_t>(-Result);
    KMGroupKeyItem **list = QnArenaArray<KMGroupKeyItem *>(PMsg, 1);
    KMGroupKeyItem *item = list != nullptr ? QnArenaNew<KMGroupKeyItem>(PMsg, kmgroup_key_item__init) : nullptr;
    if (item == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for KMGroupKeyItem protobuf failed\n");
        return -ENOMEM;
    }
    item->groupid = GroupId;
    list[0] = item;
    notify->n_groupkey = 1;
    notify->groupkey = list;
    int rc = QN_SendMsg(PMsg, base, 152, 0, nullptr);
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to send key notify reply(ret = %d).\n", rc);
    return rc;
}

int QNCtrl_KMKeyInfoCommKeyNotify(QN_MSG *PMsg, CommKeyNotifyO2C *CommKeyNotify)
{
    if (PMsg == nullptr || CommKeyNotify == nullptr || CommKeyNotify->kmkeynotify == nullptr)
        return -EINVAL;
    const KMKeyNotify *notify = CommKeyNotify->kmkeynotify;
    QN_ERR_T result = 0;
    GroupConfBuf work;
    if (!work.Conf)
        result = -ENOMEM;
    if (result == 0 && notify->keytype != QN_KM_KEY_TYPE_COMM_KEY) {
        result = -EINVAL;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid keytype(keytype = %u).\n", notify->keytype);
    } else if (result == 0 && notify->operationtype != QN_KM_OPERATION_TYPE_DISPATCH &&
               notify->operationtype != QN_KM_OPERATION_TYPE_DESTROY) {
        result = -EINVAL;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid operation(operationtype = %u).\n", notify->operationtype);
    }
    uint64_t groupId = 0;
    const size_t n = notify->groupkey != nullptr ? notify->n_groupkey : 0;
    for (size_t i = 0; result == 0 && i < n; i++) {
        const KMGroupKeyItem *item = notify->groupkey[i];
        if (item == nullptr) {
            result = -EINVAL;
            break;
        }
        work.Clear();
        QN_ERR_T rc = QNCtrl_KMGroupKeyItmePbToConf(item, work.Conf.get());
        groupId = work.Conf->GroupId;
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QNCtrl_KMGroupKeyItmePbToConf failed(ret = %d, groupid = %" PRIu64 ").\n",
                         rc, item->groupid);
            result = rc;
            break;
        }
        if (notify->operationtype == QN_KM_OPERATION_TYPE_DISPATCH) {
            rc = QNCtrl_KMKeyInfoGroupAdd(work.Conf.get());
            if (rc != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QNCtrl_KMKeyInfoGroupAdd failed(ret = %d, groupid = %" PRIu64 ").\n",
                             rc, item->groupid);
                result = rc;
            }
        } else {
            rc = QNCtrl_KMKeyInfoGroupDel(work.Conf.get());
            if (rc != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QNCtrl_KMKeyInfoGroupDel failed(ret = %d, groupid = %" PRIu64 ").\n",
                             rc, item->groupid);
                result = rc;
            }
        }
    }
    int rc =
        QNCtrl_KMKeyNotifyReplySend(PMsg, groupId, static_cast<QN_KM_OPERATION_TYPE>(notify->operationtype), result);
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QNCtrl_KMKeyNotifyReplySend failed(GroupId = %" PRIu64 ").\n", groupId);
    return rc;
}

int32_t QNCtrl_KMKeyInfoConfig(KMKeyInfo *KeyInfo)
{
    if (KeyInfo == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid input parameters.\n");
        return -EINVAL;
    }
    GroupConfBuf work;
    if (!work.Conf)
        return -ENOMEM;
    QN_ERR_T rc = QNCtrl_KMKeyInfoPbToConf(KeyInfo, work.Conf.get());
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QNCtrl_KMKeyInfoPbToConf failed(ret = %d).\n", rc);
        return rc;
    }
    rc = QNCtrl_KMKeyInfoGroupAdd(work.Conf.get());
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QNCtrl_KMKeyInfoGroupAdd failed(ret = %d).\n", rc);
    return rc;
}
