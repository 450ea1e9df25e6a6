#include "tests/cpe-agent/sample_messages.h"

namespace {

// An envelope with an empty BaseType, as a new outgoing message starts.
PayloadType *NewEnvelope(QN_MSG *msg, uint32_t transactionId)
{
    auto *env = QnArenaNew(msg, payload_type__init);
    auto *base = QnArenaNew(msg, base_type__init);
    if (env == nullptr || base == nullptr)
        return nullptr;
    msg->Payload = env;
    env->netid = 0;
    env->has_transactionid = 1;
    env->transactionid = transactionId;
    env->msgbase = base;
    return env;
}

CsvrAddr *NewCsvr(QN_MSG *msg, const char *addr, uint32_t port)
{
    auto *c = QnArenaNew(msg, csvr_addr__init);
    if (c != nullptr) {
        c->addr = QnArenaStrDup(msg, addr);
        c->port = port;
    }
    return c;
}

IpType *NewIpRange(QN_MSG *msg, uint32_t begin, uint32_t len)
{
    auto *t = QnArenaNew(msg, ip_type__init);
    auto *r = QnArenaNew(msg, range__init);
    if (t == nullptr || r == nullptr)
        return nullptr;
    r->begin = begin;
    r->has_len = 1;
    r->len = len;
    t->iprange = r;
    return t;
}

BaseConfigureO2C *NewTask(QN_MSG *msg, uint32_t category, uint32_t method)
{
    auto *t = QnArenaNew(msg, base_configure__o2_c__init);
    if (t != nullptr) {
        t->category = category;
        t->method = method;
    }
    return t;
}

} // namespace

IpType *QnNewIpCidr(QN_MSG *msg, uint32_t ip, uint32_t mask)
{
    auto *t = QnArenaNew(msg, ip_type__init);
    auto *c = QnArenaNew(msg, cidr__init);
    if (t == nullptr || c == nullptr)
        return nullptr;
    c->ip = ip;
    c->mask = mask;
    t->cidr = c;
    return t;
}

PayloadType *QnSampleLogin(QN_MSG *msg)
{
    PayloadType *env = NewEnvelope(msg, 7);
    auto *login = QnArenaNew(msg, login__c2_o__init);
    auto *sw = QnArenaNew(msg, csvr_switch_info__init);
    auto *mobile = QnArenaNew(msg, mobile_info__init);
    auto *key = QnArenaNew(msg, kmkey_info__init);
    auto *group = QnArenaNew(msg, kmgroup_key_item__init);
    auto **keys = QnArenaArray<KMKeyInfo *>(msg, 1);
    auto **groups = QnArenaArray<KMGroupKeyItem *>(msg, 1);
    auto *features = QnArenaArray<uint32_t>(msg, 4);
    if (env == nullptr || login == nullptr || sw == nullptr || mobile == nullptr || key == nullptr ||
        group == nullptr || keys == nullptr || groups == nullptr || features == nullptr)
        return nullptr;
    env->has_errorcode = 1;
    env->errorcode = 4;

    login->version = QnArenaStrDup(msg, "6.1.0");
    login->has_timestamp = 1;
    login->timestamp = 1700000000123456ull;
    login->has_kotimestamp = 1;
    login->kotimestamp = 1699999999000ull;
    features[0] = 1;
    features[1] = 2;
    features[2] = 65537;
    features[3] = 65656;
    login->n_features = 4;
    login->features = features;
    login->has_restartflag = 1;
    login->restartflag = 1;
    login->has_persistrecover = 1;
    login->persistrecover = 0;
    sw->originalcsvr = NewCsvr(msg, "10.0.0.1", 443);
    sw->currentcsvr = NewCsvr(msg, "comm2.example.net", 8443);
    sw->reason = 1;
    login->csvrswitchinfo = sw;
    mobile->sn = QnArenaStrDup(msg, "SN-0042");
    mobile->token = QnArenaStrDup(msg, "tok-abc");
    login->mobileinfo = mobile;
    login->has_enginenum = 1;
    login->enginenum = 4;
    login->has_securetokenauth = 1;
    login->securetokenauth = 1;
    group->groupid = 0x123456789Aull;
    group->firstkeydigest = QnArenaStrDup(msg, "abababababababababababababababababababababababababababababababab");
    groups[0] = group;
    key->keytype = 1;
    key->n_groupkey = 1;
    key->groupkey = groups;
    keys[0] = key;
    login->n_keyinfo = 1;
    login->keyinfo = keys;
    env->msgbase->login = login;
    return env;
}

