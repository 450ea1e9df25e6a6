// The agent's datapath reports: notices packed byte by byte at their record offsets, handed to the
// report entries, and the frames they queue decoded back with the schema (by field name, so one
// table covers the nine protocol audits); the access-audit list with its budget, flush, ids and
// release; the refusals of notices whose records run beyond their length; and the audit-report
// configuration against a recording IMC server.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cpe-agent/src/Client/send_queue.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/msg_frame.h"
#include "cpe-agent/src/core/agent_notify.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/modules/stats/quiltnetAgentAudit.h"
#include "cpe-agent/src/modules/stats/quiltnetAgentStat.h"
#include "cpe-agent/src/services/base_conf.h"
#include "cpe-agent/src/services/configure_handlers.h"
#include "cpe-agent/src/services/quiltnetPbToConfigAuditReport.h"
#include "tests/cpe-agent/imc_recorder.h"
#include "tests/cpe-agent/record_bytes.h"

namespace {

using qnagenttest::Bytes;
using qnagenttest::ImcRecorder;

// ---- reading decoded messages by field name ----

const ProtobufCFieldDescriptor *Field(const ProtobufCMessage *M, const char *Name)
{
    const ProtobufCFieldDescriptor *f = protobuf_c_message_descriptor_get_field_by_name(M->descriptor, Name);
    if (f == nullptr)
        ADD_FAILURE() << M->descriptor->name << " has no field " << Name;
    return f;
}

const char *At(const ProtobufCMessage *M, const ProtobufCFieldDescriptor *F)
{
    return reinterpret_cast<const char *>(M) + F->offset;
}

// Whether an optional field is present (required ones always are).
bool Has(const ProtobufCMessage *M, const char *Name)
{
    const ProtobufCFieldDescriptor *f = Field(M, Name);
    if (f->label != PROTOBUF_C_LABEL_OPTIONAL)
        return true;
    if (f->type == PROTOBUF_C_TYPE_MESSAGE || f->type == PROTOBUF_C_TYPE_STRING)
        return *reinterpret_cast<void *const *>(At(M, f)) != nullptr;
    return *reinterpret_cast<const protobuf_c_boolean *>(reinterpret_cast<const char *>(M) + f->quantifier_offset);
}

uint64_t Num(const ProtobufCMessage *M, const char *Name)
{
    const ProtobufCFieldDescriptor *f = Field(M, Name);
    switch (f->type) {
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_INT64:
        return *reinterpret_cast<const uint64_t *>(At(M, f));
    case PROTOBUF_C_TYPE_BOOL:
        return *reinterpret_cast<const protobuf_c_boolean *>(At(M, f));
    default:
        return *reinterpret_cast<const uint32_t *>(At(M, f));
    }
}

std::string Str(const ProtobufCMessage *M, const char *Name)
{
    const ProtobufCFieldDescriptor *f = Field(M, Name);
    if (f->type == PROTOBUF_C_TYPE_BYTES) {
        const auto *b = reinterpret_cast<const ProtobufCBinaryData *>(At(M, f));
        return std::string(reinterpret_cast<const char *>(b->data), b->len);
    }
    const char *s = *reinterpret_cast<char *const *>(At(M, f));
    return s != nullptr ? s : "<null>";
}

const ProtobufCMessage *Sub(const ProtobufCMessage *M, const char *Name)
{
    return *reinterpret_cast<ProtobufCMessage *const *>(At(M, Field(M, Name)));
}

std::vector<const ProtobufCMessage *> Items(const ProtobufCMessage *M, const char *Name)
{
    const ProtobufCFieldDescriptor *f = Field(M, Name);
    size_t n = *reinterpret_cast<const size_t *>(reinterpret_cast<const char *>(M) + f->quantifier_offset);
    auto *const *p = *reinterpret_cast<ProtobufCMessage *const *const *>(At(M, f));
    return std::vector<const ProtobufCMessage *>(p, p + n);
}

const ProtobufCMessage *AsMsg(const void *P)
{
    return static_cast<const ProtobufCMessage *>(P);
}

// ---- notices ----

const std::string kSrc6("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16);
const std::string kDst6("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x02", 16);

// A notice {DataType, DataNum, DataLen} and its records, in an 8-byte aligned buffer as the
// receiver hands it over. DataLen counts the head and the records unless Len says otherwise.
struct Notice {
    std::vector<uint64_t> Buf;
    Notice(uint16_t Type, const std::vector<std::string> &Records, int64_t Len = -1, int Count = -1)
    {
        std::string body;
        for (const std::string &r : Records)
            body += r;
        Bytes head(8);
        head.u16(0, Type)
            .u16(2, static_cast<uint16_t>(Count >= 0 ? Count : static_cast<int>(Records.size())))
            .u32(4, static_cast<uint32_t>(Len >= 0 ? Len : static_cast<int64_t>(8 + body.size())));
        std::string all = head.str() + body;
        Buf.assign(all.size() / 8 + 2, 0);
        memcpy(Buf.data(), all.data(), all.size());
    }
    const void *Data() const { return Buf.data(); }
};

Bytes FlowStatsRecord(uint16_t SrcPort)
{
    Bytes r(136);
    r.u32(4, 0x0a000001).u32(20, 0xc0a80102).u16(36, SrcPort).u16(38, 80).u8(40, 6).u8(41, 1);
    r.u8(43, 2).u32(44, 77).u8(48, 4).u32(52, 88).u32(56, 3).u32(60, 1234).u32(64, 55);
    r.u64(72, 1700000000).u64(80, 1000).u64(88, 2000).u64(96, 10).u64(104, 20);
    r.u8(112, 1).u32(116, 30);
    return r;
}

Bytes FlowStatsRecord6(uint16_t SrcPort)
{
    Bytes r = FlowStatsRecord(SrcPort);
    r.u8(0, 1).raw(4, kSrc6).raw(20, kDst6);
    return r;
}

// ---- the send queue ----

struct Sent {
    uint16_t Type = 0;
    PayloadType *P = nullptr;
    Sent() = default;
    Sent(const Sent &) = delete;
    Sent(Sent &&O) noexcept : Type(O.Type), P(O.P) { O.P = nullptr; }
    ~Sent()
    {
        if (P != nullptr)
            payload_type__free_unpacked(P, nullptr);
    }
    const ProtobufCMessage *Base() const { return AsMsg(P->msgbase); }
};

std::vector<Sent> TakeSent()
{
    std::vector<Sent> out;
    while (QN_CLIENT_MSG_NODE *n = QN_FetchMsgQueue()) {
        QN_MSG_HEADER_V2 h;
        memcpy(&h, n->Data, sizeof(h));
        Sent s;
        s.Type = h.Type;
        s.P = payload_type__unpack(nullptr, h.Len, n->Data + sizeof(h));
        EXPECT_NE(s.P, nullptr) << "frame " << h.Type << " does not decode";
        QN_CommClientMemFree(n);
        if (s.P != nullptr)
            out.push_back(std::move(s));
    }
    return out;
}

class DpReports : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, QN_CommClientMemModuleRegister());
        QN_InitMsgQueue();
        QN_FlushMsgQueue();
        g_AgentBaseConf.Mode = QN_CLIENT_MODE_LEGACY_SOCK;
        g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
        QN_ReleaseAccessAuditList();
        _QN_AgentSetAuditMessageIds(0, 0, 0);
    }
    void TearDown() override
    {
        QN_ReleaseAccessAuditList();
        QN_FlushMsgQueue();
        g_AgentStatus.store(QN_AGENT_STATUS_PENDING);
    }
};

