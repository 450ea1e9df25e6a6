// Encoding and decoding controller messages: round trips of every message of the schema and of
// representative envelopes, refusal of malformed or incomplete frames, declared defaults,
// unknown fields, the packed form of repeated numbers, and the owning handles.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cpe-agent/src/base/pb_unpacked.h"
#include "tests/cpe-agent/msg_descriptor_list.h"
#include "tests/cpe-agent/pb_reflect.h"
#include "tests/cpe-agent/sample_messages.h"

namespace {

std::unique_ptr<QN_MSG> NewMsg()
{
    return std::make_unique<QN_MSG>();
}

const uint8_t *Bytes(const std::string &s)
{
    return reinterpret_cast<const uint8_t *>(s.data());
}

bool IsMapEntry(const ProtobufCMessageDescriptor *d)
{
    return std::string(d->name).find('.') != std::string::npos;
}

// Every message of the schema, filled in all its fields, survives pack and unpack with both
// the default allocator and a message arena, and packs again to the same bytes.
TEST(Codec, EveryMessageRoundTrips)
{
    auto build = NewMsg();
    auto decode = NewMsg();
    ProtobufCAllocator arena = QN_MsgArenaAllocator(decode.get());
    size_t checked = 0;
    for (size_t i = 0; i < QnTestAllDescriptorCount; i++) {
        const ProtobufCMessageDescriptor *d = QnTestAllDescriptors[i];
        if (IsMapEntry(d))
            continue;
        SCOPED_TRACE(d->name);
        build->Pos = 0;
        ProtobufCMessage *msg = QnTestFill(build.get(), d);
        ASSERT_NE(msg, nullptr);
        const std::string wire = QnTestPack(msg);

        ProtobufCMessage *heap = protobuf_c_message_unpack(d, nullptr, wire.size(), Bytes(wire));
        ASSERT_NE(heap, nullptr);
        EXPECT_EQ(QnTestDiff(msg, heap), "");
        EXPECT_EQ(QnTestPack(heap), wire);
        protobuf_c_message_free_unpacked(heap, nullptr);

        decode->Pos = 0;
        ProtobufCMessage *inArena = protobuf_c_message_unpack(d, &arena, wire.size(), Bytes(wire));
        ASSERT_NE(inArena, nullptr);
        EXPECT_EQ(QnTestDiff(msg, inArena), "");
        EXPECT_GT(decode->Pos, 0u);
        checked++;
    }
    EXPECT_GT(checked, 0u);
}

struct Family {
    const char *Name;
    std::function<PayloadType *(QN_MSG *)> Build;
    std::function<void(const PayloadType &)> Check;
};

const std::vector<Family> &Families()
{
    static const std::vector<Family> families = {
        {"login", QnSampleLogin,
         [](const PayloadType &p) {
             ASSERT_NE(p.msgbase, nullptr);
             const LoginC2O *l = p.msgbase->login;
             ASSERT_NE(l, nullptr);
             EXPECT_EQ(p.errorcode, 4u);
             EXPECT_STREQ(l->version, "6.1.0");
             ASSERT_EQ(l->n_features, 4u);
             EXPECT_EQ(l->features[2], 65537u);
             EXPECT_TRUE(l->has_persistrecover);
             EXPECT_FALSE(l->persistrecover);
             EXPECT_STREQ(l->csvrswitchinfo->currentcsvr->addr, "comm2.example.net");
             EXPECT_EQ(l->csvrswitchinfo->currentcsvr->port, 8443u);
             ASSERT_EQ(l->n_keyinfo, 1u);
             EXPECT_EQ(l->keyinfo[0]->groupkey[0]->groupid, 0x123456789Aull);
             EXPECT_EQ(l->hardwareinfo, nullptr);
         }},
        {"configure", QnSampleConfigure,
         [](const PayloadType &p) {
             ASSERT_NE(p.msgbase->configure, nullptr);
             const ConfigureO2C *c = p.msgbase->configure;
             ASSERT_EQ(c->n_tasks, 4u);
             EXPECT_STREQ(p.businesskey, "bk-0001");
             const LanItem *lan = c->tasks[0]->lan;
             EXPECT_EQ(c->tasks[0]->category, 2u);
             EXPECT_EQ(lan->netlist[0]->cidr->mask, 16u);
             EXPECT_EQ(lan->netlist[1]->iprange->len, 10u);
             EXPECT_TRUE(lan->virtual_);
             const BaseForward *fwd = c->tasks[1]->policy->forwardparams;
             EXPECT_FALSE(fwd->has_revalflag);
             EXPECT_TRUE(fwd->revalflag);
             const TunnelRttItem *t = c->tasks[2]->tunnelrtt[0];
             EXPECT_EQ(t->localipv6.len, 16u);
             EXPECT_EQ(t->cryptoconf->keyencryptinfo->encryptkid, (0x1234ull << 8) | 7);
             EXPECT_EQ(c->tasks[2]->n_tunnelrtt, 1u);
             const NatSwitchItem *nat = c->tasks[3]->natswitch;
             EXPECT_TRUE(nat->sipenable);
             EXPECT_FALSE(nat->has_h323enable);
             EXPECT_FALSE(nat->h323enable);
         }},
        {"statistics fragment", QnSampleStatsFragment,
         [](const PayloadType &p) {
             ASSERT_NE(p.fraginfo, nullptr);
             EXPECT_EQ(p.fraginfo->fragseq, 3u);
             EXPECT_TRUE(p.fraginfo->endflag);
             ASSERT_EQ(p.msgbase->n_statsreportv2, 1u);
             EXPECT_EQ(p.msgbase->statsreportv2[0]->totalactiveflows, 12345u);
         }},
        {"connection report", QnSampleConnReport,
         [](const PayloadType &p) {
             ASSERT_NE(p.msgbase->connreport, nullptr);
             EXPECT_TRUE(p.has_isnormalmsg && p.isnormalmsg);
             EXPECT_EQ(p.msgbase->connreport->sessionid, 0xdeadbeefu);
             EXPECT_EQ(p.msgbase->connreport->dstipv6.data[15], 0x20);
         }},
        {"communication-key reply", QnSampleCommKeyReply,
         [](const PayloadType &p) {
             ASSERT_NE(p.msgbase->commkeyreply, nullptr);
             const KMKeyNotifyReply *r = p.msgbase->commkeyreply->kmkeynotify;
             EXPECT_EQ(r->result, 0u);
             ASSERT_EQ(r->n_groupkey, 1u);
             EXPECT_EQ(r->groupkey[0]->groupid, (uint64_t(0x42) << 8) | 1);
         }},
        {"route table", QnSampleRoute,
         [](const PayloadType &p) {
             ASSERT_NE(p.msgbase->route, nullptr);
             const RouteTable *t = p.msgbase->route->routetable;
             ASSERT_EQ(t->n_table, 2u);
             EXPECT_EQ(t->table[1]->addrs->ip, 0xAC100100u);
             EXPECT_EQ(t->fragmsginfo->endoffset, 1u);
         }},
    };
    return families;
}

TEST(Codec, RepresentativeEnvelopesRoundTrip)
{
    for (const Family &f : Families()) {
        SCOPED_TRACE(f.Name);
        auto msg = NewMsg();
        PayloadType *env = f.Build(msg.get());
        ASSERT_NE(env, nullptr);
        std::string wire(payload_type__get_packed_size(env), '\0');
        ASSERT_EQ(payload_type__pack(env, reinterpret_cast<uint8_t *>(&wire[0])), wire.size());

        QnPayloadTypePtr decoded = QnUnpackPayloadType(Bytes(wire), wire.size());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(QnTestDiff(&env->base, &decoded->base), "");
        f.Check(*decoded);

        // The growable-buffer form writes the same bytes.
        uint8_t start[64];
        ProtobufCBufferSimple out = PROTOBUF_C_BUFFER_SIMPLE_INIT(start);
        EXPECT_EQ(payload_type__pack_to_buffer(env, &out.base), wire.size());
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data), out.len), wire);
        PROTOBUF_C_BUFFER_SIMPLE_CLEAR(&out);
    }
}

