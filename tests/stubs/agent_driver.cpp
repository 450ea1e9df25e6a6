// Drives the agent's runtime-configuration client from a test, one call per line.
//
//   qn_agent_driver --log FILE [--level-file FILE] [--imc-port I --dispatch-port P --notify-port N]
//
// (qn_agent_driver -p DIR is the agent entry's mode, qn_agent_driver.cpp.)
//
// Opens the agent log at FILE (the process log goes to FILE.process, so standard output carries
// only the answers), registers a test access-unit converter (JSON with "AcsName" and
// "Version"), then reads standard input: each line names a public function and its arguments,
// positional words or records as Field=value with the record's field names; in a value "%XX"
// stands for the byte XX (a blank is "%20"). Each call answers
//   <name> <result>
//   <output lines, if any>
//   end
// An unknown name answers "<name> unknown". Examples:
//   QN_SqliteSetDbPath /work/PersistentConf.db
//   QN_RtcAcsNameAddPersistentConf AcsName=a Version=3 Content={"AcsName":"a","Version":3}
//   QN_SqliteGetAcsUnitConf                  -> count, then "AcsName=a Version=3" per row
//   QN_RTCExecCmd 16 printf %s\n abc         -> bytes, then the buffer
//   log 2 some text                          -> writes an agent line at level 2
//   QN_ProcConfigure FILE                    -> "results R1,R2,..." then the stand-in handlers' calls
//   standin NAME -2                          -> the next call of that stand-in handler answers -2
//   QN_ConfigCsvrConf FILE                   -> "current ADDR:PORT" (FILE: a packed notice)
//   pidlock PATH                             -> the lock's answer (held until the driver ends)
//   QN_RTCMonitorInit, QN_RTCGenlMonitorRegCallback  -> starts the kernel network monitor and
//                                               registers a callback that keeps each event
//   events                                   -> the events kept so far (count), one
//                                               "event Type=... Field=..." line each, then clears
//   QN_RTCMonitorRegCallback                 -> the datapath notifications' callback, keeping
//                                               each decoded notice
//   notices                                  -> the notices kept so far (count), one line each
//                                               ("report DataType=1 Src=... Dst=...", "url ...";
//                                               no times or byte counts), then clears
//   QN_RTCRouteGetAll, QN_RTCFdbGetAll       -> count, one event line per route / FDB entry
//   QN_RTCNeighborGet Ip=192.0.2.5 IfName=v0 -> result, then "Mac=02:00:00:00:00:05"
//   QN_RTCRouteAdd Dst=10.8.0.0/24 Gw=10.1.0.1 Dev=v0 Priority=5 TableId=100 (also Replace, Del)
//   cmdline-server                           -> starts the command-line server with the
//                                               configuration statistics operations (43, 44)
//                                               on an event loop of a thread of its own
//   QN_CmdLineSendAndGetReply 1 43           -> result, then the reply text the client printed
//   replay-stored-rules                      -> the rules stored since the last "stored" list,
//                                               replayed as the start-up replays stored rules
//   stats-report                             -> one statistics report cycle (Linux collectors,
//                                               RUNNING): fragments, one summary line each
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <functional>
#include <future>
#include <thread>
#include <mutex>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <json-c/json.h>

#include "cpe-agent/src/Client/comm_conn.h"
#include "cpe-agent/src/Client/send_queue.h"
#include "cpe-agent/src/base/agent_file_path.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/msg_buffer.h"
#include "cpe-agent/src/base/msg_frame.h"
#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/core/agent_csvr.h"
#include "cpe-agent/src/core/agent_http_cb.h"
#include "cpe-agent/src/core/agent_process.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/core/cmd_line_sock.h"
#include "cpe-agent/src/modules/stats/quiltnetAgentStat.h"
#include "cpe-agent/src/modules/stats/stat_fragment.h"
#include "cpe-agent/src/modules/stats/stat_rate_buffer.h"
#include "cpe-agent/src/services/agent_dev_global.h"
#include "cpe-agent/src/services/agent_shaper.h"
#include "cpe-agent/src/services/base_conf.h"

#include "librtc/dp_command.h"
#include "librtc/dp_query.h"
#include "librtc/linuxRtcConfigPolicy.h"
#include "librtc/linuxRtcPolicy.h"
#include "librtc/linuxRtcIpset.h"
#include "librtc/linuxRtcLttTunnel.h"
#include "librtc/rtc_client.h"
#include "librtc/rtc_full_config.h"
#include "librtc/rtc_link.h"
#include "librtc/rtc_mem.h"
#include "librtc/rtc_neighbor.h"
#include "librtc/rtc_netio.h"
#include "librtc/rtc_netlink_monitor.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "librtc/rtc_init.h"
#include "librtc/rtc_query.h"
#include "librtc/rtc_recovery.h"
#include "librtc/rtc_route.h"
#include "librtc/rtc_rule.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_log_file.h"

