#include "librtc/rtc_persistent.h"

#include <errno.h>
#include <string.h>

#include <mutex>

#include "librtc/agent_log.h"

namespace {

QN_DATA_CONTENT_TRANS_OP s_DbDataTransOp;
std::mutex s_DbDataTransOpLock;

// Keys are read from the records by their wire offsets, so the stores need not see the whole
// record layouts of the pushes.
template <typename T>
T At(const void *Rec, size_t Offset)
{
    T v;
    memcpy(&v, static_cast<const uint8_t *>(Rec) + Offset, sizeof(v));
    return v;
}

// Converts Rec with ToStr and hands the text to Op; 0 without a converter (nothing stored),
// -12 when the conversion gives no text.
template <typename Rec, typename ToStr, typename TableOp>
int StoreAdd(const Rec *Record, ToStr Convert, TableOp Op)
{
    if (Record == nullptr)
        return -EINVAL;
    if (Convert == nullptr)
        return 0;
    char *text = Convert(Record);
    if (text == nullptr)
        return -ENOMEM;
    int rc = Op(text);
    QN_DATA_CONTENT_TRANS_OP *ops = QN_GetDbDataTransOp();
    if (ops->DataTransJsonStrFree != nullptr)
        ops->DataTransJsonStrFree(text);
    return rc;
}

uint8_t LinkNetId(const void *Link)
{
    return static_cast<uint8_t>(At<uint32_t>(Link, 0) & 0xffU);
}

uint32_t LinkId(const void *Link)
{
    return At<uint32_t>(Link, 0) >> 8;
}

// The connection's label word: Label bits 0-20, Vni 21-23, NetId 24-31.
uint32_t ConnWord(const void *Conn)
{
    return At<uint32_t>(Conn, 4);
}

} // namespace

void QN_SetDbDataTransOp(const QN_DATA_CONTENT_TRANS_OP *DbDataTransOp)
{
    if (DbDataTransOp == nullptr)
        return;
    std::lock_guard<std::mutex> guard(s_DbDataTransOpLock);
    s_DbDataTransOp = *DbDataTransOp;
}

QN_DATA_CONTENT_TRANS_OP *QN_GetDbDataTransOp(void)
{
    return &s_DbDataTransOp;
}

// ---- access units ----

int QN_RtcAcsNameAddPersistentConf(const QN_AGENT_ACSNAME_CONF *AcsNameConf, const char *AcsNameStr)
{
    if (AcsNameConf == nullptr)
        return -EINVAL;
    char name[QN_ACS_NAME_LEN + 1] = {};
    memcpy(name, AcsNameConf->AcsName, QN_ACS_NAME_LEN);
    return QN_SqliteAcsUnitConfOp(name, AcsNameConf->Version, AcsNameStr, QN_SQL_CONF_OP_ADD);
}

int QN_RtcAcsNameUpdatePersistentConf(const QN_AGENT_ACSNAME_CONF *AcsNameConf, const char *AcsNameStr)
{
    return QN_RtcAcsNameAddPersistentConf(AcsNameConf, AcsNameStr);
}

int QN_RtcAcsNameDelPersistentconf(const QN_AGENT_ACSNAME_CONF *AcsName)
{
    if (AcsName == nullptr)
        return -EINVAL;
    char name[QN_ACS_NAME_LEN + 1] = {};
    memcpy(name, AcsName->AcsName, QN_ACS_NAME_LEN);
    return QN_SqliteAcsUnitConfOp(name, AcsName->Version, nullptr, QN_SQL_CONF_OP_DEL);
}

QN_PersistentConfList *QN_RtcAcsNameGetAllPersistentconf(void)
{
    return QN_SqliteGetAcsUnitConf();
}

int QN_RtcAcsNameTableCreate(const QN_AGENT_ACSNAME_CONF *AcsName)
{
    return QN_SqliteCreateContentTbl(AcsName != nullptr ? AcsName->AcsName : nullptr, QN_SQL_CONF_DB_MAIN);
}

// ---- links and link addresses ----

int QN_RtcConnLinkAddPersistentConf(const QN_CONF_LINK *Link)
{
    return StoreAdd(Link, QN_GetDbDataTransOp()->LinkConfToStr, [&](const char *Text) {
        return QN_SqliteLinkConfOp(LinkNetId(Link), LinkId(Link), Text, QN_SQL_CONF_OP_ADD);
    });
}

int QN_RtcConnLinkUpdatePersistentConf(const QN_CONF_LINK *Link)
{
    return QN_RtcConnLinkAddPersistentConf(Link);
}