// ---- flow statistics ----

TEST_F(DpReports, FlowStatsCarryEachRecordInOrderWithThePresenceRules)
{
    // Three IPv4 records that differ in the optional fields, then one IPv6 record.
    Bytes noCustomer = FlowStatsRecord(1001);
    noCustomer.u32(60, 0).u32(120, 5).u32(124, 6);
    Bytes ipSetOnly = FlowStatsRecord(1002);
    ipSetOnly.u32(124, 6).u32(128, 9).u8(41, 0).u8(112, 0);
    Bytes plain = FlowStatsRecord(1003);
    Notice n(QN_DP_REPORT_TYPE_FLOW_STATS,
             {noCustomer.str(), ipSetOnly.str(), plain.str(), FlowStatsRecord6(1004).str()});
    ASSERT_EQ(QN_DataPathStatsReportEntry(n.Data()), 0);

    std::vector<Sent> sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Type, QN_MSG_TYPE_FLOW_REPORT);
    EXPECT_FALSE(sent[0].P->has_messageid);
    auto items = Items(Sub(sent[0].Base(), "flowReport"), "flowStats");
    ASSERT_EQ(items.size(), 4u);

    struct Want {
        uint32_t SrcPort;
        bool Customer, DomainSet, IpSet, App, Related, First;
    } want[] = {
        {1001, false, true, false, false, true, true},
        {1002, true, false, true, true, false, false},
        {1003, true, false, false, false, true, true},
        {1004, true, false, false, false, true, true},
    };
    for (size_t i = 0; i < items.size(); i++) {
        const ProtobufCMessage *e = items[i];
        const Want &w = want[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(Num(e, "srcPort"), w.SrcPort);
        EXPECT_EQ(Num(e, "dstPort"), 80u);
        EXPECT_EQ(Num(e, "protocol"), 6u);
        EXPECT_EQ(Num(e, "policyId"), 55u);
        EXPECT_EQ(Num(e, "txBytes"), 1000u);
        EXPECT_EQ(Num(e, "rxBytes"), 2000u);
        EXPECT_EQ(Num(e, "txPackets"), 10u);
        EXPECT_EQ(Num(e, "rxPackets"), 20u);
        EXPECT_TRUE(Has(e, "vpnId"));
        EXPECT_EQ(Num(e, "vpnId"), 3u);
        EXPECT_EQ(Has(e, "customerId"), w.Customer);
        EXPECT_EQ(Has(e, "domainSetId"), w.DomainSet);
        EXPECT_EQ(Has(e, "ipSetId"), w.IpSet);
        EXPECT_EQ(Has(e, "appId"), w.App);
        EXPECT_EQ(Num(e, "relatedFlag"), w.Related ? 1u : 0u);
        EXPECT_EQ(Num(e, "isFirstReport"), w.First ? 1u : 0u);
        EXPECT_EQ(Num(e, "outgoingType"), 2u);
        EXPECT_EQ(Num(e, "outgoingId"), 77u);
        EXPECT_EQ(Num(e, "incomingType"), 4u);
        EXPECT_EQ(Num(e, "incomingId"), 88u);
        EXPECT_EQ(Num(e, "createTime"), 1700000000u);
        EXPECT_EQ(Num(e, "nextReportInterval"), 30u);
        const bool v6 = i == 3;
        EXPECT_EQ(Num(e, "srcIp"), v6 ? 0u : 0x0a000001u);
        EXPECT_EQ(Num(e, "dstIp"), v6 ? 0u : 0xc0a80102u);
        EXPECT_EQ(Has(e, "srcIpv6"), v6);
        EXPECT_EQ(Has(e, "dstIpv6"), v6);
        if (v6) {
            EXPECT_EQ(Str(e, "srcIpv6"), kSrc6);
            EXPECT_EQ(Str(e, "dstIpv6"), kDst6);
        }
    }
    EXPECT_EQ(Num(items[0], "domainSetId"), 5u);
    EXPECT_EQ(Num(items[1], "ipSetId"), 6u);
    EXPECT_EQ(Num(items[1], "appId"), 9u);
}

TEST_F(DpReports, AnExhaustedArenaSendsTheEntriesThatFitInRecordOrder)
{
    // 6000 IPv6 records need more than the message's 1 MiB arena.
    std::vector<std::string> recs;
    for (uint16_t i = 0; i < 6000; i++)
        recs.push_back(FlowStatsRecord6(i).str());
    Notice n(QN_DP_REPORT_TYPE_FLOW_STATS, recs);
    ASSERT_EQ(QN_DataPathStatsReportEntry(n.Data()), 0);
    std::vector<Sent> sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    auto items = Items(Sub(sent[0].Base(), "flowReport"), "flowStats");
    ASSERT_GT(items.size(), 1000u);
    ASSERT_LT(items.size(), 6000u);
    for (size_t i = 0; i < items.size(); i++) {
        ASSERT_EQ(Num(items[i], "srcPort"), i);
        ASSERT_EQ(Str(items[i], "dstIpv6"), kDst6) << i;
    }
}