namespace {

// Carries one input line through the driver. QN_RtcDriverMain splits the line into Words, Fields
// and Rest, looks the name up in the table built by Calls, and runs the handler. The handler reads
// its arguments through Word, Str and U64 and appends to Out, and the main loop prints the
// handler's int result followed by Out. Each line gets a fresh Call, so nothing in it survives to
// the next one. What must last between lines lives in the namespace-level vectors, such as
// g_Stored and gs_Events.
struct Call {
    std::vector<std::string> Words;            // after the name
    std::map<std::string, std::string> Fields; // Field=value words
    std::string Rest;                          // the text after the name, as given
    std::vector<std::string> Out;              // output lines
};

// Turns each "%XX" into its byte and copies everything else. A percent sign counts only when two
// hex digits follow it, so "a%20b" becomes "a b", while "%s", "100%" and a trailing "%4" stay as
// they are. "%00" puts a zero byte into the string, and a handler that passes c_str() on then
// shows only the part before it.
std::string Decode(const std::string &In)
{
    std::string out;
    for (size_t i = 0; i < In.size(); i++) {
        if (In[i] == '%' && i + 2 < In.size() + 0 && isxdigit(static_cast<unsigned char>(In[i + 1])) &&
            isxdigit(static_cast<unsigned char>(In[i + 2]))) {
            out.push_back(static_cast<char>(strtol(In.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(In[i]);
        }
    }
    return out;
}

// Reads a field as a number in base 0, so "0x10" is 16 and "010" is 8. A missing field and text
// that does not start with a number both give 0. A handler that must tell "absent" from "zero" has
// to look at Fields.count itself, as LinkIpRecord does for Ip4Addr.
uint64_t U64(const Call &C, const std::string &Field)
{
    auto it = C.Fields.find(Field);
    return it == C.Fields.end() ? 0 : strtoull(it->second.c_str(), nullptr, 0);
}

std::string Str(const Call &C, const std::string &Field)
{
    auto it = C.Fields.find(Field);
    return it == C.Fields.end() ? std::string() : it->second;
}

// The pointer refers into C.Words, so it stays valid only while the Call is unchanged. It is null
// when the line has too few words, and a handler either passes that null on to the library or
// replaces it with a default.
const char *Word(const Call &C, size_t I)
{
    return I < C.Words.size() ? C.Words[I].c_str() : nullptr;
}

// Splits on line feeds. A final line feed adds no empty line, but an empty line in the middle is
// kept: "a\n\nb\n" gives "a", "" and "b". Empty text adds nothing.
void AddLines(Call *C, const std::string &Text)
{
    size_t pos = 0;
    while (pos < Text.size()) {
        size_t eol = Text.find('\n', pos);
        if (eol == std::string::npos)
            eol = Text.size();
        C->Out.push_back(Text.substr(pos, eol - pos));
        pos = eol + 1;
    }
}

// The test converter of access units: JSON {"AcsName": text, "Version": number}.
int TestAcsNameStrToConf(QN_AGENT_ACSNAME_CONF *Conf, const char *Str)
{
    json_object *root = json_tokener_parse(Str);
    // The parser returns null for malformed text, and json_object_put accepts null, so one branch
    // covers both bad JSON and JSON that is not an object.
    if (root == nullptr || !json_object_is_type(root, json_type_object)) {
        json_object_put(root);
        return -EINVAL;
    }
    json_object *name = nullptr;
    json_object *version = nullptr;
    // Both lookups return borrowed references that belong to root, so the values have to be copied
    // into Conf before root is released. A member that is absent leaves its field in Conf as the
    // caller passed it.
    if (json_object_object_get_ex(root, "AcsName", &name))
        QN_SafeStrCopy(Conf->AcsName, sizeof(Conf->AcsName), json_object_get_string(name));
    if (json_object_object_get_ex(root, "Version", &version))
        Conf->Version = json_object_get_uint64(version);
    json_object_put(root);
    return 0;
}

QN_AGENT_ACSNAME_CONF AcsRecord(const Call &C)
{
    QN_AGENT_ACSNAME_CONF conf;
    memset(&conf, 0, sizeof(conf));
    QN_SafeStrCopy(conf.AcsName, sizeof(conf.AcsName), Str(C, "AcsName").c_str());
    conf.Version = U64(C, "Version");
    return conf;
}

// Joins the words from index From with single blanks. The words are already decoded, so a "%20"
// inside a word comes out as a plain blank, and runs of blanks in the input line have shrunk to
// one. Field=value words are included as well, because the main loop puts them in Words too.
std::string CmdText(const Call &C, size_t From)
{
    std::string text;
    for (size_t i = From; i < C.Words.size(); i++)
        text += (i > From ? " " : "") + C.Words[i];
    return text;
}

// Link records from fields: NetId LinkId Role Simu Type Persistent Ipv6 Leased Mode Thresh
// ProtoVersion WanId PeerSiteIpId LocalVpnId PeerVpnId LocalSitePort PeerSitePort PeerSiteId
// PeerCustomerId KeepaliveInterval KeepaliveTimeout.
QN_CONF_LINK LinkRecord(const Call &C)
{
    QN_CONF_LINK link;
    memset(&link, 0, sizeof(link));
    QN_ConfLinkSetIds(&link, static_cast<uint8_t>(U64(C, "NetId")), static_cast<uint32_t>(U64(C, "LinkId")));
    // The flag byte combines single bits, each set by a nonzero field, with the link type shifted
    // into its own bit range. The mask drops type bits that do not fit, so a large Type cannot
    // disturb the neighbouring flags. The persistent and IPv6 bits are read from the fields
    // PersistentFlag and Ipv6Flag.
    link.Flags = static_cast<uint8_t>(
        (U64(C, "Role") != 0 ? QN_CONF_LINK_ROLE : 0) | (U64(C, "Simu") != 0 ? QN_CONF_LINK_SIMU : 0) |
        ((U64(C, "Type") << QN_CONF_LINK_TYPE_SHIFT) & QN_CONF_LINK_TYPE_MASK) |
        (U64(C, "PersistentFlag") != 0 ? QN_CONF_LINK_PERSISTENT : 0) |
        (U64(C, "Ipv6Flag") != 0 ? QN_CONF_LINK_IPV6 : 0) | (U64(C, "Leased") != 0 ? QN_CONF_LINK_LEASED : 0));
    link.Mode = static_cast<uint32_t>(U64(C, "Mode"));
    link.Thresh = static_cast<uint8_t>(U64(C, "Thresh"));
    link.ProtoVersion = static_cast<uint8_t>(U64(C, "ProtoVersion"));
    link.WanId = static_cast<uint8_t>(U64(C, "WanId"));
    link.PeerSiteIpId = static_cast<uint8_t>(U64(C, "PeerSiteIpId"));
    link.LocalVpnId = static_cast<uint32_t>(U64(C, "LocalVpnId"));
    link.PeerVpnId = static_cast<uint32_t>(U64(C, "PeerVpnId"));
    link.LocalSitePort = static_cast<uint16_t>(U64(C, "LocalSitePort"));
    link.PeerSitePort = static_cast<uint16_t>(U64(C, "PeerSitePort"));
    link.PeerSiteId = static_cast<uint32_t>(U64(C, "PeerSiteId"));
    link.PeerCustomerId = static_cast<uint32_t>(U64(C, "PeerCustomerId"));
    link.KeepaliveInterval = static_cast<uint8_t>(U64(C, "KeepaliveInterval"));
    link.KeepaliveTimeout = static_cast<uint8_t>(U64(C, "KeepaliveTimeout"));
    return link;
}

// Link address records from fields: Type SiteIpId PersistentFlag CustomerId SiteId VpnId Ip4Addr.
QN_CONF_LINK_IP_ENTRY LinkIpRecord(const Call &C)
{
    QN_CONF_LINK_IP_ENTRY e;
    memset(&e, 0, sizeof(e));
    e.Type = static_cast<uint8_t>(U64(C, "Type"));
    e.SiteIpId = static_cast<uint8_t>(U64(C, "SiteIpId"));
    // The IPv4 bit depends on the field being present and not on its value, so Ip4Addr=0 still
    // marks the address as given.
    e.Flags = static_cast<uint8_t>((U64(C, "PersistentFlag") != 0 ? QN_CONF_LINK_IP_PERSISTENT : 0) |
                                   (C.Fields.count("Ip4Addr") != 0 ? QN_CONF_LINK_IP_HAS_IPV4 : 0));
    e.CustomerId = static_cast<uint32_t>(U64(C, "CustomerId"));
    e.SiteId = static_cast<uint32_t>(U64(C, "SiteId"));
    e.VpnId = static_cast<uint32_t>(U64(C, "VpnId"));
    e.Ip4Addr = static_cast<uint32_t>(U64(C, "Ip4Addr"));
    return e;
}

// "a.b.c.d" as the rule record holds an IPv4 address: a number, first octet most significant.
uint32_t Ip4Number(const std::string &Text)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    sscanf(Text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Splits a field at its commas. An absent or empty field gives no entries at all, which leaves the
// counters in RuleRecord at zero.
std::vector<std::string> List(const Call &C, const std::string &Field)
{
    std::vector<std::string> out;
    std::string v = Str(C, Field);
    size_t pos = 0;
    // The test uses <= so that an empty last piece is kept. For "80,443" the pieces end at 2 and
    // 6, pos becomes 7 and the loop stops. For "80," pos becomes 3, equal to the size, and one
    // more empty piece is added.
    while (!v.empty() && pos <= v.size()) {
        size_t end = v.find(',', pos);
        if (end == std::string::npos)
            end = v.size();
        out.push_back(v.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Rule records from fields: OpType Table Zone VpnId Id PreId CustomerId TimeStamp Flags,
// SrcIp and DstIp (a.b.c.d/len lists), DstPort (lo[-hi] list), Proto (list), Output
// (type:id[:priority] list), Strategy.
std::unique_ptr<QN_CONF_RULE> RuleRecord(const Call &C)
{
    auto rule = std::make_unique<QN_CONF_RULE>();
    // The counters in the record double as the next free index while the lists below are filled,
    // so they have to start at zero.
    memset(rule.get(), 0, sizeof(*rule));
    rule->OpType = static_cast<uint8_t>(U64(C, "OpType"));
    rule->Table = static_cast<uint8_t>(U64(C, "Table"));
    rule->Zone = static_cast<uint8_t>(U64(C, "Zone"));
    rule->VpnId = static_cast<uint32_t>(U64(C, "VpnId"));
    rule->Id = static_cast<uint32_t>(U64(C, "Id"));
    rule->PreId = static_cast<uint32_t>(U64(C, "PreId"));
    rule->CustomerId = static_cast<uint32_t>(U64(C, "CustomerId"));
    rule->TimeStamp = U64(C, "TimeStamp");
    rule->Flags = static_cast<uint16_t>(U64(C, "Flags"));
    auto addrs = [&](const char *Field, uint8_t *Num, QN_CONF_RULE_MATCH_ADDR *Addr) {
        for (const std::string &a : List(C, Field)) {
            size_t slash = a.find('/');
            QN_CONF_IP_MASK &m = Addr->Ip[*Num];
            // When there is no slash, slash is npos and substr returns the whole text.
            m.Ip = Ip4Number(a.substr(0, slash));
            m.Mask = static_cast<uint8_t>(slash == std::string::npos ? 32 : atoi(a.c_str() + slash + 1));
            (*Num)++;
        }
    };
    addrs("SrcIp", &rule->Match.SrcIpNum, &rule->Match.Src);
    addrs("DstIp", &rule->Match.DstIpNum, &rule->Match.Dst);
    for (const std::string &p : List(C, "DstPort")) {
        QN_CONF_RULE_MATCH_KEY_TRANSPORT_RANGE &r = rule->Match.DstPort[rule->Match.DstPortNum++];
        // atoi stops at the dash, so "80-90" gives LowerPort 80 here and UpperPort 90 below. A
        // single port such as "443" leaves UpperPort at 0 and does not repeat the lower bound.
        r.LowerPort = static_cast<uint16_t>(atoi(p.c_str()));
        size_t dash = p.find('-');
        r.UpperPort = static_cast<uint16_t>(dash == std::string::npos ? 0 : atoi(p.c_str() + dash + 1));
    }
    for (const std::string &p : List(C, "Proto"))
        rule->Match.Proto[rule->Match.ProtoNum++] = static_cast<uint8_t>(atoi(p.c_str()));
    for (const std::string &o : List(C, "Output")) {
        QN_CONF_RULE_ACTION_OUTPUT &out = rule->Actions.OutputArray[rule->Actions.OutputNum++];
        // The numbers start at zero because sscanf leaves those it does not reach untouched.
        // "3:7:5" gives Type 3, Id 7 and the priority bit; "3:7" gives the same Type and Id with
        // Bits 0, as does an explicit priority of 0.
        unsigned type = 0, id = 0, prio = 0;
        sscanf(o.c_str(), "%u:%u:%u", &type, &id, &prio);
        out.Type = static_cast<uint8_t>(type);
        out.Id = id;
        out.Bits = prio != 0 ? QN_CONF_RULE_OUTPUT_PRIORITY : 0;
    }
    rule->Actions.OutputStrategy = static_cast<uint8_t>(U64(C, "Strategy"));
    return rule;
}

// Store adds reach the converters: they are recorded here ("stored" lists and clears them).
std::vector<std::string> g_Stored;

// One of the converters that QN_RtcDriverMain registers with the store. It notes the call in
// g_Stored, so a test can check which records were stored and in what order. The returned text is
// allocated with strdup because FreeText, registered beside it, releases it with free.
char *RecordLinkConf(const QN_CONF_LINK *Link)
{
    g_Stored.push_back("link " + std::to_string(QN_ConfLinkId(Link)));
    return strdup("{}");
}

char *RecordLinkIpConf(const QN_CONF_LINK_IP_ENTRY *LinkIp)
{
    g_Stored.push_back("linkip " + std::to_string(LinkIp->SiteId));
    return strdup("{}");
}

// The store of this system keeps no rule: the driver keeps the records handed to it, for
// replay-stored-rules (cleared with the "stored" list).
std::vector<QN_CONF_RULE> g_StoredRules;

char *RecordRuleConf(const QN_CONF_RULE *Rule)
{
    g_Stored.push_back("rule " + std::to_string(Rule->Table) + " " + std::to_string(Rule->Zone) + " " +
                       std::to_string(Rule->Id));
    // The record is copied by value, because the pointer belongs to the caller and StoredRuleTable
    // reads the rule only when a later input line asks for the replay.
    g_StoredRules.push_back(*Rule);
    return strdup("{}");
}

// The kept rules of one stored table, as the store would list them.
QN_PersistentConfList *StoredRuleTable(QN_SQL_CONF_TBL Table)
{
    uint8_t ruleTable;
    // Translates the store's table number into the table type that a rule record carries. A table
    // without a case here returns null, which is a different answer from the empty list returned
    // for a known table with no kept rules.
    switch (Table) {
    case QN_SQL_CONF_POLICY:
        ruleTable = QN_CONF_RULE_TBL_TYPE_POLICY;
        break;
    case QN_SQL_CONF_SNAT:
        ruleTable = QN_CONF_RULE_TBL_TYPE_SNAT;
        break;
    case QN_SQL_CONF_DNAT:
        ruleTable = QN_CONF_RULE_TBL_TYPE_DNAT;
        break;
    case QN_SQL_CONF_DNS:
        ruleTable = QN_CONF_RULE_TBL_TYPE_DNS;
        break;
    default:
        return nullptr;
    }
    // The list and its nodes come from the library's allocator because they are handed over to
    // QN_RtcRuleConfReplayAll. The driver does not release them itself.
    auto *list = static_cast<QN_PersistentConfList *>(QN_LibrtcMemAlloc(sizeof(QN_PersistentConfList)));
    if (list == nullptr)
        return nullptr;
    QN_InitListHead(&list->Head);
    list->Count = 0;
    for (const QN_CONF_RULE &r : g_StoredRules) {
        if (r.Table != ruleTable)
            continue;
        // Each node is one block, a list head followed directly by the rule's bytes. That is why
        // the copy goes to node + 1, the first byte behind the head. A reader has to use the same
        // layout.
        auto *node = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD) + sizeof(QN_CONF_RULE)));
        // When memory runs out, the list built so far is returned. Count is raised only after a
        // node is linked, so it still matches the list.
        if (node == nullptr)
            break;
        memcpy(node + 1, &r, sizeof(r));
        QN_ListAddTail(node, &list->Head);
        list->Count++;
    }
    return list;
}

// Works like RecordLinkConf. The id sits one level deeper because the record wraps the datapath's
// LAN record in DpLanConf.
char *RecordLanConf(const QN_RTC_NETIO_CONF_LAN *Lan)
{
    g_Stored.push_back("lan " + std::to_string(Lan->DpLanConf.CommConf.Id));
    return strdup("{}");
}

char *RecordWanConf(const QN_CONF_WAN *Wan)
{
    g_Stored.push_back("wan " + std::to_string(Wan->CommConf.WanId));
    return strdup("{}");
}

// Interface, LAN and WAN records from fields: IfName (PhyIfName), Ip (a.b.c.d/len), Id, WanId,
// Priority, ShaperId, PersistentFlag. Names longer than the field are cut: the datapath's
// side sees what a careless caller would send.
void CopyField(char (&Field)[QN_CONF_IF_NAME_LEN], const std::string &Text)
{
    memset(Field, 0, sizeof(Field));
    // Field is a reference to an array, so sizeof gives the array's full size and not that of a
    // pointer. Copying at most one byte less keeps the last zero from the memset, and the name
    // stays terminated even when it is cut.
    memcpy(Field, Text.data(), std::min(Text.size(), sizeof(Field) - 1));
}

QN_CONF_LAN LanRecord(const Call &C)
{
    QN_CONF_LAN lan;
    memset(&lan, 0, sizeof(lan));
    lan.CommConf.Id = static_cast<uint16_t>(U64(C, "Id"));
    lan.CommConf.Flags = U64(C, "PersistentFlag") != 0 ? QN_CONF_LAN_FLAG_PERSISTENT : 0;
    CopyField(lan.PhyIfName, Str(C, "PhyIfName"));
    return lan;
}

QN_CONF_WAN WanRecord(const Call &C)
{
    QN_CONF_WAN wan;
    memset(&wan, 0, sizeof(wan));
    wan.CommConf.WanId = static_cast<uint8_t>(U64(C, "WanId"));
    wan.CommConf.Priority = static_cast<uint8_t>(U64(C, "Priority"));
    wan.CommConf.ShaperId = static_cast<uint8_t>(U64(C, "ShaperId"));
    wan.CommConf.Flags = U64(C, "PersistentFlag") != 0 ? 0x02 : 0; // the Persistent bit
    CopyField(wan.PhyIfName, Str(C, "PhyIfName"));
    return wan;
}

// Counterpart of the strdup in the Record functions. If one of them changes its allocator, this
// has to change with it.
void FreeText(char *Text)
{
    free(Text);
}

// ---- kernel network events ----------------------------------------------------------------

std::mutex gs_EventLock;
// Filled by KeepEvent and emptied by the "events" call, both under gs_EventLock, since the
// monitor's callback may run on a different thread from the input loop.
std::vector<std::string> gs_Events;

// Reads exactly six bytes and prints them as lower-case hex pairs, for example 02:00:00:00:00:05.
std::string MacText(const uint8_t *Mac)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", Mac[0], Mac[1], Mac[2], Mac[3], Mac[4], Mac[5]);
    return buf;
}

std::string IpText(const QN_CONF_IP_MASK &A)
{
    char buf[INET6_ADDRSTRLEN] = "";
    if (A.IpType == QN_IN_ADDR_TYPE_IPV6) {
        inet_ntop(AF_INET6, &A.Ip6, buf, sizeof(buf));
    } else {
        // The IPv4 address is held as a host-order number, while inet_ntop expects network order,
        // so it is swapped first. The IPv6 bytes above are passed as they are. If the conversion
        // fails, buf keeps its initial empty text.
        uint32_t be = htonl(A.Ip);
        inet_ntop(AF_INET, &be, buf, sizeof(buf));
    }
    return buf;
}

// Turns one monitor record into the single text line that the tests compare. Type decides which
// member of the record is read, so a new case has to read only the member that belongs to its
// type. KeepEvent uses it for live events, and KeepRoute and KeepFdb use it for table listings, so
// both print the same format.
std::string EventLine(const QN_RTC_MONITOR_NOTIFY *N)
{
    char buf[512];
    switch (N->Type) {
    case MONITOR_LINK: {
        const QN_KERNEL_LINK_NOTIFY &l = N->LinkNotify;
        // The label follows the kind of change. The value comes from Mtu for an MTU change and
        // from IfState for the other kinds.
        const char *what = l.Type == QN_NETIO_NOTIFY_TYPE_IFMTU      ? "Mtu"
                           : l.Type == QN_NETIO_NOTIFY_TYPE_STPSTATE ? "StpState"
                                                                     : "IfState";
        unsigned v = l.Type == QN_NETIO_NOTIFY_TYPE_IFMTU ? l.Mtu : l.IfState;
        snprintf(buf, sizeof(buf), "event Type=0 LinkType=%u IfName=%s %s=%u", l.Type, l.IfName, what, v);
        break;
    }
    case MONITOR_ROUTE: {
        const QN_KERNEL_ROUTE_NOTIFY &r = N->RouteNotify;
        snprintf(buf, sizeof(buf),
                 "event Type=2 Event=%u TableId=%u Protocol=%u IpType=%u Dst=%s Mask=%u Ip=0x%08X Gw=%s IfName=%s "
                 "Priority=%u VpnId=%u",
                 r.Event, r.TableId, r.Protocol, static_cast<unsigned>(r.IpType), IpText(r.DstWithMask).c_str(),
                 r.DstWithMask.Mask, r.DstWithMask.Ip, IpText(r.Gateway).c_str(), r.ifName, r.Priority, r.VpnId);
        break;
    }
    case MONITOR_NEIGH:
        // The record does not say which member is filled: a forwarding entry always names its
        // bridge, where a neighbour's address type word leaves those bytes zero.
        if (N->FdbNotify.MasterIfName[0] != '\0') {
            const QN_FDB_NOTIFY &f = N->FdbNotify;
            snprintf(buf, sizeof(buf), "event Type=12 Kind=fdb Event=%u State=0x%x Master=%s Slave=%s Mac=%s", f.Type,
                     f.FdbState, f.MasterIfName, f.SlaveIfName, MacText(f.MacAddr).c_str());
        } else {
            const QN_NEIGHBOR_NOTIFY &n = N->NeighborNotify;
            char ifName[IF_NAMESIZE] = "";
            // if_indextoname writes the name only on success, so an interface that has already
            // disappeared leaves an empty IfName in the line.
            if_indextoname(n.IfIndex, ifName);
            char ip[INET6_ADDRSTRLEN] = "";
            // Here the address bytes go to inet_ntop without a swap, because this record holds
            // them in network order, unlike the IPv4 number in a route record.
            inet_ntop(n.IpAddr.AddrType == QN_IN_ADDR_TYPE_IPV6 ? AF_INET6 : AF_INET, &n.IpAddr.Addr, ip, sizeof(ip));
            snprintf(buf, sizeof(buf), "event Type=12 Kind=neigh Event=%u IfName=%s Ip=%s Mac=%s", n.Type, ifName, ip,
                     MacText(n.MacAddr).c_str());
        }
        break;
    default:
        snprintf(buf, sizeof(buf), "event Type=%u", N->Type);
        break;
    }
    return buf;
}

int KeepEvent(uint32_t, QN_RTC_MONITOR_NOTIFY *Notify, void *)
{
    // The line is formatted before the lock is taken, so the lock covers only the append. Only the
    // text is kept and no pointer into Notify, so the record need not outlive the callback.
    std::string line = EventLine(Notify);
    std::lock_guard<std::mutex> g(gs_EventLock);
    gs_Events.push_back(line);
    return 0;
}

std::mutex gs_NoticeLock;
// Filled by KeepNotice and emptied by the "notices" call, both under gs_NoticeLock.
std::vector<std::string> gs_Notices;

std::string Ip4Port(uint32_t HostOrderIp, uint16_t Port)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%u.%u.%u.%u:%u", HostOrderIp >> 24, (HostOrderIp >> 16) & 0xff,
             (HostOrderIp >> 8) & 0xff, HostOrderIp & 0xff, Port);
    return buf;
}

// One line per decoded datapath notice (per record of a report), without times and byte counts.
void NoticeLines(const QN_RTC_MONITOR_NOTIFY *N, std::vector<std::string> *Out)
{
    char buf[512];
    if (N->Type == MONITOR_URL_FLOW) {
        // The payload is plain bytes, so each structure is copied into a local before its fields
        // are read. A cast pointer would need an alignment that a byte buffer does not promise.
        QN_DP_REPORT_FLOW_URL_AUDIT u;
        memcpy(&u, N->Payload, sizeof(u));
        // The URL text follows the fixed part directly and is printed as a C string, so it has to
        // end with a zero byte. snprintf cuts a line that is longer than buf.
        const char *url = reinterpret_cast<const char *>(N->Payload) + sizeof(u);
        snprintf(buf, sizeof(buf), "url Src=%s Dst=%s Protocol=%u Url=%s",
                 u.IpType == 0 ? Ip4Port(u.Src.Ip, u.SrcPort).c_str() : "ipv6", Ip4Port(u.Dst.Ip, u.DstPort).c_str(),
                 u.Protocol, url);
        Out->push_back(buf);
        return;
    }
    // Any type other than these two still leaves a line with its number, so a test can see that a
    // notice arrived.
    if (N->Type != MONITOR_DATAPATH) {
        snprintf(buf, sizeof(buf), "notice Type=%u", N->Type);
        Out->push_back(buf);
        return;
    }
    QN_DP_NOTIFY_INFO h;
    memcpy(&h, N->Payload, sizeof(h));
    // A report is a header followed by DataNum records back to back, all of the type named in the
    // header. The loop below relies on the count matching the records behind the header.
    const uint8_t *rec = N->Payload + sizeof(h);
    // An empty report gets a line of its own, since the loop would otherwise leave no trace of it.
    if (h.DataNum == 0) {
        snprintf(buf, sizeof(buf), "report DataType=%u DataNum=0", h.DataType);
        Out->push_back(buf);
    }
    for (uint32_t i = 0; i < h.DataNum; i++) {
        if (h.DataType == QN_DP_REPORT_TYPE_FLOW_STATS) {
            QN_DP_REPORT_FLOW_STATS r;
            // Record i starts at i * sizeof(r), so the step depends on the structure chosen for
            // this DataType. Each branch must use its own record type for both the offset and the
            // copy.
            memcpy(&r, rec + i * sizeof(r), sizeof(r));
            snprintf(buf, sizeof(buf), "report DataType=1 Src=%s Dst=%s Protocol=%u TxPackets=%lu RxPackets=%lu",
                     Ip4Port(r.Src.Ip, r.SrcPort).c_str(), Ip4Port(r.Dst.Ip, r.DstPort).c_str(), r.Protocol,
                     static_cast<unsigned long>(r.TxPackets), static_cast<unsigned long>(r.RxPackets));
        } else if (h.DataType == QN_DP_REPORT_TYPE_FLOW_AUDIT) {
            QN_DP_REPORT_FLOW_AUDIT r;
            memcpy(&r, rec + i * sizeof(r), sizeof(r));
            snprintf(buf, sizeof(buf), "report DataType=4 Src=%s Dst=%s Protocol=%u",
                     Ip4Port(r.OriginalTuple.Src.Ip, static_cast<uint16_t>(r.OriginalTuple.SrcPort)).c_str(),
                     Ip4Port(r.OriginalTuple.Dst.Ip, static_cast<uint16_t>(r.OriginalTuple.DstPort)).c_str(),
                     r.Protocol);
        } else if (h.DataType == QN_DP_REPORT_TYPE_DOMAIN_AUDIT) {
            QN_DP_REPORT_DOMAIN_AUDIT r;
            memcpy(&r, rec + i * sizeof(r), sizeof(r));
            // The precision limits the domain to 255 characters, so the line fits buf together
            // with the two addresses.
            snprintf(buf, sizeof(buf), "report DataType=2 Src=%s Dst=%s Domain=%.255s", Ip4Port(r.Src.Ip, 0).c_str(),
                     Ip4Port(r.Dst.Ip, 0).c_str(), r.Domain);
        } else {
            snprintf(buf, sizeof(buf), "report DataType=%u", h.DataType);
        }
        Out->push_back(buf);
    }
}

int KeepNotice(uint32_t, QN_RTC_MONITOR_NOTIFY *Notify, void *)
{
    // One notice can give several lines. They are built outside the lock and inserted in one step,
    // so the lines of two notices do not mix.
    std::vector<std::string> lines;
    NoticeLines(Notify, &lines);
    std::lock_guard<std::mutex> g(gs_NoticeLock);
    gs_Notices.insert(gs_Notices.end(), lines.begin(), lines.end());
    return 0;
}

QN_ERR_T KeepRoute(const QN_RTC_MONITOR_NOTIFY *Notify, void *Arg)
{
    // Arg is the Call of the command being run, passed through by its handler. The line goes
    // straight into the answer without a lock, and the handler counts Out as soon as the listing
    // returns, so the lines have to be there by then.
    static_cast<Call *>(Arg)->Out.push_back(EventLine(Notify));
    return 0;
}

int KeepFdb(uint32_t, QN_RTC_MONITOR_NOTIFY *Notify, void *Arg)
{
    static_cast<Call *>(Arg)->Out.push_back(EventLine(Notify));
    return 0;
}

// "a.b.c.d[/len]" or an IPv6 text into a record; false when it is neither.
bool ParseIpMask(const std::string &Text, QN_CONF_IP_MASK *Out)
{
    memset(Out, 0, sizeof(*Out));
    std::string addr = Text;
    int len = -1;
    size_t slash = Text.find('/');
    if (slash != std::string::npos) {
        addr = Text.substr(0, slash);
        len = atoi(Text.c_str() + slash + 1);
    }
    uint32_t be;
    if (inet_pton(AF_INET, addr.c_str(), &be) == 1) {
        Out->IpType = QN_IN_ADDR_TYPE_IPV4;
        // IPv4 is stored as a host-order number, and IPv6 below as raw network-order bytes. IpText
        // and RouteRecord rely on the same split.
        Out->Ip = ntohl(be);
        Out->Mask = static_cast<uint8_t>(len < 0 ? 32 : len);
        return true;
    }
    if (inet_pton(AF_INET6, addr.c_str(), &Out->Ip6) == 1) {
        Out->IpType = QN_IN_ADDR_TYPE_IPV6;
        Out->Mask = static_cast<uint8_t>(len < 0 ? 128 : len);
        return true;
    }
    return false;
}

// A route record from the fields Dst, Gw, Dev, Priority, TableId.
bool RouteRecord(const Call &C, QN_RTC_ROUTE_CONF *Conf)
{
    memset(Conf, 0, sizeof(*Conf));
    QN_CONF_IP_MASK dst;
    // A missing Dst means the IPv4 default route. An IPv6 default route has to be written out as
    // "::/0", because the address family of the whole record comes from Dst.
    if (!ParseIpMask(Str(C, "Dst").empty() ? "0.0.0.0/0" : Str(C, "Dst"), &dst))
        return false;
    QN_IP_TYPE_ADDR gw;
    memset(&gw, 0, sizeof(gw));
    // The gateway's type is set even when no Gw is given, so the empty gateway passed on below has
    // the same family as the destination.
    gw.AddrType = static_cast<QN_IN_ADDR_TYPE>(dst.IpType);
    if (!Str(C, "Gw").empty()) {
        QN_CONF_IP_MASK g;
        // A gateway of the other address family is refused here, before any library call is made.
        if (!ParseIpMask(Str(C, "Gw"), &g) || g.IpType != dst.IpType)
            return false;
        // An IPv4 gateway goes into the first word as a host-order number, and an IPv6 gateway is
        // copied as its 16 raw bytes.
        if (g.IpType == QN_IN_ADDR_TYPE_IPV4)
            gw.Addr.All[0] = g.Ip;
        else
            memcpy(&gw.Addr, &g.Ip6, 16);
    }
    const std::string dev = Str(C, "Dev");
    // The library's fill function runs only when there is a device or a gateway to resolve. A
    // route with neither, such as a delete by Dst and TableId, is described by the three
    // assignments below alone.
    if (!dev.empty() || !Str(C, "Gw").empty()) {
        if (QN_RTCRouteFillRouteConf(&dst, &gw, static_cast<uint32_t>(U64(C, "Priority")),
                                     dev.empty() ? nullptr : dev.c_str(), Conf) != 0)
            return false;
    }
    // These come after the fill call on purpose: the values from the input line then stand,
    // whatever the fill function wrote into the same fields.
    Conf->TargetIp = dst;
    Conf->Priority = static_cast<uint32_t>(U64(C, "Priority"));
    Conf->TableId = static_cast<uint32_t>(U64(C, "TableId"));
    return true;
}

using Handler = std::function<int(Call *)>;

// Returns the bytes unchanged, zero bytes included, which packed messages need. A missing path, a
// file that cannot be opened and an empty file all give an empty string, so the caller cannot tell
// them apart.
std::string ReadWhole(const char *Path)
{
    std::string out;
    // The "e" in the mode sets close-on-exec, so commands started by other handlers do not inherit
    // the descriptor.
    FILE *fp = Path != nullptr ? fopen(Path, "rbe") : nullptr;
    if (fp == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        out.append(buf, n);
    fclose(fp);
    return out;
}

// One entry of a set list as "a.b.c.d/m t" (IPv6 "addr/m t").
std::string EntryText(const QN_RTCIPMaskStrNode *N)
{
    char addr[64];
    if (N->IpMask.IpType == 0) {
        uint32_t be = htonl(N->IpMask.Ip);
        inet_ntop(AF_INET, &be, addr, sizeof(addr));
    } else {
        inet_ntop(AF_INET6, &N->IpMask.Ip6, addr, sizeof(addr));
    }
    return std::string(addr) + "/" + std::to_string(N->IpMask.Mask) + " " + std::to_string(N->Timeout);
}

// Only reads the list; the caller still has to release it. QN_RTCIpsetDiff uses the prefix to show
// which of its two lists an entry came from.
void AddEntries(Call *C, QN_LIST_HEAD *Head, const char *Prefix)
{
    QN_RTCIPMaskStrNode *n;
    QN_ListForEachEntry(n, Head, List) C->Out.push_back(Prefix + EntryText(n));
}

// The set operations and the LTT tunnel calls of the command client: positional words, "%0A"
// for a line end and "%20" for a blank inside a word.
//   QN_RTCIpsetHashNetCreate NAME [SIZE]      QN_RTCIpsetAddEntry NAME ENTRY
//   QN_RTCIpsetGetEntryList NAME              -> result, then "a.b.c.d/m timeout" per entry
//   QN_RTCIpsetDiff A B                       -> result, then "1 a.b.c.d/m 0" and "2 ..." lines
//   QN_RTCGetConnParam                        -> result, then "LoadTimestamp=N"
//   QN_RTCLttTunnelGetAll                     -> result (count or -1), then "{n:l:v} State Policy"
void SetCalls(std::map<std::string, Handler> *M)
{
    auto &m = *M;
    // Reads an optional numeric word in base 0. A missing word gives 0, so
    // "QN_RTCIpsetHashNetCreate NAME" passes a size of 0.
    auto u32 = [](const Call &C, size_t I) {
        return static_cast<uint32_t>(Word(C, I) != nullptr ? strtoul(Word(C, I), nullptr, 0) : 0);
    };
    using Create = int (*)(const char *, uint32_t);
    // Functions with the same signature share one handler body, and the table maps each name to
    // its function. The pair's type makes the compiler reject a function with different
    // parameters, so such a function needs a handler of its own.
    const std::pair<const char *, Create> creates[] = {
        {"QN_RTCIpsetHashCreate", QN_RTCIpsetHashCreate},
        {"QN_RTCIpsetHashNetCreate", QN_RTCIpsetHashNetCreate},
        {"QN_RTCIpsetLPMCreate", QN_RTCIpsetLPMCreate},
        {"QN_RTCIpsetTriesCreate", QN_RTCIpsetTriesCreate},
        {"QN_RTCIpsetCreateSuper", QN_RTCIpsetCreateSuper},
        {"QN_RTCIpsetCreateSuperIgnoreExist", QN_RTCIpsetCreateSuperIgnoreExist},
    };
    for (const auto &c : creates) {
        // The function pointer is copied and captured by value. The handler runs long after
        // SetCalls has returned, when the local table and the loop variable no longer exist, so a
        // captured reference would dangle.
        Create f = c.second;
        m[c.first] = [f, u32](Call *C) { return f(Word(*C, 0), u32(*C, 1)); };
    }
    using One = int (*)(const char *);
    const std::pair<const char *, One> ones[] = {
        {"QN_RTCIpsetDestroy", QN_RTCIpsetDestroy},
        {"QN_RTCIpsetDestroySuperRecurse", QN_RTCIpsetDestroySuperRecurse},
        {"QN_RTCIpsetFlush", QN_RTCIpsetFlush},
    };
    for (const auto &c : ones) {
        One f = c.second;
        m[c.first] = [f](Call *C) { return f(Word(*C, 0)); };
    }
    using Two = int (*)(const char *, const char *);
    const std::pair<const char *, Two> twos[] = {
        {"QN_RTCIpsetAddEntry", QN_RTCIpsetAddEntry},   {"QN_RTCIpsetAddSubIpset", QN_RTCIpsetAddSubIpset},
        {"QN_RTCIpsetDelEntry", QN_RTCIpsetDelEntry},   {"QN_RTCIpsetDelSubIpset", QN_RTCIpsetDelSubIpset},
        {"QN_RTCIpsetRename", QN_RTCIpsetRename},       {"QN_RTCIpsetMove", QN_RTCIpsetMove},
        {"QN_RTCIpsetTestEntry", QN_RTCIpsetTestEntry}, {"QN_RTCIpsetTestStrictEntry", QN_RTCIpsetTestStrictEntry},
    };
    for (const auto &c : twos) {
        Two f = c.second;
        m[c.first] = [f](Call *C) { return f(Word(*C, 0), Word(*C, 1)); };
    }
    m["QN_RTCIpsetAddEntryWithTimeout"] = [u32](Call *c) {
        return QN_RTCIpsetAddEntryWithTimeout(Word(*c, 0), Word(*c, 1), u32(*c, 2));
    };
    m["QN_RTCIpsetLPMDelEntryByPolicyId"] = [u32](Call *c) {
        return QN_RTCIpsetLPMDelEntryByPolicyId(Word(*c, 0), u32(*c, 1));
    };
    m["QN_RTCIpsetSetVersion"] = [](Call *c) {
        return QN_RTCIpsetSetVersion(Word(*c, 0), Word(*c, 1) != nullptr ? strtoull(Word(*c, 1), nullptr, 0) : 0);
    };
    m["QN_RTCIpsetCmdWithWarnLog"] = [](Call *c) {
        const std::string text = CmdText(*c, 0);
        // The length passed here leaves out the terminating zero byte. QN_RTCPolicyConfigAddByStr
        // gets a size that includes it, so the two calls are not interchangeable.
        return QN_RTCIpsetCmdWithWarnLog(text.c_str(), text.size());
    };
    m["QN_RTCIpsetGetEntryList"] = [](Call *c) {
        QN_LIST_HEAD head;
        QN_InitListHead(&head);
        // A missing name becomes empty text because strlen needs a valid pointer.
        const char *name = Word(*c, 0) != nullptr ? Word(*c, 0) : "";
        uint32_t n = 0;
        int rc = QN_RTCIpsetGetEntryList(name, strlen(name), &head, &n);
        // The entries are copied into the answer before the list is released, because the release
        // gives up the nodes. Releasing also happens when the call failed, and this works because
        // the head was initialized as an empty list.
        AddEntries(c, &head, "");
        QN_RTCIpsetReleaseEntryList(&head);
        // A negative result is answered as it is; otherwise the answer is the number of entries.
        return rc < 0 ? rc : static_cast<int>(n);
    };
    m["QN_RTCIpsetDiff"] = [](Call *c) {
        QN_LIST_HEAD one, two;
        // Both heads have to be valid empty lists before the call, since they are walked and
        // released below whatever the result is.
        QN_InitListHead(&one);
        QN_InitListHead(&two);
        int rc = QN_RTCIpsetDiff(Word(*c, 0), Word(*c, 1), &one, &two);
        AddEntries(c, &one, "1 ");
        AddEntries(c, &two, "2 ");
        QN_RTCIpsetReleaseEntryList(&one);
        QN_RTCIpsetReleaseEntryList(&two);
        return rc;
    };
    m["QN_RTCIpsetGetEntriesByName"] = [](Call *c) {
        size_t bytes = 0;
        int rc = QN_RTCIpsetGetEntriesByName(
            Word(*c, 0),
            [](const void *, size_t Bytes, void *Arg) -> QN_ERR_T {
                *static_cast<size_t *>(Arg) = Bytes;
                return 0;
            },
            &bytes);
        c->Out.push_back("bytes=" + std::to_string(bytes));
        return rc;
    };
    m["QN_RTCGetConnParam"] = [](Call *c) {
        QN_CONN_CONF_PARAM p = {};
        int rc = QN_RTCGetConnParam(&p);
        c->Out.push_back("LoadTimestamp=" + std::to_string(p.LoadTimestamp));
        return rc;
    };
    m["QN_RTCLttTunnelGetAll"] = [](Call *c) {
        int32_t count = 0;
        QN_LIST_HEAD *head = QN_RTCLttTunnelGetAll(&count);
        // A null list is answered as -1, which keeps a failed query apart from an empty list with
        // count 0.
        if (head == nullptr)
            return -1;
        QN_RTC_LTT_TUNNEL_INFO *t;
        QN_ListForEachEntry(t, head, list)
            c->Out.push_back("{" + std::to_string(t->NetId) + ":" + std::to_string(t->Label) + ":" +
                             std::to_string(t->VNI) + "} " + t->State + " " + std::to_string(t->PolicyID));
        QN_RTCLttTunnelRelease(head);
        return static_cast<int>(count);
    };
    // The flat add and delete texts of a record of Field=value words.
    auto tunnel = [](const Call &C) {
        QN_RTC_LTT_TUNNEL_INFO t;
        memset(&t, 0, sizeof(t));
        t.NetId = static_cast<uint32_t>(U64(C, "NetId"));
        t.Label = static_cast<uint32_t>(U64(C, "Label"));
        t.VNI = static_cast<uint32_t>(U64(C, "VNI"));
        t.LocalIp = Ip4Number(Str(C, "LocalIp"));
        t.PeerIp = Ip4Number(Str(C, "PeerIp"));
        t.Encryptalgo = static_cast<uint32_t>(U64(C, "Encryptalgo"));
        QN_SafeStrCopy(t.Key, sizeof(t.Key), Str(C, "Key").c_str());
        t.KeyLen = static_cast<uint32_t>(Str(C, "Key").size());
        return t;
    };
    m["QN_RTCLttTunnelServerAdd"] = [tunnel](Call *c) {
        QN_RTC_LTT_TUNNEL_INFO t = tunnel(*c);
        return QN_RTCLttTunnelServerAdd(&t);
    };
    m["QN_RTCLttTunnelClientAdd"] = [tunnel](Call *c) {
        QN_RTC_LTT_TUNNEL_INFO t = tunnel(*c);
        return QN_RTCLttTunnelClientAdd(&t);
    };
    m["QN_RTCLttTunnelDel"] = [tunnel](Call *c) {
        QN_RTC_LTT_TUNNEL_INFO t = tunnel(*c);
        return QN_RTCLttTunnelDel(&t);
    };
}

// The policy family of the command client: flows, rules, revalidation, LAN counts, rate limits.
void PolicyCalls(std::map<std::string, Handler> *M)
{
    auto &m = *M;
    m["QN_RTCFlowTableGetAll"] = [](Call *c) {
        char *text = QN_RTCFlowTableGetAll();
        if (text == nullptr)
            return -1;
        // AddLines copies the text line by line, so the library's buffer can be released right
        // after it with the matching release function.
        AddLines(c, text);
        QN_RTCFlowTableStringRelease(text);
        return 0;
    };
    m["QN_RTCFlowStrGetByFiveTuple"] = [](Call *c) {
        QN_RTC_HOST_IPV4_FIVE_TUPLE t = {};
        t.SrcIpv4 = Ip4Number(Str(*c, "SrcIp"));
        t.DstIpv4 = Ip4Number(Str(*c, "DstIp"));
        t.SrcPort = static_cast<uint16_t>(U64(*c, "SrcPort"));
        t.DstPort = static_cast<uint16_t>(U64(*c, "DstPort"));
        t.Proto = static_cast<uint8_t>(U64(*c, "Proto"));
        // Size lets a test choose a small buffer to see how a long line is handled. A missing Size
        // and Size=0 both give 2048 bytes.
        const uint32_t size = U64(*c, "Size") != 0 ? static_cast<uint32_t>(U64(*c, "Size")) : 2048;
        std::vector<char> line(size, '\0');
        const int rc = QN_RTCFlowStrGetByFiveTuple(&t, line.data(), size);
        // The text is shown whenever something was written, even if the result reports an error.
        // The buffer starts zeroed, so an untouched one adds no line.
        if (line[0] != '\0')
            c->Out.push_back(line.data());
        return rc;
    };
    m["QN_RTCPolicyTblVersionUpdate"] = [](Call *) { return QN_RTCPolicyTblVersionUpdate(); };
    m["QN_RTCLanIpStatGet"] = [](Call *c) {
        uint32_t n = 0;
        const int rc = QN_RTCLanIpStatGet(&n);
        c->Out.push_back("count " + std::to_string(n));
        return rc;
    };
    m["QN_RTCLanIpStatFlush"] = [](Call *) { return QN_RTCLanIpStatFlush(); };
    m["QN_RTCPolicyConfigAddByStr"] = [](Call *c) {
        const std::string text = CmdText(*c, 0);
        // The size counts the terminating zero byte, hence the + 1.
        return QN_RTCPolicyConfigAddByStr(text.c_str(), static_cast<uint32_t>(text.size() + 1));
    };
    m["QN_RTCPolicyStatGet"] = [](Call *c) {
        QN_LIST_HEAD *head = nullptr;
        int32_t count = 0;
        const int rc = QN_RTCPolicyStatGet(&head, &count);
        c->Out.push_back("count " + std::to_string(count));
        // The list is printed and released whenever one was returned, independent of rc, so a list
        // that comes with an error is not leaked.
        if (head != nullptr) {
            for (QN_LIST_HEAD *p = head->next; p != head; p = p->next) {
                // The cast from the list link to the record holds only while the link is the first
                // member of QN_RTCPolicyStatInfo. The release comes after the loop because p->next
                // is read from the nodes.
                const QN_RTCPolicyStatInfo *s = reinterpret_cast<QN_RTCPolicyStatInfo *>(p);
                c->Out.push_back("ZoneId=" + std::to_string(s->ZoneId) + " VpnId=" + std::to_string(s->VpnId) +
                                 " Id=" + std::to_string(s->Id) + " ActiveFlows=" + std::to_string(s->ActiveFlows) +
                                 " TxPackets=" + std::to_string(s->TxPackets) +
                                 " RxPackets=" + std::to_string(s->RxPackets) +
                                 " TxBytes=" + std::to_string(s->TxBytes) + " RxBytes=" + std::to_string(s->RxBytes) +
                                 " ExcluFlag=" + std::to_string(s->ExcluFlag));
            }
            QN_RTCPolicyStatRelease(head);
        }
        return rc;
    };
    // Shared by the SNAT and DNAT queries, which differ only in the getter passed in. The cast
    // below needs the list link to be the first member of QN_RTCPolicyNatInfo.
    auto natList = [](Call *c, int32_t (*Get)(QN_LIST_HEAD **)) {
        QN_LIST_HEAD *head = nullptr;
        const int rc = Get(&head);
        if (head != nullptr) {
            for (QN_LIST_HEAD *p = head->next; p != head; p = p->next) {
                const QN_RTCPolicyNatInfo *n = reinterpret_cast<QN_RTCPolicyNatInfo *>(p);
                c->Out.push_back("ZoneId=" + std::to_string(n->ZoneId) + " Id=" + std::to_string(n->Id));
            }
            QN_RTCPolicyInfoRelease(head);
        }
        return rc;
    };
    m["QN_RtcRulePolicyGetAll"] = [](Call *c) {
        QN_LibrtcMemModuleEnsure(); // the lists come from the library's memory module
        int32_t count = -1;
        QN_LIST_HEAD *head = QN_RtcRulePolicyGetAll(&count);
        if (head == nullptr)
            return -1;
        for (QN_LIST_HEAD *p = head->next; p != head; p = p->next) {
            // QN_ListEntry computes the record's address from its member named list, so this loop
            // does not depend on where the link sits in the node.
            const QN_CONF_RULE_STATS &s = QN_ListEntry(p, QN_RTCRuleListNode, list)->RuleStats;
            c->Out.push_back("ZoneId=" + std::to_string(s.ZoneId) + " RuleId=" + std::to_string(s.RuleId));
        }
        QN_RTCRuleNodeListRelease(head);
        return static_cast<int>(count);
    };
    m["QN_RTCGetEngineNumber"] = [](Call *) { return static_cast<int>(QN_RTCGetEngineNumber()); };
    m["QN_RTCEngineCmdSet"] = [](Call *c) {
        // Cmd is a single field, so blanks inside the engine command have to be written as "%20".
        return QN_RTCEngineCmdSet(static_cast<uint8_t>(U64(*c, "EngineId")), Str(*c, "Cmd").c_str());
    };
    m["QN_RTCEngineProcSet"] = [](Call *c) {
        QN_RTC_ENGINE_PROC p = {};
        p.Mask = static_cast<uint32_t>(U64(*c, "Mask"));
        p.Config = static_cast<uint32_t>(U64(*c, "Config"));
        p.WanInKbps = static_cast<uint32_t>(U64(*c, "WanInKbps"));
        p.WanKbps = static_cast<uint32_t>(U64(*c, "WanKbps"));
        return QN_RTCEngineProcSet(static_cast<uint8_t>(U64(*c, "EngineId")), &p);
    };
    m["QN_RTCGetEngineInfo"] = [](Call *c) {
        QN_LibrtcMemModuleEnsure();
        int32_t count = -1;
        QN_LIST_HEAD *head = QN_RTCGetEngineInfo(&count);
        if (head == nullptr)
            return -1;
        QN_ENGINE_REPORT *e;
        QN_ListForEachEntry(e, head, list)
        {
            char line[128];
            snprintf(line, sizeof(line), "DstPort=%u Proto=%u SRttMS=%u", unsigned(e->TcpFlowStats.DstPort),
                     unsigned(e->TcpFlowStats.Proto), e->TcpFlowStats.SRttMS);
            c->Out.push_back(line);
        }
        QN_RTCEngineInfoRelease(head);
        return static_cast<int>(count);
    };
    m["QN_RTCPolicySnatGet"] = [natList](Call *c) { return natList(c, QN_RTCPolicySnatGet); };
    m["QN_RTCPolicyDnatGet"] = [natList](Call *c) { return natList(c, QN_RTCPolicyDnatGet); };
    m["QN_RTCRatelimitAdd"] = [](Call *c) {
        QN_RTCRatelimitConfig r = {};
        r.Id = static_cast<uint32_t>(U64(*c, "Id"));
        r.BandWidth = static_cast<uint32_t>(U64(*c, "BandWidth"));
        r.CommitBurstSize = U64(*c, "CommitBurstSize");
        r.ExcessBurstSize = U64(*c, "ExcessBurstSize");
        return QN_RTCRatelimitAdd(&r);
    };
    m["QN_RTCRatelimitDelById"] = [](Call *c) {
        return QN_RTCRatelimitDelById(static_cast<uint32_t>(strtoul(Word(*c, 0), nullptr, 10)));
    };
}

// Builds the table from call name to handler. Each handler takes the running Call and returns the
// int that is printed after the name; where the library function returns nothing, the handler
// answers 0. The names are map keys, so registering a name again replaces the earlier handler.
std::map<std::string, Handler> Calls()
{
    std::map<std::string, Handler> m;
    PolicyCalls(&m);
    m["QN_RTCInit"] = [](Call *c) { return QN_RTCInit(Word(*c, 0)); };
    m["QN_RTCExit"] = [](Call *) {
        QN_RTCExit();
        return 0;
    };
    m["QN_RTCBaseInit"] = [](Call *c) { return QN_RTCBaseInit(Word(*c, 0)); };
    m["QN_RTCBaseExit"] = [](Call *) {
        QN_RTCBaseExit();
        return 0;
    };
    m["QN_RTCInitRef"] = [](Call *) { return static_cast<int>(QN_RTCInitRef()); };
    m["QN_RTCisSocketConfig"] = [](Call *) { return static_cast<int>(QN_RTCisSocketConfig()); };
    m["QN_KillPid"] = [](Call *c) { return QN_KillPid(static_cast<pid_t>(atoi(Word(*c, 0) ? Word(*c, 0) : "0"))); };
    m["QN_LibrtcMemModuleRegister"] = [](Call *) { return QN_LibrtcMemModuleRegister(); };
    m["QN_LibrtcMemGetUsage"] = [](Call *c) {
        char buf[128];
        int rc = QN_LibrtcMemGetUsage(buf, sizeof(buf));
        AddLines(c, buf);
        return rc;
    };
    m["QN_SetPersistentConfEnable"] = [](Call *c) {
        QN_SetPersistentConfEnable(Word(*c, 0) != nullptr && atoi(Word(*c, 0)) != 0);
        return 0;
    };
    m["QN_IsPersistentConfEnable"] = [](Call *) { return static_cast<int>(QN_IsPersistentConfEnable()); };
    m["QN_SetOrchPersistentConfEnable"] = [](Call *c) {
        QN_SetOrchPersistentConfEnable(Word(*c, 0) != nullptr && atoi(Word(*c, 0)) != 0);
        return 0;
    };
    m["QN_IsOrchPersistentConfEnable"] = [](Call *) { return static_cast<int>(QN_IsOrchPersistentConfEnable()); };
    // The second word is optional and reaches the library as null when it is missing.
    m["QN_SqliteSetDbPath"] = [](Call *c) { return QN_SqliteSetDbPath(Word(*c, 0) ? Word(*c, 0) : "", Word(*c, 1)); };
    m["QN_SqliteCloseDbHandle"] = [](Call *) {
        QN_SqliteCloseDbHandle();
        return 0;
    };
    m["QN_SqliteTableIsExistByName"] = [](Call *c) {
        return static_cast<int>(QN_SqliteTableIsExistByName(Word(*c, 0), QN_SQL_CONF_DB_MAIN));
    };
    m["QN_SqliteAcsUnitConfOp"] = [](Call *c) {
        std::string content = Str(*c, "Content");
        // A null content and an empty content are different inputs: without the Content field null
        // is passed, while "Content=" passes empty text. The local string keeps the pointer valid
        // during the call.
        return QN_SqliteAcsUnitConfOp(Str(*c, "Name").c_str(), U64(*c, "Version"),
                                      c->Fields.count("Content") != 0 ? content.c_str() : nullptr,
                                      static_cast<QN_SQL_CONF_OP>(U64(*c, "Op")));
    };
    m["QN_RtcAcsNameAddPersistentConf"] = [](Call *c) {
        QN_AGENT_ACSNAME_CONF conf = AcsRecord(*c);
        return QN_RtcAcsNameAddPersistentConf(&conf, Str(*c, "Content").c_str());
    };
    m["QN_RtcAcsNameUpdatePersistentConf"] = [](Call *c) {
        QN_AGENT_ACSNAME_CONF conf = AcsRecord(*c);
        return QN_RtcAcsNameUpdatePersistentConf(&conf, Str(*c, "Content").c_str());
    };
    m["QN_RtcAcsNameDelPersistentconf"] = [](Call *c) {
        QN_AGENT_ACSNAME_CONF conf = AcsRecord(*c);
        return QN_RtcAcsNameDelPersistentconf(&conf);
    };
    // One reader serves both of the names registered below, so they answer with the same rows.
    auto readAll = [](Call *c) {
        QN_PersistentConfList *list = QN_SqliteGetAcsUnitConf();
        if (list == nullptr)
            return -1;
        for (QN_LIST_HEAD *p = list->Head.next; p != &list->Head; p = p->next) {
            auto *node = reinterpret_cast<QN_AcsNameConfNode *>(p);
            c->Out.push_back("AcsName=" + std::string(node->AcsName.AcsName) +
                             " Version=" + std::to_string(node->AcsName.Version));
        }
        // The count is taken before the release, because it is stored in the list itself.
        int count = list->Count;
        QN_SqliteConfListRelease(list);
        return count;
    };
    m["QN_SqliteGetAcsUnitConf"] = readAll;
    m["QN_RtcAcsNameGetAllPersistentconf"] = readAll;
    m["QN_AgentLogGetModuleStatusInfo"] = [](Call *c) {
        QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
        int rc = QN_AgentLogGetModuleStatusInfo(msg);
        if (msg != nullptr) {
            // Pos gives the number of bytes used, so the text is cut there and no terminating zero
            // byte is needed.
            AddLines(c, std::string(msg->FlexBuf, msg->Pos));
            QN_FlexMsgFree(msg);
        }
        return rc;
    };
    m["QN_AgentLogSetModuleStatus"] = [](Call *c) {
        QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
        // Uses the text after the name as it was given, without decoding "%XX" or joining words,
        // so blanks and percent signs arrive unchanged.
        int rc = QN_AgentLogSetModuleStatus(c->Rest.c_str(), static_cast<uint16_t>(c->Rest.size()), msg);
        if (msg != nullptr) {
            AddLines(c, std::string(msg->FlexBuf, msg->Pos));
            QN_FlexMsgFree(msg);
        }
        return rc;
    };
    m["QN_AgentLogSetLevel"] = [](Call *c) {
        QN_AgentLogSetLevel(static_cast<uint8_t>(atoi(Word(*c, 0) ? Word(*c, 0) : "0")));
        return 0;
    };
    m["QN_AgentLogGetLevel"] = [](Call *) { return static_cast<int>(QN_AgentLogGetLevel()); };
    m["log"] = [](Call *c) {
        int level = atoi(Word(*c, 0) ? Word(*c, 0) : "2");
        std::string text = CmdText(*c, 1);
        // The text is passed as an argument to "%s" and not as the format, so percent signs in it
        // are logged literally.
        QN_AGENT_LOG(level, "%s\n", text.c_str());
        return 0;
    };
    m["QN_RTCExecCmd"] = [](Call *c) {
        int size = atoi(Word(*c, 0) ? Word(*c, 0) : "0");
        // The library gets the size exactly as written, zero or negative values included, so a
        // test can try them. The vector still holds at least one zeroed byte, which gives a valid
        // pointer and something to read back.
        std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 1);
        int rc = QN_RTCExecCmd(CmdText(*c, 1).c_str(), buf.data(), size);
        // strnlen stops at the end of the buffer, so output that fills it without a terminating
        // zero byte is still read within bounds.
        AddLines(c, std::string(buf.data(), strnlen(buf.data(), buf.size())));
        return rc;
    };
    m["QN_RTCSystem"] = [](Call *c) { return QN_RTCSystem(CmdText(*c, 0).c_str()); };
    m["QN_RTCSystemAndGetExitStatus"] = [](Call *c) {
        int32_t status = 0;
        int rc = QN_RTCSystemAndGetExitStatus(CmdText(*c, 0).c_str(), &status);
        c->Out.push_back("status=" + std::to_string(status));
        return rc;
    };
    // ---- configuration pushes ----
    m["QN_FullConfigCtrlInit"] = [](Call *) {
        QN_FullConfigCtrlInit();
        return 0;
    };
    m["QN_FullConfigCtrlStart"] = [](Call *) { return QN_FullConfigCtrlStart(); };
    m["QN_FullConfigCtrlEnd"] = [](Call *) { return QN_FullConfigCtrlEnd(); };
    m["QN_IsFullConfig"] = [](Call *) { return static_cast<int>(QN_IsFullConfig()); };
    m["QN_ImcConfSet"] = [](Call *c) {
        return QN_ImcConfSet(static_cast<uint8_t>(U64(*c, "Mod")), static_cast<uint16_t>(U64(*c, "Op")), nullptr, 0);
    };
    m["QN_RtcConnLinkAdd"] = [](Call *c) {
        QN_CONF_LINK link = LinkRecord(*c);
        return QN_RtcConnLinkAdd(&link, U64(*c, "History") != 0);
    };
    m["QN_RtcConnLinkDel"] = [](Call *c) {
        return QN_RtcConnLinkDel(static_cast<uint8_t>(U64(*c, "NetId")), static_cast<uint32_t>(U64(*c, "LinkId")));
    };
    m["QN_RtcConnLinkIpAdd"] = [](Call *c) {
        QN_CONF_LINK_IP_ENTRY entry = LinkIpRecord(*c);
        return QN_RtcConnLinkIpAdd(&entry, U64(*c, "History") != 0);
    };
    m["QN_RtcConnLinkIpDel"] = [](Call *c) {
        QN_CONF_LINK_IP_ENTRY entry = LinkIpRecord(*c);
        return QN_RtcConnLinkIpDel(&entry);
    };
    m["QN_RtcQNConnLinkGetAll"] = [](Call *c) {
        uint32_t count = 0;
        QN_LIST_HEAD *head = QN_RtcQNConnLinkGetAll(&count);
        if (head == nullptr)
            return -1;
        for (QN_LIST_HEAD *p = head->next; p != head; p = p->next)
            c->Out.push_back("LinkId=" + std::to_string(QN_ConfLinkId(
                                             &reinterpret_cast<QN_RTCLinkListNode *>(p)->LinkInfo.LinkConf)));
        QN_RTCQNConnNodeListRelease(head);
        return static_cast<int>(count);
    };
    m["QN_RtcQNConnLinkGetOne"] = [](Call *c) {
        QN_IMC_LINK_INFO info;
        memset(&info, 0, sizeof(info));
        int rc = QN_RtcQNConnLinkGetOne(&info, static_cast<uint32_t>(U64(*c, "LinkId")));
        // The record is printed only on success; after a failure the answer is the result code
        // alone.
        if (rc == 0)
            c->Out.push_back("LinkId=" + std::to_string(QN_ConfLinkId(&info.LinkConf)) +
                             " Mtu=" + std::to_string(info.Mtu));
        return rc;
    };
    // One statistics report cycle with the Linux collectors against the datapath this driver is
    // connected to, as the agent runs it while RUNNING; answers the number of fragments, then one
    // line per fragment: "Seq=S End=E Stamp=T Elements=N Links=ID,... Conns=N Vpns=ID,...".
    m["stats-report"] = [](Call *c) {
        // A static initializer, so the setup runs once, on the first stats-report, and later calls
        // reuse its result. A failure is remembered too: each further call then answers -1 until
        // the driver is restarted.
        static const bool ready = [] {
            g_AgentBaseConf.Mode = QN_CLIENT_MODE_LEGACY_SOCK;
            if (QN_CommClientMemModuleRegister() != 0 || QN_LibrtcMemModuleEnsure() != 0 ||
                _QN_StatsReportBufferInit() != 0)
                return false;
            QN_InitMsgQueue();
            int32_t cpus = QN_GetCPUNum();
            // A CPU count of zero or less falls back to 1.
            g_CpuNum = cpus > 0 ? static_cast<uint32_t>(cpus) : 1;
            _QN_CalculateStatsPbMsgSize();
            QN_AgentStatSetMobileCreateOps();
            return true;
        }();
        if (!ready)
            return -1;
        // Empties the queue first, so that fragments left from an earlier cycle are not counted in
        // this one.
        QN_FlushMsgQueue();
        g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
        QN_ClearAgentTimeOuts();
        _QN_AgentStatReport(-1, 0, nullptr);
        int frags = 0;
        while (QN_CLIENT_MSG_NODE *n = QN_FetchMsgQueue()) {
            const size_t hs = sizeof(QN_MSG_HEADER_V2);
            // Each queued message is a QN_MSG_HEADER_V2 followed by the packed payload. The length
            // check comes before the subtraction because both values are unsigned: a message
            // shorter than the header would otherwise give a huge length.
            PayloadType *p = n->Len > hs ? payload_type__unpack(nullptr, n->Len - hs, n->Data + hs) : nullptr;
            // The node can go before p is read, because unpacking builds a message with its own
            // memory.
            QN_CommClientMemFree(n);
            // A fragment that does not unpack or lacks one of its two parts is shown as
            // "undecodable" and is not counted in the result. The generated free function accepts
            // null, so one path serves both cases.
            if (p == nullptr || p->fraginfo == nullptr || p->msgbase == nullptr) {
                c->Out.push_back("undecodable");
                payload_type__free_unpacked(p, nullptr);
                continue;
            }
            std::string links, vpns;
            size_t conns = 0;
            uint64_t stamp = 0;
            for (size_t e = 0; e < p->msgbase->n_statsreportv2; e++) {
                const StatsReportV2C2O *el = p->msgbase->statsreportv2[e];
                // Overwritten for each element, so the line shows the stamp of the last one, or 0
                // when there are no elements.
                stamp = el->timestamp;
                // The link ids of all elements are joined into one list: an element with links 1
                // and 2 followed by one with link 3 prints "Links=1,2,3". Connections are only
                // counted, and a VPN id is listed only for elements that carry one.
                for (size_t l = 0; l < el->n_linkstats; l++)
                    links += (links.empty() ? "" : ",") + std::to_string(el->linkstats[l]->linkid);
                conns += el->n_connstats;
                if (el->has_vpnid)
                    vpns += (vpns.empty() ? "" : ",") + std::to_string(el->vpnid);
            }
            c->Out.push_back(
                "Seq=" + std::to_string(p->fraginfo->fragseq) + " End=" + std::to_string(p->fraginfo->endflag ? 1 : 0) +
                " Stamp=" + std::to_string(stamp) + " Elements=" + std::to_string(p->msgbase->n_statsreportv2) +
                " Links=" + links + " Conns=" + std::to_string(conns) + " Vpns=" + vpns);
            payload_type__free_unpacked(p, nullptr);
            frags++;
        }
        return frags;
    };
    m["QN_RtcQNConnConnectionGetAll"] = [](Call *c) {
        uint32_t count = 0;
        QN_LIST_HEAD *head = QN_RtcQNConnConnectionGetAll(&count);
        if (head == nullptr)
            return -1;
        for (QN_LIST_HEAD *p = head->next; p != head; p = p->next) {
            auto *node = reinterpret_cast<QN_RTCConnectionListNode *>(p);
            // The number of tunnels comes from the connection's configuration and fixes how many
            // LttInfo entries follow the node. The loop and the NodeBytes value both depend on it:
            // with two tunnels, NodeBytes is the node's size plus two entries.
            const uint32_t tunnels = QN_ConfConnTunNum(&node->ConnInfo.Config);
            std::string states;
            for (uint32_t i = 0; i < tunnels; i++)
                states += (i ? "," : "") + std::to_string(node->LttInfo[i].State);
            c->Out.push_back(
                "Label=" + std::to_string(QN_ConfConnLabelWord(&node->ConnInfo.Config) & 0x1FFFFFU) + " NodeBytes=" +
                std::to_string(sizeof(QN_RTCConnectionListNode) + tunnels * sizeof(QN_IMC_CONN_LTT_ENTRY_INFO)) +
                " Ltt=" + states);
        }
        QN_RTCQNConnNodeListRelease(head);
        return static_cast<int>(count);
    };
    m["QN_RtcQNConnConnectionGetOne"] = [](Call *c) {
        QN_IMC_CONN_INFO info;
        return QN_RtcQNConnConnectionGetOne(static_cast<uint32_t>(U64(*c, "NetId")),
                                            static_cast<uint32_t>(U64(*c, "Vni")),
                                            static_cast<uint32_t>(U64(*c, "Label")), &info);
    };
    m["QN_RtcRuleConfAdd"] = [](Call *c) {
        auto rule = RuleRecord(*c);
        int rc = QN_RtcRuleConfAdd(rule.get(), static_cast<uint16_t>(U64(*c, "Op")), U64(*c, "Local") != 0);
        // Printed after the call and from the same record that was passed in, so it shows the id
        // the rule has once the library is done with it.
        c->Out.push_back("Id=" + std::to_string(rule->Id));
        return rc;
    };
    m["QN_RtcRuleConfDel"] = [](Call *c) {
        return QN_RtcRuleConfDel(static_cast<uint8_t>(U64(*c, "Zone")), static_cast<uint32_t>(U64(*c, "Id")),
                                 static_cast<uint32_t>(U64(*c, "CustomerId")), static_cast<uint16_t>(U64(*c, "Op")),
                                 U64(*c, "Local") != 0);
    };
    m["QN_RTCLPMPolicyIpsetEntryAddForIpsecService"] = [](Call *c) {
        auto rule = RuleRecord(*c);
        return QN_RTCLPMPolicyIpsetEntryAddForIpsecService(rule.get());
    };
    // The set commands as one text: the words joined by blanks, "%0A" for a line break.
    m["QN_RTCIpsetCmd"] = [](Call *c) {
        const std::string text = CmdText(*c, 0);
        return QN_RTCIpsetCmd(text.c_str(), static_cast<uint32_t>(text.size()));
    };
    SetCalls(&m);
    m["QN_NetioOneStaticInterfaceAddByIpv4"] = [](Call *c) {
        const std::string ip = Str(*c, "Ip");
        size_t slash = ip.find('/');
        return QN_NetioOneStaticInterfaceAddByIpv4(
            Str(*c, "IfName").c_str(), Ip4Number(ip.substr(0, slash)),
            static_cast<uint8_t>(slash == std::string::npos ? 32 : atoi(ip.c_str() + slash + 1)));
    };
    m["QN_RtcNetioInterfaceDelByIfName"] = [](Call *c) {
        return QN_RtcNetioInterfaceDelByIfName(static_cast<uint32_t>(U64(*c, "VpnId")), Str(*c, "IfName").c_str());
    };
    m["QN_RtcNetioInterfaceGetFirstIpv4"] = [](Call *c) {
        uint32_t ip = 0;
        uint8_t mask = 0;
        int rc = QN_RtcNetioInterfaceGetFirstIpv4(Str(*c, "IfName").c_str(), &ip, &mask);
        // The two outputs are shown only when the call succeeded, so the initial zeros are not
        // mistaken for an address.
        if (rc == 0)
            c->Out.push_back("Ip=" + std::to_string(ip) + " Mask=" + std::to_string(mask));
        return rc;
    };
    m["QN_RtcNetioLanAdd"] = [](Call *c) {
        QN_RTC_NETIO_CONF_LAN lan;
        memset(&lan, 0, sizeof(lan));
        lan.DpLanConf = LanRecord(*c);
        return QN_RtcNetioLanAdd(&lan, U64(*c, "History") != 0);
    };
    m["QN_RtcNetioLanDel"] = [](Call *c) {
        QN_CONF_LAN lan = LanRecord(*c);
        return QN_RtcNetioLanDel(&lan);
    };
    m["QN_RtcNetioLanGetByName"] = [](Call *c) {
        QN_CONF_LAN lan;
        memset(&lan, 0, sizeof(lan));
        int rc = QN_RtcNetioLanGetByName(Str(*c, "Name").c_str(), &lan);
        if (rc == 0)
            c->Out.push_back("Id=" + std::to_string(lan.CommConf.Id));
        return rc;
    };
    m["QN_RtcNetioWanAdd"] = [](Call *c) {
        QN_CONF_WAN wan = WanRecord(*c);
        return QN_RtcNetioWanAdd(&wan, U64(*c, "History") != 0);
    };
    m["QN_RtcNetioWanDel"] = [](Call *c) {
        QN_CONF_WAN wan = WanRecord(*c);
        return QN_RtcNetioWanDel(&wan);
    };
    m["QN_RtcNetioGetWanIdByIfname"] = [](Call *c) {
        uint32_t id = 0;
        int rc = QN_RtcNetioGetWanIdByIfname(Str(*c, "Name").c_str(), &id);
        if (rc == 0)
            c->Out.push_back("WanId=" + std::to_string(id));
        return rc;
    };
    m["QN_RtcNetioWanGetAllSorted"] = [](Call *c) {
        // The rows are printed in list order, so the answer also shows the sorting. The loop
        // counts the nodes itself because this query returns no count.
        QN_LIST_HEAD *head = QN_RtcNetioWanGetAllSorted();
        if (head == nullptr)
            return -1;
        int n = 0;
        QN_RTCWanListNode *node;
        QN_ListForEachEntry(node, head, list)
        {
            c->Out.push_back("WanId=" + std::to_string(node->WanConf.CommConf.WanId) +
                             " Priority=" + std::to_string(node->WanConf.CommConf.Priority));
            n++;
        }
        QN_RtcNetioNodeListRelease(head);
        return n;
    };
    m["QN_RtcNetioL2OnlyTransitSet"] = [](Call *c) {
        return QN_RtcNetioL2OnlyTransitSet(U64(*c, "Enable") != 0 ? TRUE : FALSE);
    };
    m["QN_RtcNetioIsL2OnlyTransitOn"] = [](Call *) { return static_cast<int>(QN_RtcNetioIsL2OnlyTransitOn()); };
    m["QN_RtcNetioWanSubIfAdd"] = [](Call *c) {
        QN_CONF_WAN_SUBIF sub;
        memset(&sub, 0, sizeof(sub));
        sub.WanId = static_cast<uint8_t>(U64(*c, "WanId"));
        CopyField(sub.PhyIfName, Str(*c, "PhyIfName"));
        return QN_RtcNetioWanSubIfAdd(&sub);
    };
    // Lists what the converters recorded since the last "stored" and clears both vectors. A
    // replay-stored-rules after it finds no rules until new ones are stored, so a test that wants
    // the replay has to run it first.
    m["stored"] = [](Call *c) {
        for (const std::string &s : g_Stored)
            c->Out.push_back(s);
        g_Stored.clear();
        g_StoredRules.clear();
        return 0;
    };
    // Passes StoredRuleTable as the source of the rules, so the library's own replay code runs on
    // the rules kept in g_StoredRules.
    m["replay-stored-rules"] = [](Call *) { return QN_RtcRuleConfReplayAll(StoredRuleTable); };
    // The configuration dispatcher and the agent services.
    m["QN_LinuxAgentFilePathInit"] = [](Call *c) { return QN_LinuxAgentFilePathInit(Word(*c, 0), nullptr); };
    m["QN_PlatformGetBasicConf"] = [](Call *c) { return QN_PlatformGetBasicConf(Word(*c, 0)); };
    m["QN_AgentSetLocalDeviceId"] = [](Call *) { return QN_AgentSetLocalDeviceId(); };
    m["QN_ConfigSetDefaultShaper"] = [](Call *) { return QN_ConfigSetDefaultShaper(); };
    m["QN_ProcConfigure"] = [](Call *c) {
        std::string packed = ReadWhole(Word(*c, 0));
        ConfigureO2C *msg =
            configure__o2_c__unpack(nullptr, packed.size(), reinterpret_cast<const uint8_t *>(packed.data()));
        // Both objects are created before either is checked, so the one error branch below can
        // release whichever of them exists.
        QN_MSG *pmsg = QN_AllocMsg();
        if (msg == nullptr || pmsg == nullptr) {
            configure__o2_c__free_unpacked(msg, nullptr);
            QN_FreeMsg(pmsg);
            return -EINVAL;
        }
        ConfigureReplyC2O reply;
        // The generated init function gives the reply its descriptor and empty defaults. Without
        // it n_results would be indeterminate; with it, a call that fails early prints just
        // "results".
        configure_reply__c2_o__init(&reply);
        char err[256] = "";
        // len is passed by address and starts as the capacity of err.
        size_t len = sizeof(err);
        int rc = QN_ProcConfigure(msg, &reply, pmsg, err, &len);
        std::string results = "results";
        // The first result follows a blank and the others a comma, so three results print as
        // "results 0,0,-2".
        for (size_t i = 0; i < reply.n_results; i++)
            results += (i == 0 ? " " : ",") + std::to_string(reply.results[i]);
        c->Out.push_back(results);
        configure__o2_c__free_unpacked(msg, nullptr);
        QN_FreeMsg(pmsg);
        return rc;
    };
    m["QN_ConfigCsvrConf"] = [](Call *c) {
        std::string packed = ReadWhole(Word(*c, 0));
        CsvrChangeNotifyO2C *msg =
            csvr_change_notify__o2_c__unpack(nullptr, packed.size(), reinterpret_cast<const uint8_t *>(packed.data()));
        if (msg == nullptr)
            return -EINVAL;
        int rc = QN_ConfigCsvrConf(msg);
        csvr_change_notify__o2_c__free_unpacked(msg, nullptr);
        QN_BASE_CONF_CSVR cur;
        // Read back whatever the result was, so a test can see whether a refused notice left the
        // current server unchanged.
        QN_AgentCsvrGetCurrentCsvr(&cur);
        c->Out.push_back(std::string("current ") + cur.CsvrAddr + ":" + std::to_string(cur.CsvrPort));
        return rc;
    };
    // Opens the pid file, takes its lock and writes the pid (kept open for the driver's life).
    m["pidlock"] = [](Call *c) {
        // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
        // O_CLOEXEC keeps commands started later from inheriting the descriptor, and the lock with
        // it. An empty or missing path fails and answers the negative errno.
        int fd = open(Word(*c, 0) != nullptr ? Word(*c, 0) : "", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return -errno;
        int rc = QN_IsAlreadyRunning(fd);
        // The pid is written only after the lock check succeeded, so a second driver does not
        // overwrite the pid of the first.
        if (rc == 0)
            rc = QN_SetPid(fd);
        return rc;
    };
    m["sleep"] = [](Call *c) {
        // The argument is in milliseconds, while usleep takes microseconds.
        usleep(static_cast<useconds_t>(atoi(Word(*c, 0) ? Word(*c, 0) : "0")) * 1000U);
        return 0;
    };
    // The server lives on its loop's thread for the driver's life, as on the agent's main loop.
    m["cmdline-server"] = [](Call *) {
        // The promise carries the setup result from the new thread back to this handler. The
        // handler waits for it, so the answer is printed only once the server is set up and the
        // next input line can connect to it.
        std::promise<int> started;
        std::future<int> result = started.get_future();
        std::thread([&started] {
            // Static because the loop is still in use after this handler has returned.
            static QN_EVENT_T loop;
            int rc = QN_EventGlobalInit();
            if (rc == 0)
                rc = QN_EventInit(&loop);
            if (rc == 0)
                rc = QN_CmdLineServerInit(&loop);
            if (rc == 0)
                rc = QN_CmdLineSetOperations(AGENT_CMD_LINE_MOD_AGENT_MAIN, AGENT_CMD_LINE_CMD_CONFIGURE_STATS,
                                             QN_ConfigureStatsCmdPrint);
            if (rc == 0)
                rc = QN_CmdLineSetOperations(AGENT_CMD_LINE_MOD_AGENT_MAIN, AGENT_CMD_LINE_CMD_CONFIGURE_RESET,
                                             QN_ConfigureStatsCmdReset);
            // The result must be reported before QN_EventRun, which occupies the thread while the
            // loop runs; the handler would otherwise keep waiting. If a setup step failed, the
            // later steps are skipped, the code is reported and the thread ends.
            started.set_value(rc);
            if (rc == 0)
                QN_EventRun(&loop);
        }).detach();
        return result.get();
    };
    // The client prints the reply on standard output: it is taken from there into the answer.
    m["QN_CmdLineSendAndGetReply"] = [](Call *c) {
        // Both words are required because they go to atoi, which cannot take a null pointer.
        if (c->Words.size() < 2)
            return -EINVAL;
        int rc = QN_CmdLineClientInit();
        if (rc != 0)
            return rc;
        FILE *tmp = tmpfile();
        if (tmp == nullptr)
            return -errno;
        // Empties the stdio buffer before the descriptor is swapped, so that earlier answers still
        // go to the real standard output and not into the temporary file.
        fflush(stdout);
        int saved = dup(STDOUT_FILENO);
        dup2(fileno(tmp), STDOUT_FILENO);
        rc = QN_CmdLineSendAndGetReply(static_cast<uint8_t>(atoi(Word(*c, 0))),
                                       static_cast<uint16_t>(atoi(Word(*c, 1))));
        // The client's text may still sit in the stdio buffer. It has to be flushed while
        // descriptor 1 points to the temporary file, or it would appear on the driver's own output
        // ahead of the answer line.
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        std::string text;
        char buf[4096];
        // The duplicated descriptor shares its file offset with tmp, so after the client's output
        // the position is at the end and reading has to start over from the beginning.
        rewind(tmp);
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), tmp)) > 0)
            text.append(buf, n);
        fclose(tmp);
        AddLines(c, text);
        return rc;
    };
    m["QN_RTCMonitorInit"] = [](Call *) { return QN_RTCMonitorInit(); };
    m["QN_RTCMonitorRegCallback"] = [](Call *) { return QN_RTCMonitorRegCallback(KeepNotice, nullptr); };
    m["QN_RTCMonitorUnregCallback"] = [](Call *) { return QN_RTCMonitorUnregCallback(0); };
    m["notices"] = [](Call *c) {
        std::lock_guard<std::mutex> g(gs_NoticeLock);
        // Copying and clearing happen under one lock, so a notice that arrives meanwhile is either
        // in this answer or kept for the next one.
        c->Out = gs_Notices;
        gs_Notices.clear();
        return static_cast<int>(c->Out.size());
    };
    m["QN_RTCMonitorUninit"] = [](Call *) { return QN_RTCMonitorUninit(); };
    m["QN_RTCGenlMonitorRegCallback"] = [](Call *) { return QN_RTCGenlMonitorRegCallback(0, KeepEvent, nullptr); };
    m["QN_RTCGenlMonitorUnregCallback"] = [](Call *c) {
        // The word is the handle to remove. Without one, -1 is passed.
        return QN_RTCGenlMonitorUnregCallback(0, Word(*c, 0) != nullptr ? atoi(Word(*c, 0)) : -1);
    };
    m["events"] = [](Call *c) {
        std::lock_guard<std::mutex> g(gs_EventLock);
        c->Out = gs_Events;
        gs_Events.clear();
        return static_cast<int>(c->Out.size());
    };
    m["QN_RTCRouteGetAll"] = [](Call *c) {
        // The Call itself is the callback's argument, and KeepRoute appends one line per route to
        // it. Out starts empty, so its size afterwards is the number of routes.
        int rc = QN_RTCRouteGetAll(0, KeepRoute, c);
        return rc < 0 ? rc : static_cast<int>(c->Out.size());
    };
    m["QN_RTCFdbGetAll"] = [](Call *c) {
        int rc = QN_RTCFdbGetAll(0, KeepFdb, c);
        return rc < 0 ? rc : static_cast<int>(c->Out.size());
    };
    m["QN_RTCNeighborGet"] = [](Call *c) {
        QN_RTC_NEIGHBOR_CONF conf;
        memset(&conf, 0, sizeof(conf));
        if (!ParseIpMask(Str(*c, "Ip"), &conf.Ip))
            return -EINVAL;
        QN_SafeStrCopy(conf.IfName, sizeof(conf.IfName), Str(*c, "IfName").c_str());
        // The record serves both ways: Ip and IfName say what to look up, and Mac is read from it
        // after a successful call.
        int rc = QN_RTCNeighborGet(0, &conf);
        if (rc == 0)
            c->Out.push_back("Mac=" + MacText(conf.Mac));
        return rc;
    };
    m["QN_RTCRouteAddDefaultRoute"] = [](Call *c) {
        return QN_RTCRouteAddDefaultRoute(0, Word(*c, 0),
                                          static_cast<QN_IN_ADDR_TYPE>(atoi(Word(*c, 1) ? Word(*c, 1) : "0")),
                                          static_cast<uint32_t>(atoi(Word(*c, 2) ? Word(*c, 2) : "0")));
    };
    m["QN_RTCRouteDelDefaultRoute"] = [](Call *c) {
        return QN_RTCRouteDelDefaultRoute(0, static_cast<QN_IN_ADDR_TYPE>(atoi(Word(*c, 0) ? Word(*c, 0) : "0")),
                                          static_cast<uint32_t>(atoi(Word(*c, 1) ? Word(*c, 1) : "0")));
    };
    m["QN_RTCRouteFlushRouteTbl"] = [](Call *c) {
        return QN_RTCRouteFlushRouteTbl(0, static_cast<uint32_t>(atoi(Word(*c, 0) ? Word(*c, 0) : "0")));
    };
    using RouteWriter = QN_ERR_T (*)(uint32_t, const QN_RTC_ROUTE_CONF *);
    // Add, replace and delete take the same record and differ only in the function, so they share
    // one handler body. As in SetCalls, the pointer is captured by value because the table is
    // local.
    const std::pair<const char *, RouteWriter> writers[] = {{"QN_RTCRouteAdd", QN_RTCRouteAdd},
                                                            {"QN_RTCRouteReplace", QN_RTCRouteReplace},
                                                            {"QN_RTCRouteDel", QN_RTCRouteDel}};
    for (const auto &w : writers) {
        RouteWriter fn = w.second;
        m[w.first] = [fn](Call *c) {
            std::unique_ptr<QN_RTC_ROUTE_CONF> conf(new QN_RTC_ROUTE_CONF);
            // A bad address or a gateway of the wrong family ends here with -EINVAL, so none of
            // the three functions is called with a half-filled record.
            if (!RouteRecord(*c, conf.get()))
                return -EINVAL;
            return fn(0, conf.get());
        };
    }
    return m;
}