// Wire helpers for hand-made frames.
std::string Varint(uint64_t v)
{
    std::string out;
    do {
        uint8_t b = v & 0x7f;
        v >>= 7;
        out += char(v ? (b | 0x80) : b);
    } while (v);
    return out;
}

std::string V(uint32_t field, uint64_t value)
{
    return Varint(uint64_t(field) << 3) + Varint(value);
}

std::string L(uint32_t field, const std::string &payload)
{
    return Varint(uint64_t(field) << 3 | 2) + Varint(payload.size()) + payload;
}

// Frames that must not decode: the receive path drops them.
TEST(Codec, MalformedOrIncompleteEnvelopesDoNotDecode)
{
    // netId 0, msgBase { configure { tasks { category 2, method 1, lan { id 1, ifname "e",
    // netlist { cidr { ip 10 [mask missing] } } } } } }
    const std::string lanWithoutMask =
        V(1, 0) + L(4, L(100, L(1, V(1, 2) + V(2, 1) + L(102, V(1, 1) + L(2, "e") + L(3, L(2, V(1, 10)))))));
    struct Case {
        const char *Name;
        std::string Bytes;
    };
    const std::vector<Case> cases = {
        {"empty payload (netId missing)", std::string()},
        {"transactionId only", V(2, 5)},
        {"login without version", V(1, 0) + L(4, L(1, V(2, 1)))},
        {"LAN prefix without mask", lanWithoutMask},
        {"truncated varint", std::string("\x08\x80", 2)},
        {"length past the end", V(1, 0) + std::string("\x22\x7f\x0a", 3)},
        {"netId with the wrong wire type", L(1, std::string(1, '\0'))},
        {"end-group without start", V(1, 0) + std::string("\x0c", 1)},
        // Field number 0 written as a two-byte key: the generated decoder takes it as an unknown
        // field, which would pack again into an unreadable frame.
        {"field number 0 in a long key", V(1, 0) + std::string("\x82\x00\x00", 3)},
        {"field number 0 in a long key, nested", V(1, 0) + L(4, std::string("\x80\x00\x01", 3))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_FALSE(QnUnpackPayloadType(Bytes(c.Bytes), c.Bytes.size()));
    }
    // The complete forms decode.
    const std::string ok = V(1, 0) + V(2, 5);
    EXPECT_TRUE(QnUnpackPayloadType(Bytes(ok), ok.size()));
    const std::string login = V(1, 0) + L(4, L(1, L(1, "x")));
    QnPayloadTypePtr p = QnUnpackPayloadType(Bytes(login), login.size());
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->msgbase->login->version, "x");
    const std::string lanWithMask =
        V(1, 0) + L(4, L(100, L(1, V(1, 2) + V(2, 1) + L(102, V(1, 1) + L(2, "e") + L(3, L(2, V(1, 10) + V(2, 8)))))));
    p = QnUnpackPayloadType(Bytes(lanWithMask), lanWithMask.size());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->msgbase->configure->tasks[0]->lan->netlist[0]->cidr->mask, 8u);
}