TEST_F(DpReports, NoticesRefusedBeforeAnythingIsSent)
{
    const std::string flow = FlowStatsRecord(1).str();
    const std::string telnet(576, '\0');
    struct Case {
        const char *What;
        uint16_t Type;
        std::vector<std::string> Records;
        int64_t Len;
        int Count;
        int Rc;
        bool Counted; // a notice whose records run beyond its length
    } cases[] = {
        {"flow stats without records", 1, {}, -1, -1, -EBADMSG, false},
        {"domain audit without records", 2, {}, -1, -1, -EBADMSG, false},
        {"telnet audit without records", 12, {}, -1, -1, -EBADMSG, false},
        {"kind 0", 0, {flow}, -1, -1, -EINVAL, false},
        {"NAT audit", 3, {flow}, -1, -1, -EINVAL, false},
        {"block list", 5, {flow}, -1, -1, -EINVAL, false},
        {"security log 10", 10, {flow}, -1, -1, -EINVAL, false},
        {"kind 20", 20, {flow}, -1, -1, -EINVAL, false},
        {"count above the length", 1, {flow}, -1, 2, -EINVAL, true},
        {"length one byte short", 1, {flow}, 8 + 135, -1, -EINVAL, true},
        {"length below the head", 1, {flow}, 7, -1, -EINVAL, true},
        {"65535 flow records in one", 1, {flow}, -1, 65535, -EINVAL, true},
        {"telnet count above the length", 12, {telnet}, -1, 2, -EINVAL, true},
        {"domain record short", 2, {std::string(335, '\0')}, -1, -1, -EINVAL, true},
        {"flow audit record short", 4, {std::string(391, '\0')}, -1, -1, -EINVAL, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        uint64_t before = QN_AgentReportBadNoticeCount();
        Notice n(c.Type, c.Records, c.Len, c.Count);
        EXPECT_EQ(QN_DataPathStatsReportEntry(n.Data()), c.Rc);
        EXPECT_EQ(QN_AgentReportBadNoticeCount() - before, c.Counted ? 1u : 0u);
        EXPECT_EQ(QN_MsgQueueSize(), 0u);
    }
}

TEST_F(DpReports, ReportsOutsideRunningAreDroppedAndReleased)
{
    // The send gate refuses the frame: the message is freed once (ASan watches) and nothing leaves.
    Notice flow(QN_DP_REPORT_TYPE_FLOW_STATS, {FlowStatsRecord(1).str()});
    Notice domain(QN_DP_REPORT_TYPE_DOMAIN_AUDIT, {std::string(336, '\0')});
    Notice ssh(QN_DP_REPORT_TYPE_SSH_AUDIT, {std::string(192, '\0')});
    Bytes limits(8 + 32);
    limits.u16(2, 1);
    for (int status : {QN_AGENT_STATUS_RECONNECTING, QN_AGENT_STATUS_LOGIN, QN_AGENT_STATUS_PENDING}) {
        g_AgentStatus.store(status);
        EXPECT_EQ(QN_DataPathStatsReportEntry(flow.Data()), -EINVAL) << status;
        EXPECT_EQ(QN_DataPathStatsReportEntry(domain.Data()), -EINVAL) << status;
        EXPECT_EQ(QN_DataPathStatsReportEntry(ssh.Data()), -EINVAL) << status;
        EXPECT_EQ(QN_RatelimitStatsReportEntry(limits.b.data()), -EINVAL) << status;
    }
    EXPECT_EQ(QN_MsgQueueSize(), 0u);
}

TEST(DpReportKinds, SecurityLogKindsMapToTheirLogTypes)
{
    const struct {
        uint32_t Kind, Log;
    } cases[] = {{6, 1}, {7, 2}, {9, 3}, {10, 4}, {8, 0}, {1, 0}, {0, 0}, {5, 0}, {19, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(_QN_SwitchReportType(static_cast<QN_DP_REPORT_TYPE>(c.Kind)), c.Log) << c.Kind;
}

// ---- domain and flow audits ----

Bytes DomainRecord(bool V6, const std::string &Domain)
{
    Bytes r(336);
    r.u8(0, V6 ? 1 : 0).u32(36, 4).u32(40, 0).u32(44, 21).u8(48, 1).u8(49, 0x03).u64(56, 99);
    if (V6)
        r.raw(4, kSrc6).raw(20, kDst6);
    else
        r.u32(4, 0x0a000002).u32(20, 0x08080808).u32(320, 0x5db8d822);
    r.raw(64, Domain);
    return r;
}

TEST_F(DpReports, DomainAuditEntriesAndTheirMessageId)
{
    // The second domain fills its field without a NUL: it is cut at the field's end.
    Notice n(QN_DP_REPORT_TYPE_DOMAIN_AUDIT,
             {DomainRecord(false, "a.example").str(), DomainRecord(true, std::string(256, 'd')).str()});
    _QN_AgentSetAuditMessageIds(41, 7, 0);
    ASSERT_EQ(QN_DataPathStatsReportEntry(n.Data()), 0);
    std::vector<Sent> sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Type, QN_MSG_TYPE_DOMAIN_AUDIT_REPORT);
    EXPECT_TRUE(sent[0].P->has_messageid);
    EXPECT_EQ(sent[0].P->messageid, 42u);
    auto items = Items(Sub(sent[0].Base(), "domainAuditReport"), "domainAuditStats");
    ASSERT_EQ(items.size(), 2u);
    const ProtobufCMessage *v4 = items[0];
    EXPECT_EQ(Num(v4, "srcIp"), 0x0a000002u);
    EXPECT_EQ(Num(v4, "dstIp"), 0x08080808u);
    EXPECT_EQ(Str(v4, "dstDomain"), "a.example");
    EXPECT_EQ(Num(v4, "accessTime"), 99u);
    EXPECT_EQ(Num(v4, "policyId"), 21u);
    EXPECT_EQ(Num(v4, "policyStatus"), 1u);
    EXPECT_EQ(Num(v4, "fromLocal"), 1u);
    EXPECT_EQ(Num(v4, "relatedFlag"), 1u);
    EXPECT_EQ(Num(v4, "vpnId"), 4u);
    EXPECT_FALSE(Has(v4, "customerId"));
    EXPECT_TRUE(Has(v4, "communicationIp"));
    EXPECT_EQ(Num(v4, "communicationIp"), 0x5db8d822u);
    EXPECT_FALSE(Has(v4, "srcIpv6"));
    const ProtobufCMessage *v6 = items[1];
    EXPECT_EQ(Num(v6, "srcIp"), 0u);
    EXPECT_EQ(Str(v6, "srcIpv6"), kSrc6);
    EXPECT_EQ(Str(v6, "dstIpv6"), kDst6);
    EXPECT_FALSE(Has(v6, "communicationIp"));
    EXPECT_EQ(Str(v6, "dstDomain"), std::string(256, 'd'));

    // Only the domain counter moved.
    EXPECT_EQ(_QN_AgentGetFlowAuditMessageId(), 8u);
}

Bytes PutFourTuple(Bytes &R, size_t Off, uint8_t IpType, uint32_t Src, uint32_t SrcPort, uint32_t Dst, uint32_t DstPort)
{
    R.u8(Off, IpType).u32(Off + 4, Src).u32(Off + 20, SrcPort).u32(Off + 24, Dst).u32(Off + 40, DstPort);
    return R;
}

TEST_F(DpReports, FlowAuditTuplesConnectionIdsAndMessageIds)
{
    const uint32_t conn = (1u << 24) + (5u << 21) + 5u;
    const uint32_t inConn = (2u << 24) + (6u << 21) + 7u; // the incoming side's own
    struct Case {
        uint8_t NatType, InType, OutType;
        bool NatTuple, InConn, OutConn;
    } cases[] = {
        {0, 3, 1, false, true, false},
        {1, 1, 4, true, false, true},
        {3, 4, 3, true, true, true},
    };
    std::vector<std::string> recs;
    for (const Case &c : cases) {
        Bytes r(392);
        PutFourTuple(r, 0, 0, 0x0a000001, 40000, 0x0a000063, 443);
        PutFourTuple(r, 48, 0, 0xc6336401, 50000, 0x0a000063, 443);
        r.u8(96, c.NatType).u8(97, 2).u8(98, 6).u8(99, 0x01).u8(100, c.InType).u8(101, c.OutType);
        r.u32(104, inConn).u32(108, conn).u32(112, 2).u32(116, 8).u32(120, 12).u64(128, 555);
        r.raw(136, "b.example");
        recs.push_back(r.str());
    }
    _QN_AgentSetAuditMessageIds(5, QN_AUDIT_MESSAGE_ID_MAX - 1, 0);
    Notice n(QN_DP_REPORT_TYPE_FLOW_AUDIT, recs);
    ASSERT_EQ(QN_DataPathStatsReportEntry(n.Data()), 0);
    ASSERT_EQ(QN_DataPathStatsReportEntry(n.Data()), 0);
    ASSERT_EQ(QN_DataPathStatsReportEntry(n.Data()), 0);
    std::vector<Sent> sent = TakeSent();
    ASSERT_EQ(sent.size(), 3u);
    // The id runs to its top, then wraps to 0.
    EXPECT_EQ(sent[0].P->messageid, QN_AUDIT_MESSAGE_ID_MAX);
    EXPECT_EQ(sent[1].P->messageid, 0u);
    EXPECT_EQ(sent[2].P->messageid, 1u);
    EXPECT_EQ(_QN_AgentGetDomainAuditMessageId(), 6u);

    EXPECT_EQ(sent[0].Type, QN_MSG_TYPE_FLOW_AUDIT_REPORT);
    auto items = Items(Sub(sent[0].Base(), "flowAuditReport"), "flowAuditItem");
    ASSERT_EQ(items.size(), 3u);
    for (size_t i = 0; i < items.size(); i++) {
        const Case &c = cases[i];
        const ProtobufCMessage *e = items[i];
        SCOPED_TRACE(i);
        const ProtobufCMessage *orig = Sub(e, "originalTuple");
        ASSERT_NE(orig, nullptr);
        EXPECT_EQ(Num(Sub(orig, "srcIp"), "addrType"), 1u);
        EXPECT_EQ(Num(Sub(orig, "srcIp"), "ipv4"), 0x0a000001u);
        EXPECT_EQ(Num(Sub(orig, "dstIp"), "ipv4"), 0x0a000063u);
        EXPECT_EQ(Num(orig, "srcPort"), 40000u);
        EXPECT_EQ(Num(orig, "dstPort"), 443u);
        EXPECT_EQ(Has(e, "natTuple"), c.NatTuple);
        if (c.NatTuple) {
            EXPECT_EQ(Num(Sub(Sub(e, "natTuple"), "srcIp"), "ipv4"), 0xc6336401u);
        }
        EXPECT_EQ(Num(e, "natType"), c.NatType);
        EXPECT_EQ(Num(e, "auditType"), 2u);
        EXPECT_EQ(Num(e, "protocol"), 6u);
        EXPECT_EQ(Num(e, "accessedFlag"), 1u);
        EXPECT_EQ(Num(e, "relatedFlag"), 0u);
        EXPECT_EQ(Num(e, "inPortType"), c.InType);
        EXPECT_EQ(Num(e, "inPortId"), inConn);
        EXPECT_EQ(Num(e, "outPortType"), c.OutType);
        EXPECT_EQ(Num(e, "outPortId"), conn);
        EXPECT_EQ(Num(e, "vpnId"), 2u);
        EXPECT_EQ(Num(e, "customerId"), 8u);
        EXPECT_EQ(Num(e, "policyId"), 12u);
        EXPECT_EQ(Num(e, "accessTime"), 555u);
        EXPECT_EQ(Str(e, "domain"), "b.example");
        EXPECT_EQ(Has(e, "inPortConn"), c.InConn);
        EXPECT_EQ(Has(e, "outPortConn"), c.OutConn);
        for (const char *name : {"inPortConn", "outPortConn"}) {
            if (!Has(e, name))
                continue;
            const bool in = strcmp(name, "inPortConn") == 0;
            const ProtobufCMessage *id = Sub(e, name);
            EXPECT_EQ(Num(id, "netId"), in ? 2u : 1u);
            EXPECT_EQ(Num(id, "vni"), in ? 6u : 5u);
            EXPECT_EQ(Num(id, "label"), in ? 7u : 5u);
        }
    }
}

TEST_F(DpReports, FlowAuditRecordsOfAnotherAddressFamilyAreSkipped)
{
    // An item needs both tuples' addresses: a record whose original or NAT tuple has a type other
    // than 0 and 1 is left out, so that the report still decodes.
    struct Case {
        uint8_t OrigType, NatType, NatIpType;
        bool Kept;
    } cases[] = {{0, 0, 9, true}, {1, 1, 1, true}, {2, 0, 0, false}, {0, 1, 64, false}, {255, 0, 0, false}};
    std::vector<std::string> recs;
    for (const Case &c : cases) {
        Bytes r(392);
        PutFourTuple(r, 0, c.OrigType, 0x0a000001, 1, 0x0a000002, 2);
        PutFourTuple(r, 48, c.NatIpType, 0x0a000003, 3, 0x0a000004, 4);
        r.u8(96, c.NatType).u32(112, static_cast<uint32_t>(recs.size()));
        recs.push_back(r.str());
    }
    uint64_t before = QN_AgentReportBadNoticeCount();
    Notice n(QN_DP_REPORT_TYPE_FLOW_AUDIT, recs);
    ASSERT_EQ(QN_DataPathStatsReportEntry(n.Data()), 0);
    EXPECT_EQ(QN_AgentReportBadNoticeCount() - before, 3u);
    std::vector<Sent> sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    auto items = Items(Sub(sent[0].Base(), "flowAuditReport"), "flowAuditItem");
    std::vector<uint64_t> kept;
    for (const ProtobufCMessage *e : items)
        kept.push_back(Num(e, "vpnId"));
    EXPECT_EQ(kept, (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(Num(Sub(Sub(items[1], "natTuple"), "srcIp"), "addrType"), 2u);
}

// ---- protocol audits ----

struct Text {
    size_t Offset, Size;
    const char *Field;
};

struct ProtocolKind {
    const char *Name;
    uint16_t DataType;
    size_t RecSize;
    uint16_t Frame;
    const char *Slot, *Items;
    std::vector<Text> Texts;
};

const std::vector<Text> kMail = {
    {64, 256, "fromEmail"}, {320, 256, "sendEmail"}, {576, 256, "emailObject"}, {832, 256, "attachment"}};

const ProtocolKind kProtocolKinds[] = {
    {"telnet", 12, 576, 697, "telnetAuditReport", "telnetAuditReport", {{64, 256, "username"}, {320, 256, "commond"}}},
    {"pop3", 14, 1088, 699, "pop3AuditReport", "pop3AuditReport", kMail},
    {"ftp", 11, 576, 701, "ftpAuditRport", "ftpAuditStats", {{64, 256, "username"}, {320, 256, "commond"}}},
    {"smtp", 13, 1088, 703, "smtpAuditRport", "smtpAuditStats", kMail},
    {"netbios",
     15,
     576,
     707,
     "netbiosAuditReport",
     "netbiosAuditStats",
     {{64, 256, "username"}, {320, 256, "command"}}},
    {"imap", 19, 1088, 709, "imapAuditReport", "imapAuditStats", kMail},
    {"syslog", 18, 1088, 711, "syslogAuditReport", "syslogAuditStats", {{64, 1024, "content"}}},
    {"ssh", 17, 192, 713, "sshAuditReport", "sshAuditStats", {{64, 128, "version"}}},
    {"https", 16, 192, 715, "httpsAuditReport", "httpsAuditStats", {{64, 128, "version"}}},
};

TEST_F(DpReports, ProtocolAuditsDecodeBackWithTheirFlowsAndTexts)
{
    for (const ProtocolKind &k : kProtocolKinds) {
        SCOPED_TRACE(k.Name);
        // Record 0: IPv4 10.0.0.1 -> 192.168.1.2 (network order in the record), each text named.
        // Record 1: IPv6; its first text fills the field without a NUL, the others are empty.
        Bytes v4(k.RecSize);
        v4.u32(0, 7).u32(4, 9).raw(8, std::string("\x0a\0\0\x01", 4)).raw(24, std::string("\xc0\xa8\x01\x02", 4));
        v4.u16(40, 2323).u16(42, 23).u8(44, 6).u32(48, 0).u64(56, 123456789);
        for (const Text &t : k.Texts)
            v4.raw(t.Offset, std::string(k.Name) + "-" + t.Field);
        Bytes v6(k.RecSize);
        v6.u32(0, 7).u32(4, 0).raw(8, kSrc6).raw(24, kDst6).u16(40, 1).u16(42, 2).u8(44, 17).u32(48, 1);
        v6.raw(k.Texts[0].Offset, std::string(k.Texts[0].Size, 'x'));
        Notice n(k.DataType, {v4.str(), v6.str()});
        ASSERT_EQ(QN_DataPathStatsReportEntry(n.Data()), 0);

        std::vector<Sent> sent = TakeSent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].Type, k.Frame);
        EXPECT_FALSE(sent[0].P->has_messageid);
        auto items = Items(Sub(sent[0].Base(), k.Slot), k.Items);
        ASSERT_EQ(items.size(), 2u);

        const ProtobufCMessage *a = items[0];
        EXPECT_EQ(Num(a, "vpnId"), 7u);
        EXPECT_EQ(Num(a, "customerId"), 9u);
        EXPECT_EQ(Num(a, "eventTime"), 123456789u);
        const ProtobufCMessage *t4 = Sub(a, "flow5Tuple");
        EXPECT_EQ(Num(t4, "addrType"), 1u);
        EXPECT_EQ(Num(t4, "srcIpv4"), 10u * (1u << 24) + 1u);
        EXPECT_EQ(Num(t4, "dstIpv4"), 0xc0a80102u);
        EXPECT_EQ(Num(t4, "srcPort"), 2323u);
        EXPECT_EQ(Num(t4, "dstPort"), 23u);
        EXPECT_EQ(Num(t4, "protocol"), 6u);
        EXPECT_FALSE(Has(t4, "srcIpv6"));
        for (const Text &t : k.Texts)
            EXPECT_EQ(Str(a, t.Field), std::string(k.Name) + "-" + t.Field);

        const ProtobufCMessage *b = items[1];
        const ProtobufCMessage *t6 = Sub(b, "flow5Tuple");
        EXPECT_EQ(Num(t6, "addrType"), 2u);
        EXPECT_EQ(Str(t6, "srcIpv6"), kSrc6);
        EXPECT_EQ(Str(t6, "dstIpv6"), kDst6);
        EXPECT_FALSE(Has(t6, "srcIpv4"));
        EXPECT_EQ(Num(t6, "protocol"), 17u);
        EXPECT_EQ(Str(b, k.Texts[0].Field), std::string(k.Texts[0].Size, 'x'));
        for (size_t i = 1; i < k.Texts.size(); i++)
            EXPECT_EQ(Str(b, k.Texts[i].Field), "");
    }
}

// ---- rate limits ----

Bytes RateLimitNotice(uint16_t Count)
{
    Bytes n(sizeof(QN_RATE_LIMIT_STATE_NOTIFY));
    n.u16(2, Count);
    for (uint32_t i = 0; i < Count && i < QN_RATE_LIMIT_NOTIFY_MAX_NUM; i++) {
        size_t off = 8 + 32 * i;
        n.u32(off, 100 + i).u32(off + 4, 7000 + i).u64(off + 8, static_cast<uint64_t>(-5000 - static_cast<int64_t>(i)));
        n.u64(off + 16, 64000 + i).u64(off + 24, 90000 + i);
    }
    return n;
}

TEST_F(DpReports, RateLimitReportsUpTo512StatesWithATimestamp)
{
    struct Case {
        uint16_t Count;
        int Rc;
    } cases[] = {{1, 0}, {512, 0}, {0, 0}, {513, -EINVAL}, {65535, -EINVAL}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Count);
        Bytes n = RateLimitNotice(c.Count);
        ASSERT_EQ(QN_RatelimitStatsReportEntry(n.b.data()), c.Rc);
        std::vector<Sent> sent = TakeSent();
        ASSERT_EQ(sent.size(), c.Rc == 0 ? 1u : 0u);
        if (c.Rc != 0)
            continue;
        EXPECT_EQ(sent[0].Type, QN_MSG_TYPE_RATELIMIT_REPORT);
        const ProtobufCMessage *r = Sub(sent[0].Base(), "ratelimitReport");
        EXPECT_TRUE(Has(r, "timestamp"));
        EXPECT_GT(Num(r, "timestamp"), 1600000000ull * 1000000ull);
        auto items = Items(r, "ratelimitStats");
        ASSERT_EQ(items.size(), c.Count);
        for (size_t i = 0; i < items.size(); i++) {
            EXPECT_EQ(Num(items[i], "ratelimitID"), 100 + i);
            EXPECT_EQ(static_cast<int64_t>(Num(items[i], "bucketSurplus")), -5000 - static_cast<int64_t>(i));
            EXPECT_EQ(Num(items[i], "smoothedRate"), 64000u + i);
            EXPECT_TRUE(Has(items[i], "customerId"));
            EXPECT_EQ(Num(items[i], "customerId"), 7000u + i);
            EXPECT_TRUE(Has(items[i], "matchedRate"));
            EXPECT_EQ(Num(items[i], "matchedRate"), 90000u + i);
        }
    }
}

// ---- access audit ----

// A URL-flow notice as the receiver hands it: 80 fixed bytes, the URL and its NUL.
std::string UrlNotice(const std::string &Url, uint16_t SrcPort, bool V6 = false)
{
    Bytes r(80);
    r.u8(0, V6 ? 1 : 0).u16(36, SrcPort).u16(38, 80).u8(40, 6).u8(41, 1);
    r.u64(48, 1000).u64(56, 2000).u64(64, 300).u64(72, 400);
    if (V6)
        r.raw(4, kSrc6).raw(20, kDst6);
    else
        r.u32(4, 0x0a000001).u32(20, 0x0a000002);
    return r.str() + Url + std::string(1, '\0');
}

TEST_F(DpReports, AccessAuditGathersRecordsUntilTheTimerFlushesThemOldestFirst)
{
    // The timer with an empty list sends nothing.
    QN_AgentAccessAuditReport(-1, 0, nullptr);
    EXPECT_EQ(QN_MsgQueueSize(), 0u);

    _QN_AgentSetAuditMessageIds(0, 0, 9);
    const std::string urls[] = {"http://a.example/1", "http://b.example/22", "http://c.example/333"};
    for (size_t i = 0; i < 3; i++) {
        std::string n = UrlNotice(urls[i], static_cast<uint16_t>(5000 + i), i == 2);
        ASSERT_EQ(QN_UrlFlowStatsReportEntry(n.data()), 0);
    }
    EXPECT_EQ(_QN_AccessAuditNodeNum(), 3u);
    EXPECT_EQ(_QN_AccessAuditSize(), 3u * 105u + 18u + 19u + 20u);
    EXPECT_EQ(QN_MsgQueueSize(), 0u);

    // In BACKUP the timer waits.
    g_AgentStatus.store(QN_AGENT_STATUS_BACKUP);
    QN_AgentAccessAuditReport(-1, 0, nullptr);
    EXPECT_EQ(_QN_AccessAuditNodeNum(), 3u);
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);

    QN_AgentAccessAuditReport(-1, 0, nullptr);
    EXPECT_EQ(_QN_AccessAuditNodeNum(), 0u);
    EXPECT_EQ(_QN_AccessAuditSize(), 0u);
    std::vector<Sent> sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Type, QN_MSG_TYPE_ACCESS_AUDIT_REPORT);
    EXPECT_TRUE(sent[0].P->has_messageid);
    EXPECT_EQ(sent[0].P->messageid, 10u);
    auto items = Items(Sub(sent[0].Base(), "accessAuditReport"), "accessAuditStats");
    ASSERT_EQ(items.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        const ProtobufCMessage *e = items[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(Str(e, "url"), urls[i]);
        EXPECT_EQ(Num(e, "srcPort"), 5000 + i);
        EXPECT_EQ(Num(e, "dstPort"), 80u);
        EXPECT_EQ(Num(e, "ipProtocol"), 6u);
        EXPECT_EQ(Num(e, "startTime"), 1000u);
        EXPECT_EQ(Num(e, "endTime"), 2000u);
        EXPECT_EQ(Num(e, "txBytes"), 300u);
        EXPECT_EQ(Num(e, "rxBytes"), 400u);
        EXPECT_EQ(Num(e, "relatedFlag"), 1u);
        const bool v6 = i == 2;
        EXPECT_EQ(Num(e, "srcIp"), v6 ? 0u : 0x0a000001u);
        EXPECT_EQ(Has(e, "srcIpv6"), v6);
        if (v6) {
            EXPECT_EQ(Str(e, "srcIpv6"), kSrc6);
            EXPECT_EQ(Str(e, "dstIpv6"), kDst6);
        }
    }
}

