// The field arena of a controller message: reservations up to its last byte, alignment, and
// decoding into it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "cpe-agent/src/base/msg_arena.h"
#include "tests/cpe-agent/sample_messages.h"

namespace {

std::unique_ptr<QN_MSG> NewMsg()
{
    return std::make_unique<QN_MSG>();
}

TEST(MsgArena, ReservationMayEndExactlyAtTheLastByte)
{
    struct Case {
        const char *Name;
        uint32_t Pos; // arena already handed out
        size_t Len;   // request
        bool Granted;
        uint32_t PosAfter; // unchanged when refused
    };
    const uint32_t end = QN_MSG_FIELD_ARENA_SIZE;
    const Case cases[] = {
        {"whole arena", 0, end, true, end},
        {"one byte more than the arena", 0, size_t(end) + 1, false, 0},
        {"ends at the last byte", end - 8, 8, true, end},
        {"one byte past the end", end - 8, 9, false, end - 8},
        {"nothing left", end, 1, false, end},
        {"empty request when full", end, 0, true, end},
        {"start rounded up past the end", end - 3, 1, false, end - 3},
        {"size that would wrap", 16, SIZE_MAX - 8, false, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        auto msg = NewMsg();
        msg->Pos = c.Pos;
        void *p = QN_GetMsgFieldBuffer(msg.get(), c.Len);
        EXPECT_EQ(p != nullptr, c.Granted);
        EXPECT_EQ(msg->Pos, c.PosAfter);
    }
    EXPECT_EQ(QN_GetMsgFieldBuffer(nullptr, 1), nullptr);
}

TEST(MsgArena, PiecesFollowEachOtherAlignedForTheirStructures)
{
    auto msg = NewMsg();
    auto *a = static_cast<uint8_t *>(QN_GetMsgFieldBuffer(msg.get(), 3));
    auto *b = static_cast<uint8_t *>(QN_GetMsgFieldBuffer(msg.get(), sizeof(PayloadType)));
    auto *c = static_cast<uint8_t *>(QN_GetMsgFieldBuffer(msg.get(), 1));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a, msg->Buffer);
    EXPECT_EQ(b, msg->Buffer + QN_MSG_FIELD_ALIGN);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(PayloadType), 0u);
    EXPECT_EQ(c, b + ((sizeof(PayloadType) + QN_MSG_FIELD_ALIGN - 1) & ~size_t(QN_MSG_FIELD_ALIGN - 1)));
    EXPECT_EQ(QN_MsgArenaFree(msg.get()), QN_MSG_FIELD_ARENA_SIZE - msg->Pos);
}

TEST(MsgArena, BuildHelpers)
{
    auto msg = NewMsg();
    PayloadType *env = QnArenaNew(msg.get(), payload_type__init);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->base.descriptor, &payload_type__descriptor);
    EXPECT_EQ(env->msgbase, nullptr);

    EXPECT_STREQ(QnArenaStrDup(msg.get(), "business-key", 8), "business");
    EXPECT_EQ(QnArenaStrDup(msg.get(), nullptr), nullptr);
    const uint8_t raw[3] = {1, 2, 3};
    ProtobufCBinaryData b = QnArenaBytes(msg.get(), raw, sizeof raw);
    ASSERT_EQ(b.len, 3u);
    EXPECT_EQ(b.data[2], 3);
    EXPECT_EQ(QnArenaArray<uint64_t>(msg.get(), SIZE_MAX / 4), nullptr);

    // A full arena gives nothing and stays usable for what fits.
    msg->Pos = QN_MSG_FIELD_ARENA_SIZE - 4;
    EXPECT_EQ(QnArenaNew(msg.get(), base_type__init), nullptr);
    EXPECT_EQ(QnArenaStrDup(msg.get(), "a long text"), nullptr);
    EXPECT_EQ(QnArenaBytes(msg.get(), raw, sizeof raw).data, nullptr);
    EXPECT_EQ(msg->Pos, QN_MSG_FIELD_ARENA_SIZE - 4);
}

// Decoding into the arena of a message buffer: it uses arena bytes only, and a decode that does
// not fit fails cleanly.
TEST(MsgArena, DecodesIntoTheArenaAndFailsWhenFull)
{
    auto src = NewMsg();
    PayloadType *env = QnSampleConfigure(src.get());
    ASSERT_NE(env, nullptr);
    std::string wire(payload_type__get_packed_size(env), '\0');
    payload_type__pack(env, reinterpret_cast<uint8_t *>(&wire[0]));
    const auto *bytes = reinterpret_cast<const uint8_t *>(wire.data());

    auto msg = NewMsg();
    ProtobufCAllocator arena = QN_MsgArenaAllocator(msg.get());
    PayloadType *p = payload_type__unpack(&arena, wire.size(), bytes);
    ASSERT_NE(p, nullptr);
    const uint32_t needed = msg->Pos;
    EXPECT_GT(needed, wire.size());
    EXPECT_EQ(p->msgbase->configure->tasks[2]->tunnelrtt[0]->label, 300u);
    payload_type__free_unpacked(p, &arena);
    EXPECT_EQ(msg->Pos, needed);

    // With less room than the tree needs the decode returns nothing and uses no more than
    // what was left.
    for (uint32_t room : {0u, 8u, needed / 2, needed - 8}) {
        SCOPED_TRACE(room);
        msg->Pos = QN_MSG_FIELD_ARENA_SIZE - room;
        EXPECT_EQ(payload_type__unpack(&arena, wire.size(), bytes), nullptr);
        EXPECT_LE(msg->Pos, QN_MSG_FIELD_ARENA_SIZE);
    }
    msg->Pos = QN_MSG_FIELD_ARENA_SIZE - ((needed + QN_MSG_FIELD_ALIGN - 1) & ~(QN_MSG_FIELD_ALIGN - 1));
    EXPECT_NE(payload_type__unpack(&arena, wire.size(), bytes), nullptr);
}

} // namespace
