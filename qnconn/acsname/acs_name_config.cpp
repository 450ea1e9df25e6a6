// IMC module 6 and dispatch module 5 of the access names, and the text dumps.
#include "qnconn/acsname/acs_name_config.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include <string>

#include "qnconn/acsname/acs_name_internal.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

// Formats lines into a bounded buffer; the result is the length, or Size once a line did not fit.
class Text {
public:
    Text(char *Buf, uint32_t Size) : Buf_(Buf), Size_(Size)
    {
        if (Size_ > 0)
            Buf_[0] = '\0';
    }
    void Add(const char *Format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (Cut_ || Size_ == 0)
            return;
        va_list ap;
        va_start(ap, Format);
        uint32_t n = QN_VSNPrintf(Buf_ + Len_, Size_ - Len_, Format, ap);
        va_end(ap);
        if (n >= Size_ - Len_) {
            Cut_ = true;
            Len_ = static_cast<uint32_t>(strnlen(Buf_, Size_));
            return;
        }
        Len_ += n;
    }
    uint32_t Result() const { return Cut_ ? Size_ : Len_; }

private:
    char *Buf_;
    uint32_t Size_;
    uint32_t Len_ = 0;
    bool Cut_ = false;
};

constexpr size_t kBannerWidth = 52;

std::string Banner(const char *Title, size_t Indent)
{
    std::string edge = " " + std::string(kBannerWidth, '-') + " \n";
    std::string field = std::string(Indent, ' ') + Title;
    field.resize(kBannerWidth, ' ');
    return edge + "|" + field + "|\n" + edge;
}

bool IsWriteRequest(uint16_t Type)
{
    switch (Type) {
    case QN_DISPATCH_TYPE_ACSNAME_CREATE_ACSNAME:
    case QN_DISPATCH_TYPE_ACSNAME_DESTROY_ACSNAME:
    case QN_DISPATCH_TYPE_ACSNAME_FLUSH_ACSNAME:
    case QN_DISPATCH_TYPE_ACSNAME_ADD_ACSENTRY:
    case QN_DISPATCH_TYPE_ACSNAME_DEL_ACSENTRY:
        return true;
    default:
        return false;
    }
}

bool IsSpace(char C)
{
    return C == ' ' || C == '\r' || C == '\n';
}

int CreateFromText(const std::string &Text)
{
    size_t pos = 0;
    while (pos < Text.size() && IsSpace(Text[pos]))
        pos++;
    size_t end = pos;
    while (end < Text.size() && !IsSpace(Text[end]))
        end++;
    if (end == pos)
        return -EINVAL;
    uint32_t domainSize = QN_ACSNAME_DEFAULT_DOMAIN_SIZE, ipSize = 0;
    if (end < Text.size()) {
        std::string rest = Text.substr(end);
        const char *next = QN_SafeStrGetU32(rest.c_str(), 10, &domainSize);
        if (next != nullptr)
            QN_SafeStrGetU32(next, 10, &ipSize);
        else
            ipSize = 0;
    }
    return QN_AcsNameCreate(Text.c_str() + pos, end - pos, domainSize, ipSize) == 0 ? 0 : -EFAULT;
}

// NAME ENTRY, split at the first blank.
int EntryFromText(const std::string &Text, bool Add)
{
    size_t blank = Text.find(' ');
    if (blank == std::string::npos)
        return -EINVAL;
    uint32_t id = 0;
    int ret = QN_AcsNameIdGet(Text.c_str(), blank, &id);
    if (ret != 0)
        return ret;
    const char *entry = Text.c_str() + blank + 1;
    size_t len = Text.size() - blank - 1;
    return Add ? QN_AcsNameAddAcsEntry(id, entry, len, 0, 0, 0) : QN_AcsNameDelAcsEntry(id, entry, len);
}

void Append(QN_DISPATCH_DESC *Desc, const char *Text)
{
    int ret = QN_DispatchPrintf(Desc, "%s", Text);
    if (ret < 0)
        QN_ACS_ERR("Dispatch printf failed, dispatchRet = %d\n", ret);
}