// 95-character URLs are charged 200 bytes: 327 fit in 65,535 (source ports 0 to 326).
const std::string kUrl95 = "http://x.example/" + std::string(95 - 17, 'p');

void FillAccessAuditBudget()
{
    for (uint16_t i = 0; i < 327; i++) {
        std::string n = UrlNotice(kUrl95, i);
        ASSERT_EQ(QN_UrlFlowStatsReportEntry(n.data()), 0);
    }
    EXPECT_EQ(_QN_AccessAuditSize(), 65400u);
    EXPECT_EQ(QN_MsgQueueSize(), 0u);
}

// The one report sent since the last take holds the 327 records of the full budget, in order.
void ExpectOneFullAccessReport(uint32_t MessageId)
{
    std::vector<Sent> sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    auto items = Items(Sub(sent[0].Base(), "accessAuditReport"), "accessAuditStats");
    ASSERT_EQ(items.size(), 327u);
    EXPECT_EQ(Num(items[0], "srcPort"), 0u);
    EXPECT_EQ(Num(items[326], "srcPort"), 326u);
    EXPECT_EQ(sent[0].P->messageid, MessageId);
}

TEST_F(DpReports, AccessAuditFlushesWhenTheNextRecordWouldPassTheBudget)
{
    // The 328th record sends the 327 first.
    FillAccessAuditBudget();
    std::string last = UrlNotice(kUrl95, 327);
    ASSERT_EQ(QN_UrlFlowStatsReportEntry(last.data()), 0);
    EXPECT_EQ(_QN_AccessAuditNodeNum(), 1u);
    EXPECT_EQ(_QN_AccessAuditSize(), 200u);
    ExpectOneFullAccessReport(1);
}