int QN_RtcConnLinkDelPersistentconf(uint8_t NetId, uint32_t LinkId)
{
    return QN_SqliteLinkConfOp(NetId, LinkId, nullptr, QN_SQL_CONF_OP_DEL);
}

QN_PersistentConfList *QN_RtcConnLinkGetAllPersistentconf(void)
{
    return QN_SqliteGetLinkConf();
}

void QN_RtcConnLinkReleaseAllPersistentconf(QN_PersistentConfList *List)
{
    QN_SqliteConfListRelease(List);
}

// Link address key: Type u8 at 0, SiteIpId u8 at 1, SiteId u32 at 8, VpnId u32 at 12.
int QN_RtcConnLinkIpAddPersistentConf(const QN_CONF_LINK_IP_ENTRY *LinkIp)
{
    return StoreAdd(LinkIp, QN_GetDbDataTransOp()->LinkIpConfToStr, [&](const char *Text) {
        return QN_SqliteLinkIpConfOp(At<uint8_t>(LinkIp, 0), At<uint32_t>(LinkIp, 8), At<uint32_t>(LinkIp, 12),
                                     At<uint8_t>(LinkIp, 1), Text, QN_SQL_CONF_OP_ADD);
    });
}

int QN_RtcConnLinkIpUpdatePersistentConf(const QN_CONF_LINK_IP_ENTRY *LinkIp)
{
    return QN_RtcConnLinkIpAddPersistentConf(LinkIp);
}

int QN_RtcConnLinkIpDelPersistentconf(const QN_CONF_LINK_IP_ENTRY *LinkIp)
{
    if (LinkIp == nullptr)
        return -EINVAL;
    return QN_SqliteLinkIpConfOp(At<uint8_t>(LinkIp, 0), At<uint32_t>(LinkIp, 8), At<uint32_t>(LinkIp, 12),
                                 At<uint8_t>(LinkIp, 1), nullptr, QN_SQL_CONF_OP_DEL);
}

QN_PersistentConfList *QN_RtcConnLinkIpGetAllPersistentconf(void)
{
    return QN_SqliteGetLinkIpConf();
}

void _QN_RtcConnLinkIpReleaseAllPersistentconf(QN_PersistentConfList *List)
{
    QN_SqliteConfListRelease(List);
}

// ---- connections and duplicate connections ----

int QN_RtcConnAddPersistentConf(const QN_CONF_CONN *Conn)
{
    return StoreAdd(Conn, QN_GetDbDataTransOp()->ConnConfToStr, [&](const char *Text) {
        uint32_t w = ConnWord(Conn);
        return QN_SqliteConnConfOp(static_cast<uint8_t>(w >> 24), static_cast<uint8_t>((w >> 21) & 0x7U), w & 0x1fffffU,
                                   Text, QN_SQL_CONF_OP_ADD);
    });
}

int QN_RtcConnUpdatePersistentConf(const QN_CONF_CONN *Conn)
{
    return QN_RtcConnAddPersistentConf(Conn);
}

int QN_RtcConnDelPersistentconf(const QN_CONF_CONN *Conn)
{
    if (Conn == nullptr)
        return -EINVAL;
    uint32_t w = ConnWord(Conn);
    return QN_SqliteConnConfOp(static_cast<uint8_t>(w >> 24), static_cast<uint8_t>((w >> 21) & 0x7U), w & 0x1fffffU,
                               nullptr, QN_SQL_CONF_OP_DEL);
}

QN_PersistentConfList *QN_RtcConnGetAllPersistentconf(void)
{
    return QN_SqliteGetConnConf();
}

int QN_RtcDupConnAddPersistentConf(const QN_CONF_CONN *ConnConf, size_t DupBuddyNum)
{
    if (ConnConf == nullptr)
        return -EINVAL;
    auto convert = QN_GetDbDataTransOp()->DupConnConfToStr;
    if (convert == nullptr)
        return 0;
    char *text = convert(ConnConf, DupBuddyNum);
    if (text == nullptr)
        return -ENOMEM;
    const uint32_t id[2] = {ConnWord(ConnConf), ConnConf->BuddyConnId};
    int rc = QN_SqliteDupConnConfOp(id, DupBuddyNum, text, QN_SQL_CONF_OP_ADD);
    if (QN_GetDbDataTransOp()->DataTransJsonStrFree != nullptr)
        QN_GetDbDataTransOp()->DataTransJsonStrFree(text);
    return rc;
}