// One dump piece into a buffer of Size bytes, appended whole; a piece that did not fit is
// appended as far as it went with TooLong after it (Replace: TooLong alone).
template <typename Fill>
void Piece(QN_DISPATCH_DESC *Desc, uint32_t Size, Fill F, const char *TooLong, const char *NoMemory,
           bool Replace = false)
{
    char *buf = static_cast<char *>(QN_AcsNameBufVmemAlloc(Size + 1));
    if (buf == nullptr) {
        Append(Desc, NoMemory);
        return;
    }
    uint32_t n = F(buf, Size);
    int ret;
    if (n < Size)
        ret = QN_DispatchPrintf(Desc, "%s", buf);
    else
        ret = QN_DispatchPrintf(Desc, "%s%s", Replace ? "" : buf, TooLong);
    if (ret < 0)
        QN_ACS_ERR("Dispatch printf failed, ret = %d\n", ret);
    QN_AcsNameBufVmemFree(buf);
}

void GetAcsName(QN_DISPATCH_DESC *Desc)
{
    QN_DispatchResetPayload(Desc);
    Append(Desc, "ID\t AccessName\t IpsetID\n");
    uint32_t id = 0;
    while (QN_AcsNameNext(&id))
        Piece(
            Desc, QN_ACSNAME_DUMP_BUF_SIZE, [id](char *B, uint32_t S) { return QN_AcsNamePrintf(B, S, id); },
            "This access name is too long.\n", "No memory for access name buffer.\n", true);
}

void GetAcsEntry(QN_DISPATCH_DESC *Desc, const std::string &Name)
{
    uint32_t id = 0;
    if (QN_AcsNameIdGet(Name.c_str(), Name.size(), &id) != 0) {
        QN_DispatchResetPayload(Desc);
        Append(Desc, "The access name is not existed.\n");
        return;
    }
    QN_DispatchResetPayload(Desc);
    Piece(
        Desc, QN_ACSNAME_DUMP_BUF_SIZE, [id](char *B, uint32_t S) { return QN_AcsNameEntryInfoPrintf(B, S, id); },
        "This access name entry info is too long.\n", "No memory for access name entry info buffer.\n");
    Piece(
        Desc, QN_ACSNAME_DUMP_BUF_SIZE, [id](char *B, uint32_t S) { return QN_AcsNameProbeTargetPrintf(B, S, id); },
        "This access name probe info is too long.\n", "No memory for domain entry buffer of the access name.\n");
    Append(Desc, Banner("Domain List", 21).c_str());
    uint32_t bucket = 0;
    do {
        Piece(
            Desc, QN_ACSNAME_DUMP_BUF_SIZE,
            [id, bucket](char *B, uint32_t S) { return QN_AcsNameDomainEntryPrintf(B, S, id, bucket); },
            "This domain entry of the access name is too long.\n",
            "No memory for domain entry buffer of the access name.\n");
    } while (QN_AcsNameDomainEntryNext(id, &bucket));
    uint32_t ipNum = QN_AcsNameGetIpEntryNum(id);
    if (ipNum == 0)
        return;
    int ret = QN_DispatchPrintf(Desc, "\n%s", Banner("IP List", 23).c_str());
    if (ret < 0) {
        QN_ACS_ERR("Dispatch printf failed, ret = %d\n", ret);
        return;
    }
    char *buf = static_cast<char *>(QN_AcsNameBufVmemAlloc(static_cast<size_t>(ipNum) * QN_ACSNAME_DUMP_IP_LINE + 1));
    if (buf == nullptr) {
        Append(Desc, "No memory for ip entries buffer of the access name.\n");
        return;
    }
    uint32_t size = ipNum * QN_ACSNAME_DUMP_IP_LINE;
    uint32_t n = QN_AcsNameAllIpEntriesPrintf(buf, size, id);
    ret = n >= size
              ? QN_DispatchPrintf(Desc, "%s\nThe ip entries of the access name is too long: ipNum=%u.\n", buf, ipNum)
              : QN_DispatchPrintf(Desc, "%s", buf);
    if (ret < 0)
        QN_ACS_ERR("Dispatch printf failed, ret = %d\n", ret);
    QN_AcsNameBufVmemFree(buf);
}

