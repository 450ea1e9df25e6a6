// IMC module 7: QN_CONF_IPSET records through the handler, as the agent sends them.
#include "tessel/common/imc_frame.h"
#include "tests/ipset/ipset_test_util.h"

using namespace ipsettest;

namespace {

// Keeps the return code and payload of one answer as copies, so a test can still look at them
// after Imc has freed the message they came from.
struct Reply {
    int32_t Code;
    std::string Data;
};

// Sends one record through the handler in a message of its own. Every call also checks that the
// returned value equals RetCode in the reply header, and that Pos ends right behind the reply
// payload. Bytes sets the request length independently of the record: a smaller value cuts its
// tail off, a larger one appends zero bytes.
Reply Imc(uint16_t Op, const QN_CONF_IPSET &Conf, size_t Bytes = sizeof(QN_CONF_IPSET))
{
    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    EXPECT_NE(msg, nullptr);
    QN_ImcRequstInitHdr(msg, QN_IMC_MOD_IPSET, Op);
    std::string payload(reinterpret_cast<const char *>(&Conf), sizeof(Conf));
    payload.resize(Bytes, '\0');
    EXPECT_EQ(QN_ImcSafeSetRequestPayload(msg, payload.data(), payload.size()), 0);
    int32_t ret = _QN_IPSetImcConfFunc(msg);
    const QN_IMC_REPLY_HDR *hdr = QN_ImcReplyHdr(msg);
    // The payload is binary and may hold zero bytes, as a version of 0 does, so the string is
    // built from PayloadBytes and not up to a terminator.
    Reply r{hdr->RetCode, std::string(QN_ImcReplyPayload(msg), hdr->PayloadBytes)};
    EXPECT_EQ(ret, r.Code);
    EXPECT_EQ(msg->Pos, QN_IMC_HDR_LEN + hdr->PayloadBytes);
    QN_FlexMsgFree(msg);
    return r;
}

// Starts from a zeroed record, so each field a test leaves alone reaches the handler as 0.
// snprintf cuts a long name to the field and still terminates it; a test that wants an
// unterminated name has to fill the field itself.
QN_CONF_IPSET Named(const char *Name)
{
    QN_CONF_IPSET c{};
    snprintf(c.Name, sizeof(c.Name), "%s", Name);
    return c;
}

QN_CONF_IPSET Create(const char *Name, uint8_t Type, uint32_t Size = 0)
{
    QN_CONF_IPSET c = Named(Name);
    c.CreateParam.Type = Type;
    c.CreateParam.Size = Size;
    return c;
}

// Ip() gives network byte order while the record carries IPv4 in host order, hence the ntohl.
// IpType stays 0, which stands for IPv4. Mask is passed on unchecked, so that tests can send
// lengths such as 33.
QN_CONF_IPSET Net(const char *Name, const char *Addr, uint8_t Mask)
{
    QN_CONF_IPSET c = Named(Name);
    c.Entry.EntryType = QN_CONF_IPSET_ENTRY_TYPE_NET;
    c.Entry.NetEntry.Addr.Ip = ntohl(Ip(Addr));
    c.Entry.NetEntry.Mask = Mask;
    return c;
}

} // namespace

class ImcConfTest : public IpsetTest {};

TEST_F(ImcConfTest, LengthAndOperationAreChecked)
{
    QN_CONF_IPSET c = Create("len", QN_IPSET_TYPE_HASH_NET);
    // A record cut to 383 bytes must be refused before anything is created, which is why the set
    // count is still 0 on the next line. Extra bytes are tolerated: the same record sent as 400
    // bytes creates the set.
    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_CREATE, c, 383).Code, -EINVAL);
    EXPECT_EQ(QN_IPSetUseNumGet(), 0U);
    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_CREATE, c, 400).Code, 0);
    EXPECT_EQ(QN_IPSetUseNumGet(), 1U);
    EXPECT_EQ(Imc(14, c).Code, -EINVAL);
    EXPECT_EQ(Imc(0xFFFF, c).Code, -EINVAL);
    // A name filling all 64 bytes names no set.
    QN_CONF_IPSET full = Create("", QN_IPSET_TYPE_HASH_NET);
    memset(full.Name, 'n', sizeof(full.Name));
    // The same name gets two different codes: create rejects it as invalid input, while the
    // version query only reports that there is no such set.
    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_CREATE, full).Code, -EINVAL);
    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_GET_VERSION, full).Code, -ENOENT);
    // Type 8 and above are refused.
    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_CREATE, Create("t", 8)).Code, -EINVAL);
}

