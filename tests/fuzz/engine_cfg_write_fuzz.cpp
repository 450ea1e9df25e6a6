// The engine's configuration text on arbitrary input: a write answers its length, -14, -22 or a
// setting's refusal; a read of the same command stays inside its page and terminated.
// Input: [0] the command, then the text (not terminated).
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "engine/platform/quiltnetBaseCfg.h"
#include "engine/platform/quiltnetBaseEngine.h"
#include "engine/private/orvexEngineScheduler.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_stop.h"
#include "tessel/common/opaque_packet.h"

namespace {

const QN_ENGINE_PLATFORM_OPS kOps = {
    [](uint8_t, QN_OPAQUE_PACKET *P, const ORV_TRANSIT *) {
        QN_OpaquePacketDestory(P);
        return 0;
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [] { return uint64_t(1000); },
    [] { return uint64_t(1000000); },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

ORV_OPAQUE_ENGINE *Engine()
{
    static ORV_OPAQUE_ENGINE *oe = [] {
        QN_OpaquePacketCacheInit();
        QN_EnginePlatformSetOps(&kOps);
        QN_BaseEngineInit();
        qnfuzz::StopAtExit(QN_BaseEngineRelease);
        ORV_OPAQUE_ENGINE *o = nullptr;
        ORV_ENGINE *e = QN_BaseEngineCreate(0, 0, 2048, &o);
        qnfuzz::Check(e != nullptr && o != nullptr);
        qnfuzz::Check(ORV_ShaperCreate(e, 0, nullptr, nullptr, nullptr) == ORV_STATUS_OK);
        return o;
    }();
    return oe;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    ORV_OPAQUE_ENGINE *oe = Engine();
    if (Size < 1 || Size > 4096)
        return 0;
    const uint32_t cmd = Data[0];
    const uint32_t len = static_cast<uint32_t>(Size - 1);
    char *text = new char[len ? len : 1]; // exactly the bytes given: a read past them is caught
    memcpy(text, Data + 1, len);
    const int r = ORV_BaseCfgWrite(oe, cmd, text, len);
    delete[] text;
    qnfuzz::Check(r == static_cast<int>(len) || r == -EFAULT || r < 0);
    char page[64];
    memset(page, 'x', sizeof(page));
    const int n = ORV_BaseCfgRead(oe, cmd, 0, page, sizeof(page));
    qnfuzz::Check(n == -EFAULT || (n >= 0 && n < static_cast<int>(sizeof(page)) && page[n] == 0));
    return 0;
}