// The slot of Id for a dump (table and slot read locks held by the caller's guards).
QN_ACSNAME *DumpSlot(uint32_t Id, bool EvenFree)
{
    if (Id == 0 || Id > g_AcsNameTable.MaxId)
        return nullptr;
    QN_ACSNAME *s = &g_AcsNameTable.Slot[Id];
    return EvenFree || s->Used != 0 ? s : nullptr;
}

} // namespace

// ---- Dump pieces ----

uint32_t QN_AcsNamePrintf(char *Buf, uint32_t Size, uint32_t Id)
{
    Text t(Buf, Size);
    QN_ReadGuard table(&g_AcsNameTable.Lock);
    QN_ACSNAME *s = DumpSlot(Id, false);
    if (s != nullptr) {
        QN_ReadGuard guard(&s->Lock);
        if (s->Used != 0)
            t.Add("%u\t%s\t%u\n", Id, s->Name, s->IpsetId);
    }
    return t.Result();
}

int QN_AcsNameNext(uint32_t *Id)
{
    QN_ReadGuard table(&g_AcsNameTable.Lock);
    if (*Id < g_AcsNameTable.MaxId) {
        (*Id)++;
        return 1;
    }
    return 0;
}

uint32_t QN_AcsNameEntryInfoPrintf(char *Buf, uint32_t Size, uint32_t Id)
{
    Text t(Buf, Size);
    QN_ReadGuard table(&g_AcsNameTable.Lock);
    QN_ACSNAME *s = DumpSlot(Id, false);
    if (s != nullptr) {
        QN_ReadGuard guard(&s->Lock);
        t.Add("%s [acsnameid=%d, ipsetid=%d]\n\nHash Bit: %u\nDomain Number: %u\nIP Number: %u\nProbe Number: %u\n\n",
              s->Name, static_cast<int>(Id), static_cast<int>(s->IpsetId), s->HashBit, s->DomainNum, s->IpNum,
              s->Probe.TargetNum);
    }
    return t.Result();
}

uint32_t QN_AcsNameProbeTargetPrintf(char *Buf, uint32_t Size, uint32_t Id)
{
    Text t(Buf, Size);
    QN_ReadGuard table(&g_AcsNameTable.Lock);
    QN_ACSNAME *s = DumpSlot(Id, true);
    if (s == nullptr)
        return t.Result();
    QN_ReadGuard guard(&s->Lock);
    const QN_CONF_ACS_PROBE &p = s->Probe;
    if (p.TargetNum == 0)
        return t.Result();
    t.Add("%s", Banner("Probe Target", 21).c_str());
    t.Add("IpType:%s\n", p.IpType == 1 ? "Ipv6" : "Ipv4");
    // The record holds one protocol and one target, whatever the counts claim.
    if (p.ProtocolNum > 0)
        t.Add("Protocol:%u\n", p.Protocol[0]);
    if (p.TargetNum > 0) {
        const QN_CONF_ACS_PROBE_TARGET &tg = p.Target[0];
        if (tg.Type == QN_CONF_ACS_PROBE_TARGET_TYPE_DOMAIN) {
            t.Add("Target:%.*s\n", static_cast<int>(sizeof(tg.Domain)), tg.Domain);
        } else if (tg.Type == QN_CONF_ACS_PROBE_TARGET_TYPE_IP) {
            char addr[64] = "";
            // The stored record is the peer's: its address type may hold any value.
            uint32_t type;
            memcpy(&type, &tg.Ip.AddrType, sizeof(type));
            QN_IP_TYPE_ADDR ip{};
            ip.AddrType = type == QN_IN_ADDR_TYPE_IPV6 ? QN_IN_ADDR_TYPE_IPV6 : QN_IN_ADDR_TYPE_IPV4;
            memcpy(&ip.Addr, &tg.Ip.Addr, sizeof(ip.Addr));
            t.Add("Target:%s\n", QN_SafeStrFormatIpTypeAddr(addr, sizeof(addr), &ip));
        }
    }
    t.Add("DstPort:%d\n", p.DstPort);
    t.Add("\n");
    return t.Result();
}