TEST_F(ImcConfTest, CreateAddTestDeleteAndCounts)
{
    ASSERT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_CREATE, Create("n", QN_IPSET_TYPE_HASH_NET)).Code, 0);
    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_CREATE, Create("n", QN_IPSET_TYPE_HASH_NET)).Code, 0) << "the same again";
    // Another type under the same name is refused, never answered as done; the set keeps its type.
    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_CREATE, Create("n", QN_IPSET_TYPE_HASH_IP)).Code, -EEXIST);
    int32_t id = 0;
    ASSERT_EQ(QN_IPSetGetIdByName("n", 1, &id), 0);
    uint8_t type = 0;
    QN_IPSetGetTypeById(id, &type);
    EXPECT_EQ(type, QN_IPSET_TYPE_HASH_NET);
    // A rename onto a name that a set holds is refused too, and both sets keep their names.
    ASSERT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_CREATE, Create("r", QN_IPSET_TYPE_HASH_NET)).Code, 0);
    // Name selects the set to rename and AdOpParam.Name carries the new name.
    QN_CONF_IPSET rename = Named("r");
    strcpy(rename.AdOpParam.Name, "n");
    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_RENAME, rename).Code, -EEXIST);
    int32_t rid = 0;
    EXPECT_EQ(QN_IPSetGetIdByName("r", 1, &rid), 0);
    // Removes the second set again, because the set count further down expects "n" to be the only
    // one.
    ASSERT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_DESTROY, Named("r")).Code, 0);

    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_ADD_ENTRY, Net("n", "192.0.2.0", 24)).Code, 0);
    // Adding a prefix that is already there succeeds and stores nothing new; the entry count below
    // is 1 after both adds.
    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_ADD_ENTRY, Net("n", "192.0.2.0", 24)).Code, 0);
    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_TEST_ENTRY, Net("n", "192.0.2.0", 24)).Code, 0);
    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_TEST_ENTRY, Net("n", "192.0.2.0", 25)).Code, -ENOENT);
    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_TEST_ENTRY, Net("missing", "192.0.2.0", 24)).Code, -ENOENT);
    // A prefix longer than its family is refused.
    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_ADD_ENTRY, Net("n", "192.0.2.0", 33)).Code, -EINVAL);
    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_ADD_ENTRY, Net("n", "192.0.2.0", 255)).Code, -EINVAL);

    Reply num = Imc(QN_CONF_IPSET_OP_TYPE_GET_ENTRY_NUM, Named("n"));
    ASSERT_EQ(num.Code, 0);
    // The size is asserted before the memcpy, so a short reply ends the test and is not read past
    // its end.
    ASSERT_EQ(num.Data.size(), 4U);
    uint32_t n = 0;
    memcpy(&n, num.Data.data(), 4);
    EXPECT_EQ(n, 1U);

    // Counting sets concerns the whole registry, so the name is left empty.
    Reply sets = Imc(QN_CONF_IPSET_OP_TYPE_GET_SET_NUM, Named(""));
    ASSERT_EQ(sets.Data.size(), sizeof(QN_STATUS_IPSET_SET_NUM));
    QN_STATUS_IPSET_SET_NUM s{};
    memcpy(&s, sets.Data.data(), sizeof(s));
    EXPECT_EQ(s.ArraySize, 65536U);
    EXPECT_EQ(s.UseNum, 1U);

    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_DEL_ENTRY, Net("n", "192.0.2.0", 24)).Code, 0);
    // One delete is enough although the prefix was added twice, so adds are not counted. Unlike a
    // repeated add, a repeated delete is reported.
    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_DEL_ENTRY, Net("n", "192.0.2.0", 24)).Code, -ENOENT);
    // The only entry is gone by now, so this also shows that flushing an empty set succeeds.
    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_FLUSH, Named("n")).Code, 0);
    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_DESTROY, Named("n")).Code, 0);
    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_DESTROY, Named("n")).Code, -ENOENT);
}

TEST_F(ImcConfTest, Versions)
{
    Imc(QN_CONF_IPSET_OP_TYPE_CREATE, Create("v", QN_IPSET_TYPE_HASH_IP));
    Reply r = Imc(QN_CONF_IPSET_OP_TYPE_GET_VERSION, Named("v"));
    ASSERT_EQ(r.Code, 0);
    ASSERT_EQ(r.Data.size(), 8U);
    // A new set has version 0, sent as eight raw bytes.
    EXPECT_EQ(r.Data, std::string(8, '\0'));
    QN_CONF_IPSET set = Named("v");
    // All eight bytes differ, so a version cut to 32 bits or with its bytes swapped would not
    // compare equal.
    set.Version = 0x1122334455667788ULL;
    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_SET_VERSION, set).Code, 0);
    r = Imc(QN_CONF_IPSET_OP_TYPE_GET_VERSION, Named("v"));
    uint64_t v = 0;
    memcpy(&v, r.Data.data(), 8);
    EXPECT_EQ(v, 0x1122334455667788ULL);
    r = Imc(QN_CONF_IPSET_OP_TYPE_GET_VERSION, Named("none"));
    EXPECT_EQ(r.Code, -ENOENT);
    // A failed query must bring back no payload along with its code.
    EXPECT_TRUE(r.Data.empty());
}

