#include "tessel/common/imc_reply.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

[[noreturn]] void ReplyAbort(const char *Text, const char *File, int Line, const char *Function)
{
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", File, Line, Function, Text);
    fflush(stderr);
    abort();
}

} // namespace

// Programming errors of a handler: they stop the process whatever the build (NDEBUG too).
#define QN_IMC_REPLY_REQUIRE(cond, text)                                                                               \
    do {                                                                                                               \
        if (__builtin_expect(!(cond), 0))                                                                              \
            ReplyAbort(text, __FILE__, __LINE__, __func__);                                                            \
    } while (0)

namespace {

// The header lies at the start of the buffer; a buffer too small for it is grown first.
QN_IMC_REPLY_HDR *ReplyHdr(QN_FLEXIBLE_MSG *FlexMsg)
{
    if (FlexMsg->FlexBuf == nullptr || FlexMsg->Size < QN_IMC_HDR_LEN) {
        if (FlexMsg->FlexBuf == nullptr && QN_FlexMsgAllocData(FlexMsg) == nullptr)
            return nullptr;
        if (FlexMsg->Size < QN_IMC_HDR_LEN && QN_FlexMsgReallocData(FlexMsg, QN_IMC_HDR_LEN) == nullptr)
            return nullptr;
    }
    return reinterpret_cast<QN_IMC_REPLY_HDR *>(FlexMsg->FlexBuf);
}

} // namespace

void QN_ImcReplyInitHdr(QN_FLEXIBLE_MSG *FlexMsg, int32_t RetCode)
{
    QN_IMC_REPLY_REQUIRE(RetCode <= 0, "(RetCode <= 0)");
    QN_IMC_REPLY_REQUIRE(FlexMsg != nullptr, "(FlexMsg != ((void *)0))");
    QN_IMC_REPLY_HDR *hdr = ReplyHdr(FlexMsg);
    if (hdr == nullptr)
        return;
    hdr->RetCode = RetCode;
    hdr->PayloadBytes = 0;
    QN_FlexMsgSetDataLen(FlexMsg, QN_IMC_HDR_LEN);
}

QN_IMC_REPLY_HDR *QN_ImcSetReplyHdr(QN_FLEXIBLE_MSG *FlexMsg, int32_t RetCode, uint64_t PayloadBytes)
{
    QN_IMC_REPLY_REQUIRE(RetCode <= 0, "(RetCode <= 0)");
    QN_IMC_REPLY_REQUIRE(FlexMsg != nullptr, "(FlexMsg != ((void *)0))");
    QN_IMC_REPLY_HDR *hdr = ReplyHdr(FlexMsg);
    if (hdr == nullptr)
        return nullptr;
    hdr->RetCode = RetCode;
    hdr->PayloadBytes = PayloadBytes;
    return hdr;
}