int QN_RtcDupConnDelPersistentconf(const QN_CONF_CONN *ConnConf)
{
    if (ConnConf == nullptr)
        return -EINVAL;
    const uint32_t id[2] = {ConnWord(ConnConf), ConnConf->BuddyConnId};
    return QN_SqliteDupConnConfOp(id, 2, nullptr, QN_SQL_CONF_OP_DEL);
}

QN_PersistentConfList *QN_RtcDupConnGetAllPersistentconf(void)
{
    return QN_SqliteGetDupConnConf();
}

void _QN_RtcConnReleaseAllPersistentconf(QN_PersistentConfList *List)
{
    QN_SqliteConfListRelease(List);
}

// ---- shapers, rate limits (their id first in the record) ----

int QN_RtcShaperAddPersistentConf(const QN_CONF_SHAPER *ShaperConf)
{
    return StoreAdd(ShaperConf, QN_GetDbDataTransOp()->ShaperConfToStr, [&](const char *Text) {
        return QN_SqliteShaperConfOp(At<uint8_t>(ShaperConf, 0), Text, QN_SQL_CONF_OP_ADD);
    });
}

int QN_RtcShaperUpdatePersistentConf(const QN_CONF_SHAPER *ShaperConf)
{
    return QN_RtcShaperAddPersistentConf(ShaperConf);
}

int QN_RtcShaperDelPersistentConf(uint8_t ShaperId)
{
    return QN_SqliteShaperConfOp(ShaperId, nullptr, QN_SQL_CONF_OP_DEL);
}

QN_PersistentConfList *QN_RtcShaperGetAllPersistentconf(void)
{
    return QN_SqliteGetShaperConf();
}

void _QN_RtcShaperReleaseAllPersistentconf(QN_PersistentConfList *List)
{
    QN_SqliteConfListRelease(List);
}

int QN_RtcRateLimitAddPersistentConf(const QN_CONF_RATELIMIT *RateLimit)
{
    return StoreAdd(RateLimit, QN_GetDbDataTransOp()->RatelimitConfToStr, [&](const char *Text) {
        return QN_SqliteRateLimitConfOp(At<uint32_t>(RateLimit, 0), Text, QN_SQL_CONF_OP_ADD);
    });
}

int QN_RtcRateLimitUpdatePersistentConf(const QN_CONF_RATELIMIT *RateLimit)
{
    return QN_RtcRateLimitAddPersistentConf(RateLimit);
}

int QN_RtcRateLimitDelPersistentconf(uint32_t RateLimitId)
{
    return QN_SqliteRateLimitConfOp(RateLimitId, nullptr, QN_SQL_CONF_OP_DEL);
}

QN_PersistentConfList *QN_RtcRateLimitGetAllPersistentconf(void)
{
    return QN_SqliteGetRateLimitConf();
}

void _QN_RtcRateLimitReleaseAllPersistentconf(QN_PersistentConfList *List)
{
    QN_SqliteConfListRelease(List);
}

// ---- LANs, WANs, WAN sub-interfaces ----

int QN_RtcLanAddPersistentConf(const QN_RTC_NETIO_CONF_LAN *Lan)
{
    return StoreAdd(Lan, QN_GetDbDataTransOp()->LanConfToStr, [&](const char *Text) {
        char ifname[QN_CONF_IF_NAME_LEN + 1] = {};
        memcpy(ifname, Lan->DpLanConf.PhyIfName, QN_CONF_IF_NAME_LEN);
        return QN_SqliteLanConfOp(Lan->DpLanConf.CommConf.Id, ifname, Text, QN_SQL_CONF_OP_ADD);
    });
}

int QN_RtcLanUpdatePersistentConf(const QN_RTC_NETIO_CONF_LAN *Lan)
{
    return QN_RtcLanAddPersistentConf(Lan);
}

int QN_RtcLanDelPersistentconf(const QN_CONF_LAN *Lan)
{
    if (Lan == nullptr)
        return -EINVAL;
    char ifname[QN_CONF_IF_NAME_LEN + 1] = {};
    memcpy(ifname, Lan->PhyIfName, QN_CONF_IF_NAME_LEN);
    return QN_SqliteLanConfOp(Lan->CommConf.Id, ifname, nullptr, QN_SQL_CONF_OP_DEL);
}

QN_PersistentConfList *QN_RtcLanGetAllPersistentconf(void)
{
    return QN_SqliteGetLanConf();
}