TEST_F(ImcConfTest, GetEntries)
{
    Imc(QN_CONF_IPSET_OP_TYPE_CREATE, Create("ip", QN_IPSET_TYPE_HASH_IP));
    // Listing entries is refused for a set of this type, even though the set exists.
    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_GET_ENTRIES, Named("ip")).Code, -EINVAL);

    Imc(QN_CONF_IPSET_OP_TYPE_CREATE, Create("net", QN_IPSET_TYPE_HASH_NET));
    Imc(QN_CONF_IPSET_OP_TYPE_ADD_ENTRY, Net("net", "10.1.0.0", 16));
    QN_CONF_IPSET v6 = Named("net");
    v6.Entry.EntryType = QN_CONF_IPSET_ENTRY_TYPE_NET;
    // IpType 1 marks an IPv6 entry. Its 16 address bytes are copied as inet_pton wrote them,
    // without the host order conversion that IPv4 gets.
    v6.Entry.NetEntry.IpType = 1;
    Ip6Addr a = Ip6("2001:db8::");
    memcpy(&v6.Entry.NetEntry.Addr.Ip6, a.B, 16);
    v6.Entry.NetEntry.Mask = 32;
    Imc(QN_CONF_IPSET_OP_TYPE_ADD_ENTRY, v6);
    Reply r = Imc(QN_CONF_IPSET_OP_TYPE_GET_ENTRIES, Named("net"));
    ASSERT_EQ(r.Code, 0);
    // The reply is one 84-byte head followed by 20 bytes for each entry, so two entries make 84 +
    // 40 = 124 bytes.
    ASSERT_EQ(r.Data.size(), 84U + 2 * 20U);
    QN_IPSET_DATA_HEAD head;
    memcpy(&head, r.Data.data(), sizeof(head));
    EXPECT_STREQ(head.IpSetName, "net");
    EXPECT_EQ(head.IpSetType, QN_IPSET_TYPE_HASH_NET);
    EXPECT_EQ(head.EntryNum, 2U);
    EXPECT_EQ(head.Ipv4EntryNum, 1U);
    EXPECT_EQ(head.Ipv6EntryNum, 1U);
    bool sawV4 = false;
    // The order of the entries is not relied on: both are read, at offsets 84 and 104, and the
    // IPv4 one is picked by its IpType. sawV4 makes the test fail if neither was IPv4.
    for (int i = 0; i < 2; i++) {
        QN_CONF_IP_MASK m;
        memcpy(&m, r.Data.data() + 84 + i * 20, sizeof(m));
        if (m.IpType == 0) {
            sawV4 = true;
            EXPECT_EQ(m.Addr.Ip, 0x0A010000U); // host order
            EXPECT_EQ(m.Mask, 16);
        }
    }
    EXPECT_TRUE(sawV4);

    Imc(QN_CONF_IPSET_OP_TYPE_CREATE, Create("sup", QN_IPSET_TYPE_SUPER));
    r = Imc(QN_CONF_IPSET_OP_TYPE_GET_ENTRIES, Named("sup"));
    ASSERT_EQ(r.Code, 0);
    // A super set without members answers with the head alone.
    EXPECT_EQ(r.Data.size(), 84U);
}

TEST_F(ImcConfTest, DestroyRecursionBitIsReadByMask)
{
    Imc(QN_CONF_IPSET_OP_TYPE_CREATE, Create("plain", QN_IPSET_TYPE_HASH_IP));
    QN_CONF_IPSET d = Named("plain");
    // Each bit except bit 0 is set, so code that took any non-zero value as a yes would read this
    // as a request to recurse.
    d.DestroyParam.RecurFlag = 0xFE; // bit 0 clear: no recursion
    EXPECT_EQ(Imc(QN_CONF_IPSET_OP_TYPE_DESTROY, d).Code, 0);
    EXPECT_EQ(QN_IPSetUseNumGet(), 0U);
}

TEST_F(ImcConfTest, EntryText)
{
    QN_CONF_IPSET c = Net("x", "10.0.0.0", 8);
    char buf[64];
    EXPECT_EQ(_QN_IPSetEntryToString(buf, sizeof(buf), &c.Entry), 10);
    EXPECT_STREQ(buf, "10.0.0.0/8");
    // Only the type and the extension fields are set here; the address and mask written earlier
    // through NetEntry must still appear in the text.
    c.Entry.EntryType = QN_CONF_IPSET_ENTRY_TYPE_NET_EXT;
    c.Entry.OrchAppId = 3;
    c.Entry.NetExtEntry.Ext.Type = QN_CONF_IPSET_ENTRY_EXT_TYPE_POLICYID;
    c.Entry.NetExtEntry.Ext.PolicyId = 7;
    EXPECT_GT(_QN_IPSetEntryToString(buf, sizeof(buf), &c.Entry), 0);
    EXPECT_STREQ(buf, "10.0.0.0/8 orchappid=3 policyid=7");
    // Eight bytes cannot hold the text, and that is an error, not a shortened text reported as
    // success.
    EXPECT_EQ(_QN_IPSetEntryToString(buf, 8, &c.Entry), -EOVERFLOW);
    c.Entry.EntryType = 9;
    EXPECT_EQ(_QN_IPSetEntryToString(buf, sizeof(buf), &c.Entry), -EINVAL);
}