// A flush takes the records off the list: while the link lets no report out they wait, and
// once the agent runs the next timer sends them.
TEST_F(DpReports, AccessAuditRecordsWaitWhileTheLinkIsDown)
{
    g_AgentStatus.store(QN_AGENT_STATUS_RECONNECTING);
    FillAccessAuditBudget();
    QN_AgentAccessAuditReport(-1, 0, nullptr);
    EXPECT_EQ(_QN_AccessAuditNodeNum(), 327u) << "the timer keeps them";
    std::string late = UrlNotice(kUrl95, 327);
    EXPECT_EQ(QN_UrlFlowStatsReportEntry(late.data()), -ENOBUFS) << "a full list drops the newcomer";
    EXPECT_EQ(_QN_AccessAuditNodeNum(), 327u);
    EXPECT_EQ(_QN_AccessAuditSize(), 65400u);
    EXPECT_EQ(QN_MsgQueueSize(), 0u);

    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    QN_AgentAccessAuditReport(-1, 0, nullptr);
    EXPECT_EQ(_QN_AccessAuditNodeNum(), 0u);
    ExpectOneFullAccessReport(1);
}

TEST_F(DpReports, AnOverlongUrlIsCutSoTheListNeverPassesItsBudget)
{
    // Alone it fills the budget exactly; the next record sends it first.
    std::string huge = UrlNotice("http://h.example/" + std::string(70000, 'u'), 1);
    ASSERT_EQ(QN_UrlFlowStatsReportEntry(huge.data()), 0);
    EXPECT_EQ(_QN_AccessAuditSize(), 65535u);
    std::string small = UrlNotice("http://s.example/", 2);
    ASSERT_EQ(QN_UrlFlowStatsReportEntry(small.data()), 0);
    EXPECT_EQ(_QN_AccessAuditSize(), 105u + 17u);
    std::vector<Sent> sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    auto items = Items(Sub(sent[0].Base(), "accessAuditReport"), "accessAuditStats");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(Str(items[0], "url").size(), static_cast<size_t>(QN_ACCESS_AUDIT_URL_MAX));
}

