// The H.323 gateway's decoders on arbitrary bytes.
// Input: [0] bits 0-1 decoder (0 RAS, 1 H.245, 2 Q.931, 3 user information alone), bit 2 the
// debug trace on (it reads the address octets it prints); the rest is the message, copied into
// a buffer of exactly its size so a read past its end is caught.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <vector>

#include "qnconn/nat/qn_nat_h323_asn1.h"
#include "tessel/common/qn_log.h"

namespace {

// The trace's lines are formatted and dropped.
void Drop(const char *, uint8_t, const char *Format, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, Format);
    vsnprintf(line, sizeof(line), Format, ap);
    va_end(ap);
}

bool TraceModule()
{
    QN_LogImplInit(QN_LOG_IMP_DATAPATH, Drop, nullptr, QN_LogLevelStr);
    return QN_LogModuleRegister(QN_LOG_MOD_DATAPATH, "DATAPATH", QN_LOG_LEVEL_INFO, 0, 0) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 1)
        return 0;
    static bool s_Trace = TraceModule();
    if (s_Trace)
        QN_LogModuleSetLevel(QN_LOG_MOD_DATAPATH, (Data[0] & 4) != 0 ? QN_LOG_LEVEL_DEBUG : QN_LOG_LEVEL_INFO);
    std::vector<uint8_t> msg(Data + 1, Data + Size);
    const uint8_t *p = msg.empty() ? nullptr : msg.data();
    // Records with a guard after them: nothing may be written past a record.
    struct Guarded {
        QN_H323_RAS_MESSAGE Ras;
        QN_H245_MSCM Mscm;
        QN_H323_Q931 Q931;
        uint8_t Guard[64];
    };
    static std::unique_ptr<Guarded> out(new Guarded);
    memset(out->Guard, 0x5A, sizeof(out->Guard));
    int r = 0;
    switch (Data[0] & 3) {
    case 0:
        r = QN_H323DecodeRasMessage(p, msg.size(), &out->Ras);
        break;
    case 1:
        r = QN_H323DecodeMultimediaSystemControlMessage(p, msg.size(), &out->Mscm);
        break;
    case 2:
        r = QN_H323DecodeQ931(p, msg.size(), &out->Q931);
        break;
    default:
        r = DecodeH323_UserInformation(p, p, msg.size(), &out->Q931.UUIE);
        break;
    }
    if (r < H323_ERROR_OUT_OF_RANGE || r > H323_ERROR_STOP)
        __builtin_trap();
    for (uint8_t g : out->Guard)
        if (g != 0x5A)
            __builtin_trap();
    return 0;
}