// Returns the word after the first match of Name. The loop stops one short of the end, so an
// option given last without a value counts as absent. Words are checked one by one and not in
// pairs, so a value that equals an option's name is matched as well.
const char *Arg(int argc, char **argv, const char *Name)
{
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], Name) == 0)
            return argv[i + 1];
    return nullptr;
}

} // namespace

// Sets up the logs, ports, memory modules and converters, then answers input lines until standard
// input ends. It returns 2 when --log is missing, 3 when the agent log cannot be opened and 0 at
// the end of input. A call that fails does not end the driver; its code is only printed.
int QN_RtcDriverMain(int argc, char **argv)
{
    const char *log = Arg(argc, argv, "--log");
    if (log == nullptr) {
        fprintf(stderr, "usage: %s --log FILE [--level-file FILE] [--imc-port I --dispatch-port P --notify-port N]\n",
                argv[0]);
        return 2;
    }
    const std::string processLog = std::string(log) + ".process";
    QN_FileLogInit(processLog.c_str(), static_cast<uint32_t>(processLog.size()), 0, 0);
    int rc = QN_AgentFileLogCtor(log, Arg(argc, argv, "--level-file"));
    if (rc != 0) {
        fprintf(stderr, "agent log: %d\n", rc);
        return 3;
    }
    // A missing option gives 0, and the checks below then skip the setter, so the library keeps
    // its own port.
    auto port = [&](const char *Name) {
        const char *v = Arg(argc, argv, Name);
        return static_cast<uint16_t>(v != nullptr ? atoi(v) : 0);
    };
    // The notify port is passed on only together with a dispatch port; given alone it has no
    // effect.
    if (port("--dispatch-port") != 0)
        QN_DispatchSetServerPort(port("--dispatch-port"), port("--notify-port"));
    if (port("--imc-port") != 0)
        QN_ImcSetServerPort(port("--imc-port"), 0);
    QN_FlexLogInit();
    QN_AgentMemModuleRegister();
    QN_CommClientMemModuleRegister();
    QN_FlexMsgInit();

    QN_DATA_CONTENT_TRANS_OP ops;
    // Zeroed so that the converters not assigned below are null pointers and not stray values.
    memset(&ops, 0, sizeof(ops));
    ops.AcsNameStrToConf = TestAcsNameStrToConf;
    ops.LinkConfToStr = RecordLinkConf;
    ops.LinkIpConfToStr = RecordLinkIpConf;
    ops.RuleConfToStr = RecordRuleConf;
    ops.LanConfToStr = RecordLanConf;
    ops.WanConfToStr = RecordWanConf;
    ops.DataTransJsonStrFree = FreeText;
    // The converters and the persistence switch are set before the first input line is read, so
    // the first store call already reaches the Record functions.
    QN_SetDbDataTransOp(&ops);
    QN_SetPersistentConfEnable(TRUE);
    QN_FullConfigCtrlInit();

    const std::map<std::string, Handler> calls = Calls();
    std::string line;
    while (std::getline(std::cin, line)) {
        // Empty lines and lines starting with "#" get no answer at all, not even "end", so a test
        // must not wait for one.
        if (line.empty() || line[0] == '#')
            continue;
        Call c;
        size_t sp = line.find(' ');
        // For a line without a blank, sp is npos and substr returns the whole line. Rest then
        // stays empty and the loop below adds no words.
        const std::string name = line.substr(0, sp);
        if (sp != std::string::npos)
            c.Rest = line.substr(sp + 1);
        size_t pos = 0;
        while (pos < c.Rest.size()) {
            size_t end = c.Rest.find(' ', pos);
            if (end == std::string::npos)
                end = c.Rest.size();
            std::string w = c.Rest.substr(pos, end - pos);
            pos = end + 1;
            // Several blanks in a row give empty pieces, which are dropped. An intended blank has
            // to be written as "%20".
            if (w.empty())
                continue;
            size_t eq = w.find('=');
            // Only a word that starts with a capital letter and has text before "=" becomes a
            // field, so "a=b" inside a shell command does not. Only the value is decoded, and when
            // a field is repeated the last value wins.
            if (eq != std::string::npos && eq > 0 && isupper(static_cast<unsigned char>(w[0])))
                c.Fields[w.substr(0, eq)] = Decode(w.substr(eq + 1));
            // Field words are added here as well, so a command line rebuilt by CmdText keeps them.
            // It also means that they take up positions: in "NAME A=1 x", word 0 is "A=1" and word
            // 1 is "x".
            c.Words.push_back(Decode(w));
        }
        auto it = calls.find(name);
        if (it == calls.end()) {
            printf("%s unknown\nend\n", name.c_str());
        } else {
            int result = it->second(&c);
            // The result is printed first although Out was filled during the call. Output lines
            // are printed as they are, so a line that reads "end" would look like the end of the
            // answer.
            printf("%s %d\n", name.c_str(), result);
            for (const std::string &o : c.Out)
                printf("%s\n", o.c_str());
            printf("end\n");
        }
        // Standard output is fully buffered when it is a pipe. Without this flush a test that
        // waits for "end" before sending its next line would wait forever.
        fflush(stdout);
    }
    // The database is closed while both logs are still open, and the process log is released last.
    QN_SqliteCloseDbHandle();
    QN_AgentLogDtor();
    QN_FileLogRelease();
    return 0;
}