int QN_RtcWanAddPersistentConf(const QN_CONF_WAN *Wan)
{
    return StoreAdd(Wan, QN_GetDbDataTransOp()->WanConfToStr, [&](const char *Text) {
        char ifname[QN_CONF_IF_NAME_LEN + 1] = {};
        memcpy(ifname, Wan->PhyIfName, QN_CONF_IF_NAME_LEN);
        return QN_SqliteWanConfOp(Wan->CommConf.WanId, ifname, QN_ConfWanGetType(&Wan->CommConf), Text,
                                  QN_SQL_CONF_OP_ADD);
    });
}

int QN_RtcWanUpdatePersistentConf(const QN_CONF_WAN *Wan)
{
    return QN_RtcWanAddPersistentConf(Wan);
}

int QN_RtcWanDelPersistentconf(const QN_CONF_WAN *Wan)
{
    if (Wan == nullptr)
        return -EINVAL;
    char ifname[QN_CONF_IF_NAME_LEN + 1] = {};
    memcpy(ifname, Wan->PhyIfName, QN_CONF_IF_NAME_LEN);
    return QN_SqliteWanConfOp(Wan->CommConf.WanId, ifname, QN_ConfWanGetType(&Wan->CommConf), nullptr,
                              QN_SQL_CONF_OP_DEL);
}

QN_PersistentConfList *QN_RtcWanGetAllPersistentconf(void)
{
    return QN_SqliteGetWanConf();
}

void _QN_RtcWanReleaseAllPersistentconf(QN_PersistentConfList *List)
{
    QN_SqliteConfListRelease(List);
}

// WAN sub-interface key: WanId u8 at 0, PhyIfName at 1.
int QN_RtcWanSubIfAddPersistentConf(const QN_CONF_WAN_SUBIF *WanSubIf)
{
    return StoreAdd(WanSubIf, QN_GetDbDataTransOp()->WanSubIfConfToStr, [&](const char *Text) {
        char ifname[QN_CONF_IF_NAME_LEN + 1] = {};
        memcpy(ifname, reinterpret_cast<const uint8_t *>(WanSubIf) + 1, QN_CONF_IF_NAME_LEN);
        return QN_SqliteWanSubIfConfOp(At<uint8_t>(WanSubIf, 0), ifname, Text, QN_SQL_CONF_OP_ADD);
    });
}

int QN_RtcWanSubIfDelPersistentconf(const QN_CONF_WAN_SUBIF *WanSubIf)
{
    if (WanSubIf == nullptr)
        return -EINVAL;
    char ifname[QN_CONF_IF_NAME_LEN + 1] = {};
    memcpy(ifname, reinterpret_cast<const uint8_t *>(WanSubIf) + 1, QN_CONF_IF_NAME_LEN);
    return QN_SqliteWanSubIfConfOp(At<uint8_t>(WanSubIf, 0), ifname, nullptr, QN_SQL_CONF_OP_DEL);
}

QN_PersistentConfList *QN_RtcWanSubIfGetAllPersistentconf(void)
{
    return QN_SqliteGetWanSubIfConf();
}

void _QN_RtcWanSubIfReleaseAllPersistentconf(QN_PersistentConfList *List)
{
    QN_SqliteConfListRelease(List);
}

// ---- datapath global arguments (Type u16 at 0) ----

int QN_RtcDpGlobalArgAddPersistentConf(const QN_GLOBAL_ARG *DpGlobalArgConf)
{
    return StoreAdd(DpGlobalArgConf, QN_GetDbDataTransOp()->DpGlobalArgConfToStr, [&](const char *Text) {
        return QN_SqliteDpGlobalArgConfOp(At<uint16_t>(DpGlobalArgConf, 0), Text, QN_SQL_CONF_OP_ADD);
    });
}

int QN_RtcDpGlobalArgUpdatePersistentConf(const QN_GLOBAL_ARG *DpGlobalArgConf)
{
    return QN_RtcDpGlobalArgAddPersistentConf(DpGlobalArgConf);
}

int QN_RtcDpGlobalArgDelPersistentconf(const QN_GLOBAL_ARG *DpGlobalArg)
{
    if (DpGlobalArg == nullptr)
        return -EINVAL;
    return QN_SqliteDpGlobalArgConfOp(At<uint16_t>(DpGlobalArg, 0), nullptr, QN_SQL_CONF_OP_DEL);
}

QN_PersistentConfList *QN_RtcDpGlobalArgGetAllPersistentconf(void)
{
    return QN_SqliteGetDpGlobalArgConf();
}

// ---- ipsets ----

