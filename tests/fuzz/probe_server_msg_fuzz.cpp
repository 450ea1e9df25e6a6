// Arbitrary bytes as one read of a traffic emulation's data socket. Byte 0 picks the task's
// protocol (RTP protocols strip their header first), byte 1 the packets it sends; the rest is the
// datagram. It goes through the length check, the dispatcher by type and operation, and the
// updaters of the task found through the event map: no read leaves the datagram, and the result
// flags only ever move one way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/probeclient/quiltnetAgentRtpPktHandler.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientList.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientTxRxPkt.h"
#include "tests/fuzz/fuzz_loopback_socket.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

const uint32_t kProtocols[] = {0, 3, 4, 11, 12, 21, 22, 25, 27, 29, 31};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    // The map's entries come from the agent's allocator.
    static bool ready = (QN_FuzzQuietStdout(), QN_AgentMemModuleRegister(), QN_InitProbeEventMap(), true);
    static int fd = QN_FuzzLoopbackSocket();
    (void)ready;
    if (Size < 2 || fd < 0)
        return 0;
    static QN_PROBE_PROTOCOL_LIST_NODE task;
    memset(&task, 0, sizeof(task));
    task.Protocol = kProtocols[Data[0] % (sizeof(kProtocols) / sizeof(kProtocols[0]))];
    task.Fd = fd;
    task.TxTotalPktNum = Data[1];
    task.SharedResult.IsComplete = 1;
    if (QN_AddProbeEventMap(&task) != 0)
        abort();
    const size_t len = Size - 2;
    // An exact-size copy, so that a read past the datagram is caught.
    std::unique_ptr<char[]> pkt(new char[len > 0 ? len : 1]);
    memcpy(pkt.get(), Data + 2, len);
    const char *msg = pkt.get();
    size_t msgLen = len;
    if (task.Protocol == 12 || task.Protocol == 22)
        QN_ProbeRtpUnframe(pkt.get(), len, &msg, &msgLen);
    if (msg < pkt.get() || msg + msgLen > pkt.get() + len)
        abort();
    QN_ProbeDispatchMsg(msg, msgLen, fd);
    // The same bytes twice more: a merged flag never returns.
    const QN_AGENT_PROBE_SHARED_RESULT before = task.SharedResult;
    QN_ProbeDispatchMsg(msg, msgLen, fd);
    if (task.SharedResult.IsComplete > before.IsComplete || task.SharedResult.IsNat < before.IsNat ||
        task.SharedResult.IsPktLoss < before.IsPktLoss)
        abort();
    QN_DelProbeEventMap(fd);
    return 0;
}
