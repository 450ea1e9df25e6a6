// Builders for the access-name tests: a controller access unit with its storage, an access-name
// record with entries, the record as one line of text, and the fills an IMC recorder saw.
#ifndef QN_TEST_ACS_NAME_TEST_UTIL_H
#define QN_TEST_ACS_NAME_TEST_UTIL_H

#include <arpa/inet.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "cpe-agent/src/base/agent_mem.h"
#include "librtc/rtc_sqlite.h"
#include "quiltnetMsg.pb-c.h"
#include "tessel/common/addr_text.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tests/cpe-agent/imc_recorder.h"

namespace qnagenttest {

// An AccessUnitItem whose lists live as long as the builder.
class UnitItem {
public:
    // Only item_ is initialised here; probe_ stays untouched until Probe() runs. The remaining
    // setters either write item_ directly or queue data that Get() wires in later.
    UnitItem() { access_unit_item__init(&item_); }
    // Copying is barred because item_ and the pointer lists refer to storage inside this very
    // object; a copied item would still point into its source.
    UnitItem(const UnitItem &) = delete;
    UnitItem &operator=(const UnitItem &) = delete;
    // Publishes the current size and data pointer of each list at call time. Adding an element
    // afterwards can move a vector's buffer and leaves the old count in item_, so call Get() again
    // after further setters. The result points into the builder and must not outlive it or be
    // freed by the caller.
    AccessUnitItem *Get()
    {
        item_.n_iplist = ipPtrs_.size();
        item_.iplist = ipPtrs_.data();
        item_.n_ipv6list = ip6Ptrs_.size();
        item_.ipv6list = ip6Ptrs_.data();
        item_.n_domainlist = domPtrs_.size();
        item_.domainlist = domPtrs_.data();
        item_.n_ipset = setPtrs_.size();
        item_.ipset = setPtrs_.data();
        item_.n_domainset = dsetPtrs_.size();
        item_.domainset = dsetPtrs_.data();
        // Without a Probe() call, probeitem keeps the null from access_unit_item__init, so queued
        // probe protocols, addresses and domains stay invisible in the unit.
        if (hasProbe_) {
            probe_.n_probeprotocol = protos_.size();
            probe_.probeprotocol = protos_.data();
            probe_.n_dstipv4list = v4_.size();
            probe_.dstipv4list = v4_.data();
            probe_.n_dstipv6list = v6Bin_.size();
            probe_.dstipv6list = v6Bin_.data();
            probe_.n_dstdomain = pdomPtrs_.size();
            probe_.dstdomain = pdomPtrs_.data();
            item_.probeitem = &probe_;
        }
        return &item_;
    }
    UnitItem &Id(uint32_t V)
    {
        item_.id = V;
        return *this;
    }
    UnitItem &Version(uint64_t V)
    {
        // Optional scalars in protobuf-c carry a has_ flag; with it left at 0 the value counts as
        // absent, even when it is non-zero.
        item_.has_version = 1;
        item_.version = V;
        return *this;
    }
    UnitItem &Url(const std::string &U)
    {
        // A single string backs the URL, so a second call replaces the first. Taking &url_[0]
        // yields the writable char pointer the message field needs, terminated by a NUL.
        url_ = U;
        item_.url = &url_[0];
        return *this;
    }
    UnitItem &IpNum(uint32_t V)
    {
        // This count is set independently of the addresses added through Ip(), Cidr() or Range(),
        // so a test can declare a number that differs from the list length. Ipv6Num() and
        // DomainNum() work the same way.
        item_.has_ipnum = 1;
        item_.ipnum = V;
        return *this;
    }
    UnitItem &Ipv6Num(uint32_t V)
    {
        item_.has_ipv6num = 1;
        item_.ipv6num = V;
        return *this;
    }
    UnitItem &DomainNum(uint32_t V)
    {
        item_.has_domainnum = 1;
        item_.domainnum = V;
        return *this;
    }
    UnitItem &Persistent(bool V)
    {
        item_.has_persistentflag = 1;
        item_.persistentflag = V;
        return *this;
    }
    UnitItem &Ip(uint32_t V) { return AddIp(ipPtrs_, V, -1); }
    // The mask is widened to 64 bits so no unsigned value can turn negative and be taken for the
    // plain-address marker -1; a mask of 0 still yields a CIDR entry.
    UnitItem &Cidr(uint32_t V, uint32_t Mask) { return AddIp(ipPtrs_, V, static_cast<int64_t>(Mask)); }
    // Both ends are inclusive: Lo 10 and Hi 12 give begin 10 and len 3. The arithmetic is 32-bit
    // unsigned, so the span from 0 to 0xFFFFFFFF wraps to len 0.
    UnitItem &Range(uint32_t Lo, uint32_t Hi)
    {
        ranges_.emplace_back();
        range__init(&ranges_.back());
        ranges_.back().begin = Lo;
        ranges_.back().has_len = 1;
        ranges_.back().len = Hi - Lo + 1;
        ips_.emplace_back();
        ip_type__init(&ips_.back());
        ips_.back().iprange = &ranges_.back();
        ipPtrs_.push_back(&ips_.back());
        return *this;
    }
    UnitItem &Ipv6(const char *Text)
    {
        // The string serves as a 16-byte binary buffer, not as text; inet_pton writes the address
        // into it in network order. Text must be a valid IPv6 literal, since the conversion result
        // is not looked at.
        v6Text_.emplace_back(16, '\0');
        inet_pton(AF_INET6, Text, &v6Text_.back()[0]);
        ip6s_.emplace_back();
        ipv6_type__init(&ip6s_.back());
        ip6s_.back().has_ipv6 = 1;
        ip6s_.back().ipv6.len = 16;
        ip6s_.back().ipv6.data = reinterpret_cast<uint8_t *>(&v6Text_.back()[0]);
        ip6Ptrs_.push_back(&ip6s_.back());
        return *this;
    }
    UnitItem &Ipv6Cidr(const char *Text, uint32_t Mask)
    {
        v6Text_.emplace_back(16, '\0');
        inet_pton(AF_INET6, Text, &v6Text_.back()[0]);
        v6Cidrs_.emplace_back();
        ipv6_cidr__init(&v6Cidrs_.back());
        v6Cidrs_.back().ipv6.len = 16;
        v6Cidrs_.back().ipv6.data = reinterpret_cast<uint8_t *>(&v6Text_.back()[0]);
        v6Cidrs_.back().ipv6mask = Mask;
        ip6s_.emplace_back();
        ipv6_type__init(&ip6s_.back());
        // Only the CIDR pointer is set; has_ipv6 stays 0 from the init call, so an entry carries
        // either a plain address or a prefix, not both.
        ip6s_.back().ipv6cidr = &v6Cidrs_.back();
        ip6Ptrs_.push_back(&ip6s_.back());
        return *this;
    }
    UnitItem &Domain(const std::string &D)
    {
        strs_.push_back(D);
        domPtrs_.push_back(&strs_.back()[0]);
        return *this;
    }
    UnitItem &IpSet(uint32_t Id, uint32_t AppId, const std::vector<uint32_t> &Ips)
    {
        // The set's pointer list is filled completely before its size and data pointer are stored
        // below. Nothing appends to that list later, so those stored values stay valid, unlike the
        // unit's own lists, which Get() has to read afresh.
        setLists_.emplace_back();
        for (uint32_t v : Ips)
            AddIp(setLists_.back(), v, -1);
        sets_.emplace_back();
        ip_set_item__init(&sets_.back());
        sets_.back().id = Id;
        sets_.back().appid = AppId;
        sets_.back().n_iplist = setLists_.back().size();
        sets_.back().iplist = setLists_.back().data();
        setPtrs_.push_back(&sets_.back());
        return *this;
    }
    UnitItem &DomainSet(uint32_t Id, uint32_t AppId, const std::vector<std::string> &Names)
    {
        // As in IpSet(), all names go in before the list's data pointer is taken, because growing
        // the inner vector may move its buffer.
        dsetLists_.emplace_back();
        for (const std::string &n : Names) {
            strs_.push_back(n);
            dsetLists_.back().push_back(&strs_.back()[0]);
        }
        dsets_.emplace_back();
        domain_set_item__init(&dsets_.back());
        dsets_.back().id = Id;
        dsets_.back().appid = AppId;
        dsets_.back().n_domainlist = dsetLists_.back().size();
        dsets_.back().domainlist = dsetLists_.back().data();
        dsetPtrs_.push_back(&dsets_.back());
        return *this;
    }
    UnitItem &Probe(uint32_t NetAddrType)
    {
        // Reinitialising clears the whole probe message, so Port() has to come after Probe(): a
        // port set earlier is lost. Protocols, addresses and domains sit in separate lists and may
        // be added before or after.
        probe_item__init(&probe_);
        probe_.netaddrtype = NetAddrType;
        hasProbe_ = true;
        return *this;
    }
    UnitItem &ProbeProtocol(uint32_t P)
    {
        protos_.push_back(P);
        return *this;
    }
    UnitItem &ProbeV4(uint32_t V)
    {
        v4_.push_back(V);
        return *this;
    }
    // Takes raw address bytes rather than text and keeps their length as given, so a test can also
    // supply a length other than 16.
    UnitItem &ProbeV6(const std::string &Bytes)
    {
        v6Text_.push_back(Bytes);
        ProtobufCBinaryData b;
        b.len = Bytes.size();
        b.data = reinterpret_cast<uint8_t *>(&v6Text_.back()[0]);
        v6Bin_.push_back(b);
        return *this;
    }
    UnitItem &ProbeDomain(const std::string &D)
    {
        strs_.push_back(D);
        pdomPtrs_.push_back(&strs_.back()[0]);
        return *this;
    }
    UnitItem &Port(uint32_t P)
    {
        // Writes straight into probe_, which only holds defined values once Probe() has
        // initialised it.
        probe_.has_dstport = 1;
        probe_.dstport = P;
        return *this;
    }

private:
    // Appends one address to the list in To, either the unit's own or that of an IP set, while the
    // entry itself lives in the shared ips_. A negative Mask selects a plain address; any other
    // value selects a CIDR entry.
    UnitItem &AddIp(std::vector<IpType *> &To, uint32_t V, int64_t Mask)
    {
        ips_.emplace_back();
        ip_type__init(&ips_.back());
        if (Mask < 0) {
            ips_.back().has_ip = 1;
            ips_.back().ip = V;
        } else {
            cidrs_.emplace_back();
            cidr__init(&cidrs_.back());
            cidrs_.back().ip = V;
            cidrs_.back().mask = static_cast<uint32_t>(Mask);
            ips_.back().cidr = &cidrs_.back();
        }
        To.push_back(&ips_.back());
        return *this;
    }
    AccessUnitItem item_;
    ProbeItem probe_;
    bool hasProbe_ = false;
    std::string url_;
    // Deques hold the pointed-to objects because appending at the end never moves existing
    // elements. In a vector, growth would leave earlier pointers dangling, and short strings would
    // move along with their characters.
    std::deque<IpType> ips_;
    // The global qualifier is needed because the member functions Cidr, Range and Ipv6Cidr hide
    // the message types of the same name inside this class.
    std::deque<::Cidr> cidrs_;
    std::deque<::Range> ranges_;
    std::deque<Ipv6Type> ip6s_;
    std::deque<::Ipv6Cidr> v6Cidrs_;
    std::deque<std::string> v6Text_;
    std::deque<std::string> strs_;
    std::deque<IpSetItem> sets_;
    std::deque<std::vector<IpType *>> setLists_;
    std::deque<DomainSetItem> dsets_;
    std::deque<std::vector<char *>> dsetLists_;
    // Vectors are used here because protobuf-c expects repeated fields as contiguous arrays. Their
    // buffers may move as they grow, which is why Get() reads data() late.
    std::vector<IpType *> ipPtrs_;
    std::vector<Ipv6Type *> ip6Ptrs_;
    std::vector<char *> domPtrs_;
    std::vector<IpSetItem *> setPtrs_;
    std::vector<DomainSetItem *> dsetPtrs_;
    std::vector<uint32_t> protos_;
    std::vector<uint32_t> v4_;
    std::vector<ProtobufCBinaryData> v6Bin_;
    std::vector<char *> pdomPtrs_;
};

// An access-name record whose entry arrays the builder owns (agent memory, grown per entry).
class AcsRecord {
public:
    // Zeroing leaves both entry arrays null and both counts 0, the state from which the first
    // append grows. A name longer than AcsName is cut to fit and stays terminated.
    AcsRecord(const char *Name, uint32_t Id, uint64_t Version)
    {
        memset(&c_, 0, sizeof(c_));
        snprintf(c_.AcsName, sizeof(c_.AcsName), "%s", Name);
        c_.AcsId = Id;
        c_.Version = Version;
    }
    // Frees whatever the two array pointers hold at that moment, so code that swaps an array
    // through Get() must leave one that came from agent memory.
    ~AcsRecord()
    {
        QN_AgentMemFree(c_.IpEntries);
        QN_AgentMemFree(c_.DomainEntries);
    }
    // A copy would share the entry arrays, and both destructors would free them.
    AcsRecord(const AcsRecord &) = delete;
    AcsRecord &operator=(const AcsRecord &) = delete;
    // Counts and arrays are current after each append, so this pointer can be kept across further
    // calls. Pointers to single entries cannot, since an append may move the array.
    QN_AGENT_ACSNAME_CONF *Get() { return &c_; }
    AcsRecord &PersistentFlag(bool V)
    {
        c_.PersistentFlag = V ? TRUE : FALSE;
        return *this;
    }
    AcsRecord &V4(uint32_t Ip, uint8_t Mask, uint32_t SetId, uint32_t AppId)
    {
        QN_AGENT_ACSNAME_IP_ENTRY &e = NextIp();
        e.IpWithMask.Ip = Ip;
        e.IpWithMask.IpType = QN_IN_ADDR_TYPE_IPV4;
        e.IpWithMask.Mask = Mask;
        e.OrchIpSetId = SetId;
        e.OrchAppId = AppId;
        return *this;
    }
    AcsRecord &V6(const char *Text, uint8_t Mask, uint32_t SetId, uint32_t AppId)
    {
        QN_AGENT_ACSNAME_IP_ENTRY &e = NextIp();
        inet_pton(AF_INET6, Text, &e.IpWithMask.Ip6);
        e.IpWithMask.IpType = QN_IN_ADDR_TYPE_IPV6;
        e.IpWithMask.Mask = Mask;
        e.OrchIpSetId = SetId;
        e.OrchAppId = AppId;
        return *this;
    }
    AcsRecord &Domain(const std::string &D, uint32_t SetId, uint32_t AppId)
    {
        c_.DomainEntries = static_cast<QN_AGENT_ACSNAME_DOMAIN_ENTRY *>(
            QN_AgentMemRealloc(c_.DomainEntries, sizeof(QN_AGENT_ACSNAME_DOMAIN_ENTRY) * (c_.DomainNum + 1)));
        // The index is read before the count goes up, so the new entry is the last slot just
        // allocated. It is zeroed next, so fields not set below are 0.
        QN_AGENT_ACSNAME_DOMAIN_ENTRY &e = c_.DomainEntries[c_.DomainNum++];
        memset(&e, 0, sizeof(e));
        snprintf(e.Domain, sizeof(e.Domain), "%s", D.c_str());
        e.OrchDomainSetId = SetId;
        e.OrchAppId = AppId;
        return *this;
    }
    AcsRecord &ProbeV4(uint32_t IpType, uint32_t Protocol, std::vector<uint8_t> Bytes, uint16_t Port)
    {
        c_.Probe.IpType = IpType;
        c_.Probe.ProtocolNum = 1;
        c_.Probe.Protocol[0] = Protocol;
        c_.Probe.TargetNum = 1;
        c_.Probe.Target[0].Type = QN_CONF_ACS_PROBE_TARGET_TYPE_IP;
        c_.Probe.Target[0].Ip.AddrType = QN_IN_ADDR_TYPE_IPV4;
        memcpy(&c_.Probe.Target[0].Ip.Addr, Bytes.data(), 4);
        c_.Probe.DstPort = Port;
        return *this;
    }

private:
    // Grows the array by one and returns the zeroed new entry. The reference holds only until the
    // next append, which may move the array.
    QN_AGENT_ACSNAME_IP_ENTRY &NextIp()
    {
        c_.IpEntries = static_cast<QN_AGENT_ACSNAME_IP_ENTRY *>(
            QN_AgentMemRealloc(c_.IpEntries, sizeof(QN_AGENT_ACSNAME_IP_ENTRY) * (c_.IpNum + 1)));
        QN_AGENT_ACSNAME_IP_ENTRY &e = c_.IpEntries[c_.IpNum++];
        memset(&e, 0, sizeof(e));
        return e;
    }
    QN_AGENT_ACSNAME_CONF c_;
};

// "<name> id=<id> v=<version> p=<persistent>" then "ip=<addr>/<mask>/<set>/<app>" per IP entry
// and "dom=<domain>/<set>/<app>" per domain.
inline std::string AcsRecordText(const QN_AGENT_ACSNAME_CONF &C)
{
    // Probe settings are not part of the text, so two records that differ only there give equal
    // strings.
    std::string s = std::string(C.AcsName) + " id=" + std::to_string(C.AcsId) + " v=" + std::to_string(C.Version) +
                    " p=" + std::to_string(C.PersistentFlag ? 1 : 0);
    // The null check lets a record with a count but no array print without entries instead of
    // being dereferenced.
    for (uint32_t i = 0; i < C.IpNum && C.IpEntries != nullptr; i++) {
        const QN_AGENT_ACSNAME_IP_ENTRY &e = C.IpEntries[i];
        char a[64];
        if (e.IpWithMask.IpType == QN_IN_ADDR_TYPE_IPV4) {
            uint32_t v = htonl(e.IpWithMask.Ip);
            inet_ntop(AF_INET, &v, a, sizeof(a));
        } else {
            inet_ntop(AF_INET6, &e.IpWithMask.Ip6, a, sizeof(a));
        }
        s += std::string(" ip=") + a + "/" + std::to_string(e.IpWithMask.Mask) + "/" + std::to_string(e.OrchIpSetId) +
             "/" + std::to_string(e.OrchAppId);
    }
    for (uint32_t i = 0; i < C.DomainNum && C.DomainEntries != nullptr; i++) {
        const QN_AGENT_ACSNAME_DOMAIN_ENTRY &e = C.DomainEntries[i];
        s += std::string(" dom=") + e.Domain + "/" + std::to_string(e.OrchDomainSetId) + "/" +
             std::to_string(e.OrchAppId);
    }
    return s;
}

// Each fill the recorder saw (CREATE or FLUSH_AND_RESET_HASH_BIT up to SET_PROBE): the name, then
// "ip=<addr>/<mask>" and "domain=<name>" per entry in the order sent.
inline std::vector<std::vector<std::string>> AcsFills(const std::vector<ImcRequest> &Reqs)
{
    std::vector<std::vector<std::string>> fills;
    // True between a request that starts a fill and the next SET_PROBE; batches arriving outside
    // that window are ignored.
    bool open = false;
    for (const ImcRequest &r : Reqs) {
        // The size check guarantees the memcpy below stays inside the payload; shorter requests
        // are skipped along with those for other modules.
        if (r.Mod != QN_IMC_MOD_ACS || r.Payload.size() < sizeof(QN_CONF_ACS))
            continue;
        QN_CONF_ACS conf;
        memcpy(&conf, r.Payload.data(), sizeof(conf));
        if (r.Op == QN_CONF_ACS_OP_TYPE_CREATE || r.Op == QN_CONF_ACS_OP_TYPE_FLUSH_AND_RESET_HASH_BIT) {
            // Each starting request opens a new fill, even if the previous one saw no SET_PROBE;
            // that earlier fill stays in the result. strnlen copes with a name that fills its
            // buffer without a NUL.
            fills.push_back({std::string(conf.Name, strnlen(conf.Name, sizeof(conf.Name)))});
            open = true;
        } else if (r.Op == QN_CONF_ACS_OP_TYPE_ADD_ENTRY_BATCH && open) {
            size_t off = 72;
            // Lenth counts the entry bytes from offset 72 on. With Lenth 40 and two entries of Len
            // 16, off goes 72, 92, 112 and the loop stops at end 112.
            size_t end = 72 + conf.BatchEntry.Lenth;
            // A batch whose declared end lies beyond the payload adds nothing at all; otherwise
            // the walk ends once no full 4-byte header fits.
            while (off + 4 <= end && end <= r.Payload.size()) {
                QN_CONF_ACS_ENTRY_BATCH_TLV tlv;
                memcpy(&tlv, r.Payload.data() + off, sizeof(tlv));
                const char *v = r.Payload.data() + off + 4;
                if (tlv.Type == QN_CONF_ACS_ENTRY_TYPE_DOMAIN) {
                    QN_CONF_ACS_DOMAIN_ENTRY d;
                    memcpy(&d, v, sizeof(d));
                    fills.back().push_back("domain=" + std::string(d.Domain, strnlen(d.Domain, sizeof(d.Domain))));
                } else {
                    // Any type other than DOMAIN is read as an IP entry.
                    QN_CONF_ACS_IP_ENTRY e;
                    memcpy(&e, v, sizeof(e));
                    char a[64];
                    // The address is handed over without a swap, so Addr is taken to be in network
                    // order, unlike the IPv4 field in AcsRecordText().
                    inet_ntop(e.Ip.AddrType == QN_IN_ADDR_TYPE_IPV4 ? AF_INET : AF_INET6, &e.Ip.Addr, a, sizeof(a));
                    fills.back().push_back("ip=" + std::string(a) + "/" + std::to_string(e.Mask));
                }
                // Len covers the value without its header, so even an entry of Len 0 moves the
                // walk forward by 4 bytes.
                off += 4 + tlv.Len;
            }
        } else if (r.Op == QN_CONF_ACS_OP_TYPE_SET_PROBE) {
            open = false;
        }
    }
    // A fill still open when the requests run out is returned as well, with the entries gathered
    // so far.
    return fills;
}

} // namespace qnagenttest

#endif