TEST_F(DpReports, AccessAuditRecordsKeptWhileTheGateRefusesAreFreedAtRelease)
{
    std::string n = UrlNotice("http://a.example/", 1);
    ASSERT_EQ(QN_UrlFlowStatsReportEntry(n.data()), 0);
    g_AgentStatus.store(QN_AGENT_STATUS_RECONNECTING);
    EXPECT_EQ(QN_UrlFlowStatsReportEntry(nullptr), 0);
    EXPECT_EQ(_QN_AccessAuditNodeNum(), 1u);
    EXPECT_EQ(QN_MsgQueueSize(), 0u);

    // No report was built, so no id was consumed.
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    for (uint16_t i = 0; i < 4; i++) {
        std::string m = UrlNotice("http://r.example/", i);
        ASSERT_EQ(QN_UrlFlowStatsReportEntry(m.data()), 0);
    }
    QN_ReleaseAccessAuditList();
    EXPECT_EQ(_QN_AccessAuditNodeNum(), 0u);
    EXPECT_EQ(_QN_AccessAuditSize(), 0u);
    EXPECT_EQ(QN_UrlFlowStatsReportEntry(nullptr), 0);
    EXPECT_EQ(QN_MsgQueueSize(), 0u);
    EXPECT_EQ(_QN_AgentGetAccessAuditMessageId(), 1u);
}