TEST(Codec, DeclaredDefaults)
{
    BaseForward fwd;
    base_forward__init(&fwd);
    EXPECT_FALSE(fwd.has_revalflag);
    EXPECT_TRUE(fwd.revalflag);

    NatSwitchItem nat;
    nat_switch_item__init(&nat);
    EXPECT_FALSE(nat.sipenable || nat.h323enable || nat.ftpenable);

    // A received rule without revalFlag reads true, one that sends false reads false.
    const std::string absent = V(1, 1) + V(2, 0) + V(3, 0) + V(4, 3);
    const std::string sentFalse = absent + V(5, 0);
    BaseForward *a = base_forward__unpack(nullptr, absent.size(), Bytes(absent));
    BaseForward *b = base_forward__unpack(nullptr, sentFalse.size(), Bytes(sentFalse));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(a->has_revalflag);
    EXPECT_TRUE(a->revalflag);
    EXPECT_TRUE(b->has_revalflag);
    EXPECT_FALSE(b->revalflag);
    // The default is not sent: a rule built without the field packs without it.
    EXPECT_EQ(base_forward__get_packed_size(a), absent.size());
    base_forward__free_unpacked(a, nullptr);
    base_forward__free_unpacked(b, nullptr);
}

// A field number the schema does not define is kept with the decoded message and sent on.
TEST(Codec, UnknownFieldsAreKept)
{
    // BgpNeighbor {method 1, ip 2, asNumber 3, defaultOriginate false, sendCommunity true,
    // field 17 = 99, weight 200}; numbers 16 to 18 are not fields of the message.
    const std::string wire = V(1, 1) + V(2, 2) + V(3, 3) + V(4, 0) + V(5, 1) + V(17, 99) + V(19, 200);
    BgpNeighbor *n = bgp_neighbor__unpack(nullptr, wire.size(), Bytes(wire));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->weight, 200u);
    ASSERT_EQ(n->base.n_unknown_fields, 1u);
    EXPECT_EQ(n->base.unknown_fields[0].tag, 17u);
    std::string again(bgp_neighbor__get_packed_size(n), '\0');
    bgp_neighbor__pack(n, reinterpret_cast<uint8_t *>(&again[0]));
    EXPECT_NE(again.find(V(17, 99)), std::string::npos);
    bgp_neighbor__free_unpacked(n, nullptr);
}