PayloadType *QnSampleConfigure(QN_MSG *msg)
{
    PayloadType *env = NewEnvelope(msg, 42);
    auto *conf = QnArenaNew(msg, configure__o2_c__init);
    auto **tasks = QnArenaArray<BaseConfigureO2C *>(msg, 4);
    if (env == nullptr || conf == nullptr || tasks == nullptr)
        return nullptr;
    env->businesskey = QnArenaStrDup(msg, "bk-0001");

    // Category 2: a LAN with an IPv4 prefix and an address range.
    tasks[0] = NewTask(msg, 2, 1);
    auto *lan = QnArenaNew(msg, lan_item__init);
    auto **netlist = QnArenaArray<IpType *>(msg, 2);
    if (tasks[0] == nullptr || lan == nullptr || netlist == nullptr)
        return nullptr;
    lan->id = 3;
    lan->ifname = QnArenaStrDup(msg, "eth1");
    netlist[0] = QnNewIpCidr(msg, 0x0A010000, 16);
    netlist[1] = NewIpRange(msg, 0xC0A80164, 10);
    lan->n_netlist = 2;
    lan->netlist = netlist;
    lan->has_virtual_ = 1;
    lan->virtual_ = 1;
    tasks[0]->lan = lan;

    // Category 13: a policy; revalFlag is left out, so it reads as its default.
    tasks[1] = NewTask(msg, 13, 1);
    auto *policy = QnArenaNew(msg, policy_item__init);
    auto *fwd = QnArenaNew(msg, base_forward__init);
    auto *match = QnArenaNew(msg, policy_match__init);
    auto *action = QnArenaNew(msg, policy_action__init);
    auto *conn = QnArenaNew(msg, connectivity__init);
    auto **conns = QnArenaArray<Connectivity *>(msg, 1);
    if (tasks[1] == nullptr || policy == nullptr || fwd == nullptr || match == nullptr || action == nullptr ||
        conn == nullptr || conns == nullptr)
        return nullptr;
    fwd->id = 1001;
    fwd->preid = 1000;
    fwd->dualflag = 1;
    fwd->zone = 3;
    match->has_dstcustomerid = 1;
    match->dstcustomerid = 77;
    action->drop = 0;
    conn->label = 5;
    conn->vni = 1;
    conns[0] = conn;
    action->n_conns = 1;
    action->conns = conns;
    policy->forwardparams = fwd;
    policy->match = match;
    policy->action = action;
    policy->ratelimitid = 9;
    tasks[1]->policy = policy;

    // Category 6: a tunnel connection over IPv6 with SM4 keys under key management.
    tasks[2] = NewTask(msg, 6, 1);
    auto *tunnel = QnArenaNew(msg, tunnel_rtt_item__init);
    auto **tunnels = QnArenaArray<TunnelRttItem *>(msg, 1);
    auto *crypto = QnArenaNew(msg, crypto_conf__init);
    auto *kenc = QnArenaNew(msg, kmkey_encryption__init);
    auto *path = QnArenaArray<uint32_t>(msg, 3);
    if (tasks[2] == nullptr || tunnel == nullptr || tunnels == nullptr || crypto == nullptr || kenc == nullptr ||
        path == nullptr)
        return nullptr;
    static const uint8_t local6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    tunnel->netid = 1;
    tunnel->vni = 2;
    tunnel->label = 300;
    path[0] = 11;
    path[1] = 12;
    path[2] = 13;
    tunnel->n_path = 3;
    tunnel->path = path;
    tunnel->has_localipv6 = 1;
    tunnel->localipv6 = QnArenaBytes(msg, local6, sizeof local6);
    tunnel->has_netaddrtype = 1;
    tunnel->netaddrtype = 2;
    crypto->cryptosuite = 2;
    crypto->cipherkey = QnArenaStrDup(msg, "00112233445566778899aabbccddeeff");
    kenc->encryptmethod = 1;
    kenc->digestmethod = 1;
    kenc->encryptkid = (0x1234ull << 8) | 7;
    crypto->keyencryptinfo = kenc;
    tunnel->cryptoconf = crypto;
    tunnels[0] = tunnel;
    tasks[2]->n_tunnelrtt = 1;
    tasks[2]->tunnelrtt = tunnels;

    // Category 42: the NAT gateway switches, SIP only.
    tasks[3] = NewTask(msg, 42, 2);
    auto *nat = QnArenaNew(msg, nat_switch_item__init);
    if (tasks[3] == nullptr || nat == nullptr)
        return nullptr;
    nat->has_sipenable = 1;
    nat->sipenable = 1;
    tasks[3]->natswitch = nat;

    conf->n_tasks = 4;
    conf->tasks = tasks;
    env->msgbase->configure = conf;
    return env;
}