// ---- the monitor callback reaches the entries through the core's hooks ----

TEST_F(DpReports, MonitorCallbackRoutesNoticesToTheEntries)
{
    QN_StatsReportServicesRegister();
    Notice flow(QN_DP_REPORT_TYPE_FLOW_STATS, {FlowStatsRecord(9).str()});
    std::vector<uint8_t> record(sizeof(QN_RTC_MONITOR_NOTIFY) + 8 + 136);
    auto *notify = reinterpret_cast<QN_RTC_MONITOR_NOTIFY *>(record.data());
    notify->Type = MONITOR_DATAPATH;
    memcpy(notify->Payload, flow.Data(), 8 + 136);
    EXPECT_EQ(QN_NotifyCallBack(0, notify, nullptr), 0);

    Bytes limits = RateLimitNotice(2);
    std::vector<uint8_t> rl(sizeof(QN_RTC_MONITOR_NOTIFY) + limits.b.size());
    notify = reinterpret_cast<QN_RTC_MONITOR_NOTIFY *>(rl.data());
    notify->Type = MONITOR_RATELIMIT;
    memcpy(notify->Payload, limits.b.data(), limits.b.size());
    EXPECT_EQ(QN_NotifyCallBack(0, notify, nullptr), 0);

    std::vector<Sent> sent = TakeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Type, QN_MSG_TYPE_FLOW_REPORT);
    EXPECT_EQ(sent[1].Type, QN_MSG_TYPE_RATELIMIT_REPORT);

    // In BACKUP nothing reaches them.
    g_AgentStatus.store(QN_AGENT_STATUS_BACKUP);
    EXPECT_EQ(QN_NotifyCallBack(0, notify, nullptr), 0);
    EXPECT_EQ(QN_MsgQueueSize(), 0u);
}

