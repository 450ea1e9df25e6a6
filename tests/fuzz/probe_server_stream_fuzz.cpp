// Arbitrary bytes as what a stream data socket of a traffic emulation brings, cut into reads
// anywhere. Byte 0 picks the task's protocol, byte 1 the packets it sends, byte 2 seeds the cuts;
// the rest is the stream. The framer keeps at most the 116 bytes it reads of a message, and the
// task ends up the same whether the stream comes in one read or in many.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientList.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientTxRxPkt.h"
#include "tests/fuzz/fuzz_loopback_socket.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

const uint32_t kStreams[] = {3, 25, 27, 29, 31};

struct Outcome {
    uint32_t Received;
    BOOL RxEnd;
    QN_AGENT_PROBE_SHARED_RESULT Shared;
    uint32_t Have, Skip;
};

void Reset(QN_PROBE_PROTOCOL_LIST_NODE *T, uint32_t Protocol, int Fd, uint32_t TxTotal)
{
    memset(T, 0, sizeof(*T));
    T->Protocol = Protocol;
    T->Fd = Fd;
    T->TxTotalPktNum = TxTotal;
    T->SharedResult.IsComplete = 1;
}

Outcome Take(const QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    return {T->ProbeStats.PacketReceiveCounter, T->IsRxTaskEnd, T->SharedResult, T->RxMsgHave, T->RxMsgSkip};
}

// Feeds the stream in one read (Seed 0) or in reads of the sizes Seed picks (1 to 64 bytes), each
// read its own copy, so that a read past it is caught.
void Feed(QN_PROBE_PROTOCOL_LIST_NODE *T, const uint8_t *Data, size_t Len, uint32_t Seed, int Fd)
{
    size_t off = 0;
    while (off < Len) {
        size_t n = Len - off;
        if (Seed != 0) {
            Seed = Seed * 1103515245u + 12345u;
            n = 1 + (Seed >> 16) % 64;
        }
        if (n > Len - off)
            n = Len - off;
        std::unique_ptr<char[]> read(new char[n]);
        memcpy(read.get(), Data + off, n);
        QN_ProbeStreamFrame(T, read.get(), n, Fd);
        if (T->RxMsgHave > QN_PROBE_RX_MSG_KEEP)
            abort();
        off += n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    // The map's entries come from the agent's allocator.
    static bool ready = (QN_FuzzQuietStdout(), QN_AgentMemModuleRegister(), QN_InitProbeEventMap(), true);
    static int fd = QN_FuzzLoopbackSocket();
    (void)ready;
    if (Size < 3 || fd < 0)
        return 0;
    static QN_PROBE_PROTOCOL_LIST_NODE task;
    const uint32_t protocol = kStreams[Data[0] % (sizeof(kStreams) / sizeof(kStreams[0]))];
    Reset(&task, protocol, fd, Data[1]);
    if (QN_AddProbeEventMap(&task) != 0)
        abort();
    const uint8_t *stream = Data + 3;
    const size_t len = Size - 3;
    QN_LockProbeMapList();
    Feed(&task, stream, len, 0, fd); // one read
    const Outcome whole = Take(&task);
    Reset(&task, protocol, fd, Data[1]);
    Feed(&task, stream, len, Data[2] + 1u, fd); // many
    const Outcome cut = Take(&task);
    QN_UnLockProbeMapList();
    if (whole.Received != cut.Received || whole.RxEnd != cut.RxEnd ||
        memcmp(&whole.Shared, &cut.Shared, sizeof(whole.Shared)) != 0 || whole.Have != cut.Have ||
        whole.Skip != cut.Skip)
        abort();
    QN_DelProbeEventMap(fd);
    return 0;
}