uint32_t QN_AcsNameAllIpEntriesPrintf(char *Buf, uint32_t Size, uint32_t Id)
{
    Text t(Buf, Size);
    QN_ReadGuard table(&g_AcsNameTable.Lock);
    QN_ACSNAME *s = DumpSlot(Id, false);
    if (s == nullptr)
        return t.Result();
    QN_ReadGuard guard(&s->Lock);
    QN_ACSNAME_IP_NODE *n;
    QN_ListForEachEntry(n, &s->IpList, List)
    {
        char addr[64] = "";
        t.Add("%s/%u orchipsetid=%u orchappid=%u\n", QN_SafeStrFormatIpTypeAddr(addr, sizeof(addr), &n->Ip), n->Mask,
              n->OrchIpSetId, n->OrchAppId);
    }
    return t.Result();
}

uint32_t QN_AcsNameDomainEntryPrintf(char *Buf, uint32_t Size, uint32_t Id, uint32_t Bucket)
{
    Text t(Buf, Size);
    QN_ReadGuard table(&g_AcsNameTable.Lock);
    QN_ACSNAME *s = DumpSlot(Id, false);
    if (s == nullptr)
        return t.Result();
    QN_ReadGuard guard(&s->Lock);
    QN_ACSNAME_DOMAIN_HASH *hash = s->DomainBuckets;
    if (hash == nullptr || Bucket >= (1U << hash->HashBit))
        return t.Result();
    uint64_t now = QN_GetCurrentTime();
    for (QN_ACSNAME_DOMAIN_NODE *n = hash->Buckets[Bucket].Head; n != nullptr; n = n->Next) {
        if (n->Timeout == 0) {
            t.Add("%s domainsetid=%u orchappid=%u\n", n->Domain, n->OrchDomainSetId, n->OrchAppId);
        } else if (!QN_TimeAfter(now, n->Timeout)) {
            t.Add("%s domainsetid=%u orchappid=%u timeout=%u\n", n->Domain, n->OrchDomainSetId, n->OrchAppId,
                  static_cast<uint32_t>((n->Timeout - now) / 1000));
        }
    }
    return t.Result();
}

int QN_AcsNameDomainEntryNext(uint32_t Id, uint32_t *Bucket)
{
    QN_ReadGuard table(&g_AcsNameTable.Lock);
    QN_ACSNAME *s = DumpSlot(Id, false);
    if (s == nullptr)
        return 0;
    QN_ReadGuard guard(&s->Lock);
    if (s->DomainBuckets == nullptr || *Bucket >= (1U << s->DomainBuckets->HashBit) - 1)
        return 0;
    (*Bucket)++;
    return 1;
}

int QN_AcsNameIpEntryDumpListCreate(QN_LIST_HEAD *List, uint32_t Id)
{
    QN_ReadGuard table(&g_AcsNameTable.Lock);
    QN_ACSNAME *s = DumpSlot(Id, false);
    if (s == nullptr)
        return 0;
    QN_ReadGuard guard(&s->Lock);
    QN_ACSNAME_IP_NODE *n;
    QN_ListForEachEntry(n, &s->IpList, List)
    {
        auto *copy = static_cast<QN_ACSNAME_IP_NODE *>(QN_AcsNameMemAlloc(sizeof(QN_ACSNAME_IP_NODE)));
        if (copy == nullptr)
            return -ENOMEM;
        *copy = *n;
        QN_ListAddTail(&copy->List, List);
    }
    return 0;
}

void QN_AcsNameIpEntryDumpListDestroy(QN_LIST_HEAD *List)
{
    QN_ACSNAME_IP_NODE *n, *next;
    QN_ListForEachEntrySafe(n, next, List, List)
    {
        QN_ListDel(&n->List);
        QN_AcsNameMemFree(n);
    }
}

// ---- IMC module 6 ----

