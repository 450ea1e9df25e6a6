// Decodes arbitrary bytes as the envelope PayloadType, as the receive path does with every
// frame payload. A decoded envelope must pack again, and its packed form must decode to an
// envelope that packs to the same bytes; a decode into a message arena must never succeed
// where the heap decode fails.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/base/pb_unpacked.h"

namespace {

std::vector<uint8_t> Pack(const PayloadType *env)
{
    std::vector<uint8_t> out(payload_type__get_packed_size(env));
    if (payload_type__pack(env, out.data()) != out.size())
        std::abort();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QnPayloadTypePtr env = QnUnpackPayloadType(data, size);
    if (env) {
        std::vector<uint8_t> first = Pack(env.get());
        QnPayloadTypePtr again = QnUnpackPayloadType(first.data(), first.size());
        if (!again)
            std::abort();
        if (Pack(again.get()) != first)
            std::abort();
    }

    static std::unique_ptr<QN_MSG> msg = std::make_unique<QN_MSG>();
    msg->Pos = 0;
    ProtobufCAllocator arena = QN_MsgArenaAllocator(msg.get());
    QnPayloadTypePtr inArena = QnUnpackPayloadType(data, size, &arena);
    if (inArena && !env)
        std::abort();
    if (msg->Pos > QN_MSG_FIELD_ARENA_SIZE)
        std::abort();
    return 0;
}