int QN_RtcIpsetAddPersistentConf(const QN_IPSET_PERSIST_CONF *IpsetTableConf)
{
    if (IpsetTableConf == nullptr)
        return -EINVAL;
    return QN_SqliteIpsetConfOp(IpsetTableConf->IpsetName, static_cast<uint8_t>(IpsetTableConf->Type),
                                IpsetTableConf->PolicyId, IpsetTableConf->VpnId, &IpsetTableConf->Content,
                                QN_SQL_CONF_OP_ADD);
}

int QN_RtcIpsetDelPersistentConf(const QN_IPSET_PERSIST_CONF *IpsetTableConf)
{
    if (IpsetTableConf == nullptr)
        return -EINVAL;
    return QN_SqliteIpsetConfOp(IpsetTableConf->IpsetName, static_cast<uint8_t>(IpsetTableConf->Type),
                                IpsetTableConf->PolicyId, IpsetTableConf->VpnId, nullptr, QN_SQL_CONF_OP_DEL);
}

int QN_RtcIpsetPolicyResetAllPersistentConf(uint32_t PolicyId)
{
    return QN_SqliteIpsetConfOp(nullptr, 0, PolicyId, 0, nullptr, QN_SQL_CONF_OP_POLICY_RESET_ALL);
}

int QN_RtcIpsetModifyPolicyBySuper(const char *SuperName, uint32_t PolicyId)
{
    return QN_SqliteIpsetConfOp(SuperName, 0, PolicyId, 0, nullptr, QN_SQL_CONF_OP_POLICY_RESET_BY_SUPER);
}

BOOL QN_RtcIpsetIsExistByName(const char *IpsetName)
{
    return QN_SqliteItemIsExistInTblText("ipsetInfo", "name", IpsetName, QN_SQL_CONF_DB_PEERNET);
}

QN_PersistentConfList *QN_RtcIpsetGetAll(void)
{
    return QN_SqliteGetIpsetConf();
}

int QN_RtcIpsetGetByName(const char *IpsetName, QN_IPSET_PERSIST_CONF *IpsetPersistConf)
{
    return QN_SqliteGetIpsetByName(IpsetName, IpsetPersistConf);
}

int QN_RtcIpsetGetVersionByName(const char *IpsetName, uint64_t *Version)
{
    QN_IPSET_PERSIST_CONF conf;
    memset(&conf, 0, sizeof(conf));
    int rc = QN_SqliteGetIpsetByName(IpsetName, &conf);
    if (Version != nullptr)
        *Version = rc < 0 ? 0 : conf.Content.Version;
    return 0;
}

int QN_RtcIpsetSetVersionByName(const char *IpsetName, uint64_t Version)
{
    const QN_IPSET_PERSIST_CONTENT_CONF content = {Version};
    return QN_SqliteSetIpsetContent(IpsetName, &content);
}

int QN_RtcIpsetTableCreate(const char *IpsetName)
{
    return QN_SqliteCreateContentTbl(IpsetName, QN_SQL_CONF_DB_PEERNET);
}

int QN_RtcIpsetTableDestory(const char *IpsetName)
{
    return QN_SqliteTblDestory(IpsetName, QN_SQL_CONF_DB_PEERNET);
}

int QN_RtcIpsetTableFlush(const char *IpsetName)
{
    return QN_SqliteTblClear(IpsetName, QN_SQL_CONF_DB_PEERNET);
}

BOOL QN_RtcIpsetTableIsExistByName(const char *IpsetName)
{
    return QN_SqliteTableIsExistByName(IpsetName, QN_SQL_CONF_DB_PEERNET);
}

int QN_RtcIpsetTableAddContent(const QN_IPSET_CONTENT_CONF *Content, const char *IpsetName)
{
    return QN_SqliteIpsetTblConfOp(Content, IpsetName, QN_SQL_CONF_OP_ADD);
}

int QN_RtcIpsetTableDelContent(const QN_IPSET_CONTENT_CONF *Content, const char *IpsetName)
{
    return QN_SqliteIpsetTblConfOp(Content, IpsetName, QN_SQL_CONF_OP_DEL);
}

BOOL QN_RtcIpsetTableIsContentExist(const char *Content, const char *IpsetName)
{
    return QN_SqliteItemIsExistInTblText(IpsetName, "content", Content, QN_SQL_CONF_DB_PEERNET);
}

QN_PersistentConfList *QN_RtcIpsetTableGetAllByName(const char *IpsetName)
{
    return QN_SqliteGetIpsetConfTblByName(IpsetName);
}