// Repeated numbers are sent one key per element; the packed form is read as well.
TEST(Codec, RepeatedNumbersAreSentUnpackedAndReadInBothForms)
{
    auto msg = NewMsg();
    auto *item = QnArenaNew(msg.get(), validated_ip_item__init);
    uint32_t ips[2] = {0x0A000001, 0x0A000002};
    item->n_ipaddr = 2;
    item->ipaddr = ips;
    std::string wire(validated_ip_item__get_packed_size(item), '\0');
    validated_ip_item__pack(item, reinterpret_cast<uint8_t *>(&wire[0]));
    // Two separate keys of field 5 with wire type 0.
    EXPECT_EQ(std::count(wire.begin(), wire.end(), '\x28'), 2);

    const std::string packed = V(1, 0) + V(2, 0) + V(3, 0) + V(4, 1) + L(5, Varint(1) + Varint(2));
    ValidatedIpItem *v = validated_ip_item__unpack(nullptr, packed.size(), Bytes(packed));
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->n_ipaddr, 2u);
    EXPECT_EQ(v->ipaddr[1], 2u);
    validated_ip_item__free_unpacked(v, nullptr);
}

// Every generated operation but init and unpack refuses a message of another type.
TEST(CodecDeathTest, OperationsCheckTheMessageType)
{
    BaseType base;
    base_type__init(&base);
    auto *wrong = reinterpret_cast<PayloadType *>(&base);
    EXPECT_DEATH(payload_type__get_packed_size(wrong), "payload_type__descriptor");
    uint8_t buf[16];
    EXPECT_DEATH(payload_type__pack(wrong, buf), "payload_type__descriptor");
}

TEST(UnpackedHandle, FreesWithTheAllocatorThatDecoded)
{
    auto msg = NewMsg();
    PayloadType *env = QnSampleConfigure(msg.get());
    ASSERT_NE(env, nullptr);
    std::string wire(payload_type__get_packed_size(env), '\0');
    payload_type__pack(env, reinterpret_cast<uint8_t *>(&wire[0]));

    // Default allocator: the handle frees the tree (the leak checker would see it otherwise).
    QnPayloadTypePtr a = QnUnpackPayloadType(Bytes(wire), wire.size());
    ASSERT_TRUE(a);
    QnPayloadTypePtr moved = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(moved->msgbase->configure->n_tasks, 4u);
    moved.reset();

    // Arena: every piece lies inside the arena, and releasing the handle leaves it as it is.
    auto arenaMsg = NewMsg();
    ProtobufCAllocator arena = QN_MsgArenaAllocator(arenaMsg.get());
    {
        QnPayloadTypePtr b = QnUnpackPayloadType(Bytes(wire), wire.size(), &arena);
        ASSERT_TRUE(b);
        auto *first = reinterpret_cast<uint8_t *>(b.get());
        EXPECT_GE(first, arenaMsg->Buffer);
        EXPECT_LT(first, arenaMsg->Buffer + QN_MSG_FIELD_ARENA_SIZE);
        auto *lan = reinterpret_cast<uint8_t *>(b->msgbase->configure->tasks[0]->lan);
        EXPECT_LT(lan, arenaMsg->Buffer + arenaMsg->Pos);
    }
    uint32_t used = arenaMsg->Pos;
    EXPECT_GT(used, 0u);

    // A single configuration task decodes on its own, as the message worker takes it.
    const BaseConfigureO2C *task = env->msgbase->configure->tasks[2];
    std::string one(base_configure__o2_c__get_packed_size(task), '\0');
    base_configure__o2_c__pack(task, reinterpret_cast<uint8_t *>(&one[0]));
    QnBaseConfigurePtr t = QnUnpackBaseConfigure(Bytes(one), one.size());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->category, 6u);
    EXPECT_EQ(t->tunnelrtt[0]->label, 300u);

    EXPECT_FALSE(QnUnpackPayloadType(nullptr, 4));
}

} // namespace
