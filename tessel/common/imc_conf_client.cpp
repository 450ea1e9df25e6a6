#include "tessel/common/imc_conf_client.h"

#include <errno.h>
#include <string.h>

#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_log_file.h"

namespace {

QN_SOCKET sg_ImcConfSocket = -1;
// Static, so a call made before the start or after the release meets a valid lock.
QN_MUTEX_T sg_ImcConfLock = QN_MUTEX_INITIALIZER;
bool s_HoldsFlexMsgRef = false;

const uint32_t kLoopback = 0x7f000001U;

int _QN_ImcConfConnect(void)
{
    uint16_t configPort = 0;
    QN_ImcGetServerPort(&configPort, nullptr);
    QN_FileLog("<QNLog:Debug:_QN_ImcConfConnect connnect to 0x%x:%d\n", kLoopback, configPort);
    return QN_ImcConnect(kLoopback, configPort, &sg_ImcConfSocket);
}

// A message holding the request header and, when given, its payload; -12 or the append's code.
int BuildRequest(QN_FLEXIBLE_MSG **Out, uint8_t Mod, uint16_t OpType, const void *Data, size_t DataBytes,
                 const char *Func, bool LogAppend)
{
    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    if (msg == nullptr) {
        QN_FileLog("<QNLog:Error:Failed to QN_FlexMsgAlloc in %s\n", Func);
        return -ENOMEM;
    }
    QN_ImcRequstInitHdr(msg, Mod, OpType);
    if (Data != nullptr && DataBytes != 0) {
        int ret = QN_ImcSafeSetRequestPayload(msg, Data, DataBytes);
        if (ret != 0) {
            if (LogAppend)
                QN_FileLog("<QNLog:Error:Failed to QN_ImcSafeSetRequestPayload in %s :%s \n", Func, strerror(-ret));
            QN_FlexMsgFree(msg);
            return ret;
        }
    }
    *Out = msg;
    return 0;
}

uint64_t ReplyBytes(const QN_FLEXIBLE_MSG *Msg)
{
    return QN_ImcReplyHdr(Msg)->PayloadBytes;
}

} // namespace

int QN_ImcConfClientInit(void)
{
    QN_MutexGuard guard(&sg_ImcConfLock);
    if (!s_HoldsFlexMsgRef) {
        int ret = QN_FlexMsgInit();
        if (ret != 0) {
            QN_FileLog("<QNLog:Error:Failed to QN_FlexMsgInit\n");
            return ret;
        }
        s_HoldsFlexMsgRef = true;
    }
    if (sg_ImcConfSocket >= 0)
        return 0;
    int ret = _QN_ImcConfConnect();
    if (ret != 0) {
        QN_FileLog("<QNLog:Error:Failed to _QN_ImcConfConnect, ret = %d\n", ret);
        QN_FlexMsgRelease();
        s_HoldsFlexMsgRef = false;
        return ret;
    }
    return 0;
}

void QN_ImcConfClientRelease(void)
{
    QN_MutexGuard guard(&sg_ImcConfLock);
    if (sg_ImcConfSocket >= 0)
        QN_SocketClose(sg_ImcConfSocket);
    sg_ImcConfSocket = -1;
    if (s_HoldsFlexMsgRef) {
        QN_FlexMsgRelease();
        s_HoldsFlexMsgRef = false;
    }
}

int _QN_ImcConfRecvReply(QN_SOCKET Sock, QN_FLEXIBLE_MSG *FlexMsg)
{
    QN_FlexMsgResetDataLen(FlexMsg);
    // Only the answer to this request can be on the connection: its header and the payload
    // behind it come in one receive where they fit.
    size_t got = 0;
    int ret = QN_ImcRecvSome(Sock, FlexMsg, QN_IMC_HDR_LEN, &got, TRUE);
    if (ret != 0) {
        QN_FileLog("<QNLog:Error:Imc recv hdr failed : %d\n", ret);
        return ret;
    }
    const uint64_t bytes = ReplyBytes(FlexMsg);
    if (QN_ImcReplyHdrCheck(QN_ImcReplyHdr(FlexMsg)) != 0) {
        // The rest of such a frame cannot be skipped safely: the connection goes.
        QN_FileLog("<QNLog:Error:Imc reply of %llu bytes refused, the limit is %llu\n",
                   static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(QN_IMC_PAYLOAD_MAX));
        return -EMSGSIZE;
    }
    const size_t have = got - QN_IMC_HDR_LEN;
    if (have > bytes) {
        // Bytes of no answer of ours: the connection is out of step and goes.
        QN_FileLog("<QNLog:Error:Imc reply of %llu bytes followed by %llu more\n",
                   static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(have - bytes));
        return -EPROTO;
    }
    if (bytes == have)
        return 0;
    ret = QN_ImcRecvAll(Sock, FlexMsg, static_cast<size_t>(bytes - have), TRUE);
    if (ret != 0)
        QN_FileLog("<QNLog:Error:Imc recv payload failed : %d\n", ret);
    return ret;
}