// ---- audit report configuration ----

struct AuditItems {
    std::vector<AuditConfigItem> Items;
    std::vector<AuditConfigItem *> Ptrs;
    AuditReportConfig Conf;
    explicit AuditItems(const std::vector<std::pair<uint32_t, bool>> &TypeEnable)
    {
        Items.resize(TypeEnable.size());
        for (size_t i = 0; i < TypeEnable.size(); i++) {
            audit_config_item__init(&Items[i]);
            Items[i].type = TypeEnable[i].first;
            Items[i].enable = TypeEnable[i].second;
            Ptrs.push_back(&Items[i]);
        }
        audit_report_config__init(&Conf);
        Conf.n_auditconfigitem = Ptrs.size();
        Conf.auditconfigitem = Ptrs.data();
    }
};

std::vector<std::pair<uint16_t, uint32_t>> SentArgs()
{
    std::vector<std::pair<uint16_t, uint32_t>> out;
    for (const qnagenttest::ImcRequest &r : ImcRecorder::Requests()) {
        QN_GLOBAL_ARG a;
        EXPECT_EQ(r.Payload.size(), sizeof(a));
        memcpy(&a, r.Payload.data(), sizeof(a));
        EXPECT_EQ(a.Lenth, 4);
        out.emplace_back(a.Type, a.Value);
    }
    return out;
}

TEST(AuditReportConfig, ItemTypesMapToTheirGlobalArguments)
{
    const uint16_t want[] = {0, 28, 31, 30, 29, 66, 67, 68, 69, 70};
    for (uint32_t type = 0; type <= 11; type++) {
        for (bool on : {false, true}) {
            AuditConfigItem item;
            audit_config_item__init(&item);
            item.type = type;
            item.enable = on;
            QN_GLOBAL_ARG arg;
            memset(&arg, 0xee, sizeof(arg));
            int32_t rc = QN_PbToConfAuditReport(&item, &arg);
            if (type == 0 || type >= 10) {
                EXPECT_EQ(rc, -EINVAL) << type;
                EXPECT_EQ(arg.Type, 0xeeee) << "untouched " << type;
                continue;
            }
            ASSERT_EQ(rc, 0) << type;
            EXPECT_EQ(arg.Type, want[type]);
            EXPECT_EQ(arg.Lenth, 4);
            EXPECT_EQ(arg.Value, on ? 1u : 0u);
        }
    }
}

TEST(AuditReportConfig, ItemsGoToTheDatapathInOrderUntilTheFirstFailure)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    ImcRecorder imc;
    ASSERT_TRUE(imc.Start({QN_IMC_MOD_QNCONN}));
    using Args = std::vector<std::pair<uint16_t, uint32_t>>;
    struct Case {
        const char *What;
        std::vector<std::pair<uint32_t, bool>> Items;
        std::vector<int32_t> Answers;
        int32_t Rc;
        Args Sent;
    } cases[] = {
        {"telnet on, ftp off", {{4, true}, {1, false}}, {}, 0, {{29, 1}, {28, 0}}},
        {"no items", {}, {}, 0, {}},
        {"type 10 after a valid one", {{9, true}, {10, true}, {2, true}}, {}, -EINVAL, {{70, 1}}},
        {"type 0 first", {{0, true}, {2, true}}, {}, -EINVAL, {}},
        {"the datapath refuses the second", {{5, true}, {6, true}, {7, true}}, {0, -EBUSY}, -EBUSY, {{66, 1}, {67, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        ImcRecorder::Clear();
        ImcRecorder::AnswerSequence(c.Answers);
        AuditItems items(c.Items);
        EXPECT_EQ(QN_AgentAuditReportConfig(&items.Conf), c.Rc);
        EXPECT_EQ(SentArgs(), c.Sent);
    }
    EXPECT_EQ(QN_AgentAuditReportConfig(nullptr), -EINVAL);
    AuditItems withNull({{3, true}, {8, true}});
    withNull.Ptrs[1] = nullptr;
    ImcRecorder::Clear();
    EXPECT_EQ(QN_AgentAuditReportConfig(&withNull.Conf), -EINVAL);
    EXPECT_EQ(SentArgs(), (Args{{30, 1}}));

    // Category 103 applies the items whatever the method: a delete switches an audit on.
    QN_ConfigureHandlersRegister();
    QN_AGENT_CONFIGURE_FN fn = QN_AgentConfigureHandler(103);
    ASSERT_NE(fn, nullptr);
    AuditItems on({{8, true}});
    BaseConfigureO2C task;
    base_configure__o2_c__init(&task);
    task.category = 103;
    task.method = 3;
    task.auditreportconfig = &on.Conf;
    char err[64] = "";
    size_t len = sizeof(err);
    ImcRecorder::Clear();
    EXPECT_EQ(fn(&task, err, &len), 0);
    EXPECT_EQ(SentArgs(), (Args{{69, 1}}));
}

} // namespace