PayloadType *QnSampleStatsFragment(QN_MSG *msg)
{
    PayloadType *env = NewEnvelope(msg, 1000);
    auto *frag = QnArenaNew(msg, frag_info__init);
    auto *report = QnArenaNew(msg, stats_report_v2__c2_o__init);
    auto **reports = QnArenaArray<StatsReportV2C2O *>(msg, 1);
    if (env == nullptr || frag == nullptr || report == nullptr || reports == nullptr)
        return nullptr;
    frag->fragseq = 3;
    frag->endflag = 1;
    env->fraginfo = frag;
    report->has_vpnid = 1;
    report->vpnid = 0;
    report->timestamp = 1700000000000ull;
    report->has_totalactiveflows = 1;
    report->totalactiveflows = 12345;
    reports[0] = report;
    env->msgbase->n_statsreportv2 = 1;
    env->msgbase->statsreportv2 = reports;
    return env;
}

PayloadType *QnSampleConnReport(QN_MSG *msg)
{
    PayloadType *env = NewEnvelope(msg, 15);
    auto *report = QnArenaNew(msg, conn_report__c2_o__init);
    if (env == nullptr || report == nullptr)
        return nullptr;
    static const uint8_t src6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    static const uint8_t dst6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20};
    report->notifytype = 0;
    report->value = 1;
    report->label = 300;
    report->vni = 2;
    report->has_sessionid = 1;
    report->sessionid = 0xdeadbeef;
    report->has_srcipv6 = 1;
    report->srcipv6 = QnArenaBytes(msg, src6, sizeof src6);
    report->has_dstipv6 = 1;
    report->dstipv6 = QnArenaBytes(msg, dst6, sizeof dst6);
    env->has_isnormalmsg = 1;
    env->isnormalmsg = 1;
    env->msgbase->connreport = report;
    return env;
}

PayloadType *QnSampleCommKeyReply(QN_MSG *msg)
{
    PayloadType *env = NewEnvelope(msg, 151);
    auto *reply = QnArenaNew(msg, comm_key_reply__c2_o__init);
    auto *notify = QnArenaNew(msg, kmkey_notify_reply__init);
    auto *group = QnArenaNew(msg, kmgroup_key_item__init);
    auto **groups = QnArenaArray<KMGroupKeyItem *>(msg, 1);
    if (env == nullptr || reply == nullptr || notify == nullptr || group == nullptr || groups == nullptr)
        return nullptr;
    group->groupid = (uint64_t(0x42) << 8) | 1;
    groups[0] = group;
    notify->operationtype = 1;
    notify->keytype = 1;
    notify->n_groupkey = 1;
    notify->groupkey = groups;
    notify->result = 0;
    reply->kmkeynotify = notify;
    env->msgbase->commkeyreply = reply;
    return env;
}

PayloadType *QnSampleRoute(QN_MSG *msg)
{
    PayloadType *env = NewEnvelope(msg, 31);
    auto *route = QnArenaNew(msg, route__o2_c__init);
    auto *table = QnArenaNew(msg, route_table__init);
    auto *frag = QnArenaNew(msg, frag_msg_info__init);
    auto **items = QnArenaArray<RouteItem *>(msg, 2);
    if (env == nullptr || route == nullptr || table == nullptr || frag == nullptr || items == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < 2; i++) {
        items[i] = QnArenaNew(msg, route_item__init);
        auto *addrs = QnArenaNew(msg, cidr__init);
        if (items[i] == nullptr || addrs == nullptr)
            return nullptr;
        addrs->ip = 0xAC100000 + (i << 8);
        addrs->mask = 24;
        items[i]->method = 1;
        items[i]->addrs = addrs;
    }
    table->customerid = 77;
    table->clientid = 1234;
    table->n_table = 2;
    table->table = items;
    frag->seq = 0;
    frag->totalfragcnt = 1;
    frag->startoffset = 0;
    frag->endoffset = 1;
    frag->totalitemcnt = 2;
    table->fragmsginfo = frag;
    route->routetable = table;
    env->msgbase->route = route;
    return env;
}