int QN_ImcConfigure(QN_FLEXIBLE_MSG *FlexMsg)
{
    if (FlexMsg == nullptr || FlexMsg->FlexBuf == nullptr)
        return -EINVAL;
    QN_MutexGuard guard(&sg_ImcConfLock);
    int ret = 0;
    if (sg_ImcConfSocket < 0)
        ret = _QN_ImcConfConnect();
    if (ret == 0)
        ret = QN_ImcSendAll(sg_ImcConfSocket, FlexMsg);
    if (ret == 0)
        ret = _QN_ImcConfRecvReply(sg_ImcConfSocket, FlexMsg);
    if (ret < 0) {
        if (sg_ImcConfSocket >= 0)
            QN_SocketClose(sg_ImcConfSocket);
        sg_ImcConfSocket = -1;
        return ret;
    }
    return QN_ImcReplyHdr(FlexMsg)->RetCode;
}

int QN_ImcConfSetQuiet(uint8_t Mod, uint16_t OpType, const void *Data, size_t DataBytes)
{
    QN_FLEXIBLE_MSG *msg = nullptr;
    int ret = BuildRequest(&msg, Mod, OpType, Data, DataBytes, __func__, true);
    if (ret != 0)
        return ret;
    ret = QN_ImcConfigure(msg);
    QN_FlexMsgFree(msg);
    return ret;
}

int QN_ImcConfSet(uint8_t Mod, uint16_t OpType, const void *Data, size_t DataBytes)
{
    int ret = QN_ImcConfSetQuiet(Mod, OpType, Data, DataBytes);
    if (ret < 0)
        QN_FileLog("<QNLog:Error:Failed to QN_ImcConfigure in %s :%s \n", __func__, strerror(-ret));
    return ret;
}

int QN_ImcConfGet(uint8_t Mod, uint16_t OpType, const void *Requset, size_t RequsetBytes, void *Reply,
                  size_t ReplyBytes_)
{
    QN_FLEXIBLE_MSG *msg = nullptr;
    int ret = BuildRequest(&msg, Mod, OpType, Requset, RequsetBytes, __func__, true);
    if (ret != 0)
        return ret;
    ret = QN_ImcConfigure(msg);
    if (ret >= 0 && Reply != nullptr && ReplyBytes_ != 0) {
        const uint64_t n = ReplyBytes(msg);
        if (n == 0) {
            QN_FileLog("<QNLog:Error:the %d(%d) request can't get reply data\n", Mod, OpType);
            ret = -ENODATA;
        } else if (n > ReplyBytes_) {
            memcpy(Reply, QN_ImcReplyPayload(msg), ReplyBytes_);
            QN_FileLog("<QNLog:Error:the %d(%d) reply data is truncated.\n", Mod, OpType);
            ret = -ENOBUFS;
        } else {
            memcpy(Reply, QN_ImcReplyPayload(msg), static_cast<size_t>(n));
        }
    }
    QN_FlexMsgFree(msg);
    return ret;
}

int QN_ImcConfGetByFunc(uint8_t Mod, uint16_t OpType, const void *Requset, size_t RequsetBytes,
                        QN_IMC_REPLY_HANDLER_FUNC ReplyHandlerFunc, void *ReplyHandlerFuncArgs)
{
    QN_FLEXIBLE_MSG *msg = nullptr;
    int ret = BuildRequest(&msg, Mod, OpType, Requset, RequsetBytes, __func__, true);
    if (ret != 0)
        return ret;
    ret = QN_ImcConfigure(msg);
    if (ret < 0)
        QN_FileLog("<QNLog:Error:Failed to QN_ImcConfigure in %s :%s \n", __func__, strerror(-ret));
    else if (ReplyHandlerFunc != nullptr)
        ret = ReplyHandlerFunc(QN_ImcReplyPayload(msg), static_cast<size_t>(ReplyBytes(msg)), ReplyHandlerFuncArgs);
    QN_FlexMsgFree(msg);
    return ret;
}

int QN_ImcConfGetMultiByFunc(uint8_t Mod, uint16_t OpType, void *Requset, size_t RequsetBytes,
                             QN_IMC_MULTI_REPLY_HANDLER_FUNC ReplyHandlerFunc, void *ReplyHandlerFuncArgs)
{
    BOOL isContinue = FALSE;
    int ret = 0;
    do {
        QN_FLEXIBLE_MSG *msg = nullptr;
        ret = BuildRequest(&msg, Mod, OpType, Requset, RequsetBytes, __func__, true);
        if (ret != 0)
            return ret;
        ret = QN_ImcConfigure(msg);
        if (ret < 0) {
            QN_FileLog("<QNLog:Error:Failed to QN_ImcConfigure in %s :%s \n", __func__, strerror(-ret));
            QN_FlexMsgFree(msg);
            return ret;
        }
        if (ReplyHandlerFunc != nullptr) {
            ret = ReplyHandlerFunc(Requset, RequsetBytes, QN_ImcReplyPayload(msg), static_cast<size_t>(ReplyBytes(msg)),
                                   &isContinue, ReplyHandlerFuncArgs);
            if (ret < 0) {
                QN_FileLog("<QNLog:Error:Failed to callback ReplyHandlerFunc in %s :%s \n", __func__, strerror(-ret));
                QN_FlexMsgFree(msg);
                return ret;
            }
        }
        QN_FlexMsgFree(msg);
    } while (isContinue);
    return ret;
}