int QN_AcsNameConfigApply(const QN_CONF_ACS *Conf, uint16_t Op, size_t ConfLen)
{
    if (Conf == nullptr)
        return -EINVAL;
    size_t len = 0;
    int named = _QN_AcsNameConfName(Conf, &len);
    switch (Op) {
    case QN_CONF_ACS_OP_TYPE_CREATE:
        return named != 0 ? named : QN_AcsNameCreate(Conf->Name, len, Conf->DomainSize, Conf->IpSize);
    case QN_CONF_ACS_OP_TYPE_DESTROY:
        return named != 0 ? named : QN_AcsNameDestroyByName(Conf->Name, len);
    case QN_CONF_ACS_OP_TYPE_FLUSH:
        return named != 0 ? named : QN_AcsNameFlushAcsEntryByName(Conf->Name, len);
    case QN_CONF_ACS_OP_TYPE_TEST_EXISTED: {
        uint32_t id = 0;
        return named != 0 ? named : QN_AcsNameIdGet(Conf->Name, len, &id);
    }
    case QN_CONF_ACS_OP_TYPE_ADD_ENTRY:
        return QN_AcsNameAddAcsEntryByStruct(Conf);
    case QN_CONF_ACS_OP_TYPE_DEL_ENTRY:
        return QN_AcsNameDelAcsEntryByStruct(Conf);
    case QN_CONF_ACS_OP_TYPE_ADD_ENTRY_BATCH:
        return QN_AcsNameBatchAddAcsEntryByStruct(Conf, ConfLen);
    case QN_CONF_ACS_OP_TYPE_SET_PROBE:
        return QN_AcsNameUpdateProbe(Conf);
    case QN_CONF_ACS_OP_TYPE_RESET_HASH_BIT:
        return QN_AcsNameResetHashBit(Conf);
    case QN_CONF_ACS_OP_TYPE_FLUSH_AND_RESET_HASH_BIT:
        return QN_AcsNameFlushAndResetHashBit(Conf);
    default:
        return -EINVAL;
    }
}

int QN_AcsNameGetProbe(QN_FLEXIBLE_MSG *FlexMsg)
{
    QN_CONF_ACS conf;
    memcpy(&conf, FlexMsg->FlexBuf + QN_IMC_HDR_LEN, sizeof(conf));
    uint32_t id = 0;
    size_t len = 0;
    int ret = _QN_AcsNameConfName(&conf, &len);
    if (ret == 0)
        ret = QN_AcsNameIdGet(conf.Name, len, &id);
    if (ret != 0) {
        QN_ImcReplyInitHdr(FlexMsg, ret);
        return ret;
    }
    QN_CONF_ACS image;
    memset(&image, 0, sizeof(image));
    {
        QN_ReadGuard table(&g_AcsNameTable.Lock);
        QN_ACSNAME *slot = _QN_AcsNameSlotUsed_NL(id);
        if (slot == nullptr) {
            QN_ACS_WARN("AcsNameId %d: add single entry failed, AcsNameId invalid\n", id);
            QN_ImcReplyInitHdr(FlexMsg, -EINVAL);
            return -EINVAL;
        }
        QN_ReadGuard guard(&slot->Lock);
        memcpy(&image.Probe, &slot->Probe, sizeof(image.Probe));
    }
    QN_ImcReplyInitHdr(FlexMsg, 0);
    if (QN_ImcSafeSetReplyPayload(FlexMsg, &image, sizeof(image)) != 0) {
        QN_ImcReplyInitHdr(FlexMsg, -ENOMEM);
        return -ENOMEM;
    }
    return 0;
}

QN_ERR_T _QN_AcsnameFlexMsgFunc(QN_FLEXIBLE_MSG *FlexMsg)
{
    const QN_IMC_REQ_HDR *hdr = QN_ImcRequestHdr(FlexMsg);
    uint16_t op = hdr->OpType;
    uint64_t payload = hdr->PayloadBytes;
    // What really arrived bounds every read, whatever the header claims.
    size_t received = FlexMsg->Pos > QN_IMC_HDR_LEN ? FlexMsg->Pos - QN_IMC_HDR_LEN : 0;
    if (payload < received)
        received = static_cast<size_t>(payload);
    if (received < sizeof(QN_CONF_ACS)) {
        QN_ACS_WARN("Flexible msg payload length incorrect, msg:%zu, struct size:%zu\n", static_cast<size_t>(payload),
                    sizeof(QN_CONF_ACS));
        QN_ImcReplyInitHdr(FlexMsg, -EINVAL);
        return -EINVAL;
    }
    if (op == QN_CONF_ACS_OP_TYPE_GET_PROBE)
        return QN_AcsNameGetProbe(FlexMsg);
    int ret;
    if (op == QN_CONF_ACS_OP_TYPE_ADD_ENTRY_BATCH) {
        // The TLVs run on past the record: read them where they arrived.
        const auto *conf = reinterpret_cast<const QN_CONF_ACS *>(FlexMsg->FlexBuf + QN_IMC_HDR_LEN);
        ret = QN_AcsNameConfigApply(conf, op, received);
    } else {
        QN_CONF_ACS conf;
        memcpy(&conf, FlexMsg->FlexBuf + QN_IMC_HDR_LEN, sizeof(conf));
        ret = QN_AcsNameConfigApply(&conf, op);
    }
    if (ret > 0)
        ret = 0;
    QN_ImcReplyInitHdr(FlexMsg, ret);
    return ret;
}

int QN_AcsnameFlexMsgInit(void)
{
    return QN_ImcConfRegister(QN_IMC_MOD_ACS, _QN_AcsnameFlexMsgFunc);
}

void QN_AcsnameFlexMsgExit(void)
{
    QN_ImcConfUnregister(QN_IMC_MOD_ACS);
}

// ---- Dispatch module 5 ----

QN_DISPATCH_DESC *_QN_AcsnameConfigFunc(QN_DISPATCH_DESC *Desc)
{
    if (Desc == nullptr)
        return Desc;
    const QN_DISPATCH_HDR *hdr = QN_DispatchHeader(Desc);
    uint16_t type = hdr->Type;
    uint32_t frame = hdr->Length > QN_DISPATCH_HDR_LEN ? hdr->Length - QN_DISPATCH_HDR_LEN : 0;
    const char *payload = QN_DispatchPayload(Desc);
    std::string text(payload, strnlen(payload, frame));
    if (IsWriteRequest(type) && QN_DispatchRequestUid() != 0) {
        QN_DispatchSetRetCode(Desc, -EACCES);
        return Desc;
    }
    int ret;
    switch (type) {
    case QN_DISPATCH_TYPE_ACSNAME_CREATE_ACSNAME:
        ret = CreateFromText(text);
        break;
    case QN_DISPATCH_TYPE_ACSNAME_DESTROY_ACSNAME:
        ret = QN_AcsNameDestroyByName(text.c_str(), text.size()) == 0 ? 0 : -EFAULT;
        break;
    case QN_DISPATCH_TYPE_ACSNAME_FLUSH_ACSNAME:
        ret = QN_AcsNameFlushAcsEntryByName(text.c_str(), text.size()) == 0 ? 0 : -EFAULT;
        break;
    case QN_DISPATCH_TYPE_ACSNAME_GET_ACSNAME:
        GetAcsName(Desc);
        return Desc;
    case QN_DISPATCH_TYPE_ACSNAME_EXISTED_ACSNAME: {
        uint32_t id = 0;
        ret = QN_AcsNameIdGet(text.c_str(), text.size(), &id);
        if (ret == 0)
            ret = static_cast<int>(id);
        break;
    }
    case QN_DISPATCH_TYPE_ACSNAME_ADD_ACSENTRY:
        ret = EntryFromText(text, true);
        break;
    case QN_DISPATCH_TYPE_ACSNAME_DEL_ACSENTRY:
        ret = EntryFromText(text, false);
        break;
    case QN_DISPATCH_TYPE_ACSNAME_GET_ACSENTRY:
        GetAcsEntry(Desc, text);
        return Desc;
    default:
        ret = -EINVAL;
        break;
    }
    QN_DispatchSetRetCode(Desc, ret);
    return Desc;
}

int QN_AcsnameConfigInit(void)
{
    return QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_ACS, _QN_AcsnameConfigFunc);
}

void QN_AcsnameConfigExit(void)
{
    QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_ACS, _QN_AcsnameConfigFunc);
}
