// Text to record converters of dispatch module 2. Each converter first copies its text (up to
// Len or the first NUL) so that every read below stays inside a terminated string, then runs the
// key=value scanner over its own table of keys.
#include "qnconn/conn/qn_conn_text.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "qnconn/conn/qn_conn_dp.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/include/dpconf/qn_link_keepalive.h"

// Port that QN_CmdToLinkConf gives both ends of a link before it reads the text. It is read anew
// for each conversion, so a change reaches only links converted later, and only the ends whose
// SrcPort or DstPort the text leaves out.
uint16_t g_ConUdpPort = QN_CON_UDP_PORT_DEFAULT;

namespace {

#define TEXT_ERR(Format, ...) QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, Format, ##__VA_ARGS__)

// Room of the key texts, terminator included: twice the key fields, plus one.
const uint32_t kCipherKeyTextLen = 2 * QN_CONF_CRYPTO_CIPHER_KEY_LEN + 1; // 129
// These rooms also bound the decoded keys. At most 256 characters fit beside the terminator, and
// QN_CmdToConnConf decodes only when the text is exactly twice the stated length, so no more than
// 128 bytes reach the record.
const uint32_t kHmacKeyTextLen = 2 * QN_CONF_CRYPTO_HMAC_KEY_LEN + 1;     // 257
const uint32_t kAsymKeyTextLen = 2 * QN_CONF_CRYPTO_ASYM_KEY_LEN + 1;     // 257

// The copy ends at the first NUL or after Len characters, whichever comes first: "mode=1" with a
// Len of 4 gives "mode". A null text or a Len of 0 or less gives an empty string, which the
// scanners take as a text without pairs.
std::string Bounded(const char *Text, int Len)
{
    if (Text == nullptr || Len <= 0)
        return std::string();
    return std::string(Text, strnlen(Text, static_cast<size_t>(Len)));
}

// Index of the first keyword that begins with the key (case ignored), or -1.
int MatchKey(const char *Key, size_t KeyLen, const char *const *Names, size_t Count)
{
    // Keys may be shortened, and the order of the table settles what a short one means: among the
    // block keys "l" is label, "li" is link and "lan" is lanid. A key longer than a keyword never
    // matches it, so "peerip6" passes over "peerip" and finds its own entry. Inserting or moving a
    // keyword can change what existing short forms select.
    for (size_t i = 0; i < Count; i++) {
        if (KeyLen <= strlen(Names[i]) && strncasecmp(Key, Names[i], KeyLen) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

bool IsWordChar(char C)
{
    // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
    return isalnum(static_cast<unsigned char>(C)) != 0 || C == '_';
}

// Whether the word before an "=" may name one of the key texts: a prefix of a key text's name
// or any word holding "key". Numbers after such a word are masked too, which costs nothing.
bool MayNameSecret(const std::string &Word)
{
    std::string w;
    for (char c : Word)
        w.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
    if (w.empty())
        return false;
    if (w.find("key") != std::string::npos)
        return true;
    // Prefixes count because MatchKey takes shortened keys: "hm" selects hmackey although it does
    // not hold "key". The test errs towards hiding, so the value after a lone "c" is masked too. A
    // new key text whose name does not hold "key" must be added here.
    static const char *const kSecrets[] = {"cipherkey", "hmackey", "asympubkey"};
    for (const char *s : kSecrets)
        if (w.size() <= strlen(s) && strncmp(w.c_str(), s, w.size()) == 0)
            return true;
    return false;
}

// The text from Pos on with the value of every key that may name a key text replaced by its
// length, so no error or debug line carries key bytes.
std::string Masked(const char *Pos)
{
    // Copies the text through and acts only at each "=", where the word just written decides
    // whether the value is shown. "hmackey=a1b2 mode=1" comes out as "hmackey=<4 characters>
    // mode=1".
    std::string out;
    const char *p = Pos;
    while (*p != '\0') {
        if (*p != '=') {
            out.push_back(*p++);
            continue;
        }
        size_t b = out.size();
        // Looks back over the output to find where the word before the "=" starts.
        while (b > 0 && IsWordChar(out[b - 1]))
            b--;
        out.push_back(*p++);
        if (!MayNameSecret(out.substr(b, out.size() - 1 - b)))
            continue;
        size_t n = 0;
        // The value ends at a blank or a closing brace, neither of which is swallowed, so the text
        // after it, including the end of a block, stays readable.
        while (p[n] != '\0' && p[n] != ' ' && p[n] != '}')
            n++;
        out += "<" + std::to_string(n) + " characters>";
        p += n;
    }
    return out;
}

const char *SkipBlanks(const char *P)
{
    while (*P == ' ' || *P == '\t')
        P++;
    return P;
}

// A number (blanks skipped before and after), read wide so that range checks see it as written;
// nullptr when no digit starts it. Signs are not numbers here.
const char *Num(const char *P, uint64_t *V)
{
    *V = 0;
    // The digit test must follow the blanks: "= 5" is a number, while "=-5" and "=" at the end of
    // the text are refused before the conversion is called.
    P = SkipBlanks(P);
    if (!isdigit(static_cast<unsigned char>(*P)))
        return nullptr;
    return QN_SafeStrGetU64(P, 0, V);
}

// Skips exactly one character before a list element; nullptr at the end of the text.
const char *SkipOne(const char *P)
{
    // It does not look at the character it skips, so any separator will do: "5,15" and "5/15" read
    // the same. List readers start it on the "=", which makes the first element no special case.
    // Null passes through, so a failed step can be carried on to the caller's test.
    return (P == nullptr || *P == '\0') ? nullptr : P + 1;
}

// An empty text passes. What it protects is HexDecode, which uses the digit values without testing
// them.
bool IsHexText(const char *Text)
{
    for (const char *c = Text; *c != '\0'; c++)
        if (_QN_SafeStrHexDigitValue(*c) < 0)
            return false;
    return true;
}

// Two characters make one byte, high digit first: "a3" gives 0xA3. The caller must have checked
// that Text holds 2 * Bytes hexadecimal digits and that Out has room for Bytes.
void HexDecode(const char *Text, uint8_t *Out, size_t Bytes)
{
    for (size_t i = 0; i < Bytes; i++)
        Out[i] = static_cast<uint8_t>((_QN_SafeStrHexDigitValue(Text[2 * i]) << 4) |
                                      _QN_SafeStrHexDigitValue(Text[2 * i + 1]));
}

// An IPv4 address for a tunnel or host: not 0.0.0.0 and not multicast. -1 for no address, -2
// for a refused one.
const char *Ip4(const char *P, uint32_t CharCnt, uint32_t *Addr, int *Why)
{
    // The parsed address carries its first octet in the top bits, as the multicast test below
    // expects.
    const char *n = QN_SafeStrGetIp4Addr(P, CharCnt, Addr);
    if (n == nullptr) {
        *Why = -1;
        return nullptr;
    }
    if (*Addr == 0 || (*Addr & 0xF0000000U) == 0xE0000000U) {
        *Why = -2;
        return nullptr;
    }
    return n;
}

// ---- tunnel blocks ----

enum BlockKey {
    // The values are indexes into kBlockKeys, since Scan hands over the position MatchKey found.
    // Both lists must keep the same order, and a key added to one belongs at the same place in the
    // other.
    BK_NETID,
    BK_LABEL,
    BK_VNI,
    BK_PASSIVE,
    BK_LINK,
    BK_KEEPALIVE,
    BK_SLA,
    BK_TCPTUN,
    BK_UDPTUN,
    BK_TOS,
    BK_WANID,
    BK_LANID,
    BK_INITRTT,
    BK_INRL,
    BK_OUTRL,
    BK_MINTX,
    BK_MTU,
};
// The order also ranks shortened keys: "m" means mintxkbytes and only "mt" reaches mtu, "in" means
// initrtt and "inb" the inbound rate limit.
const char *const kBlockKeys[] = {"netid",       "label", "vni",     "passive",          "link",
                                  "keepalive",   "sla",   "tcptun",  "udptun",           "tos",
                                  "wanid",       "lanid", "initrtt", "inboundratelimit", "outboundratelimit",
                                  "mintxkbytes", "mtu"};

// Same rule as for the block keys: the enum follows the order of kPathKeys.
enum PathKey { PK_NETID, PK_LABEL, PK_VNI, PK_LINK, PK_SESSIONID, PK_INITRTT, PK_TIMESTAMP };
const char *const kPathKeys[] = {"netid", "label", "vni", "link", "sessionid", "initrtt", "timestamp"};

// Six link ids after "=": each checked, zeros only at the end; LinkNum counts on. Returns the
// position after the list, or nullptr after logging.
const char *LinkList(const char *Eq, const char *Key, int32_t *Path, uint8_t *LinkNum)
{
    const char *p = Eq;
    bool zero = false;
    // All six places must be written out. "link=5,7,0,0,0,0" gives two hops, while "link=5,7"
    // fails at the third place. Path and LinkNum are filled as the list is read, so after a
    // failure they hold the part before it.
    for (int i = 0; i < 6; i++) {
        uint64_t v = 0;
        p = SkipOne(p);
        p = p != nullptr ? Num(p, &v) : nullptr;
        // A link id has 24 bits, so the signed path entries never turn negative.
        if (p == nullptr || v > 0xFFFFFFU) {
            TEXT_ERR("Invalid cmd \"%s\" \n", Key);
            return nullptr;
        }
        // Refuses a gap such as 5,0,7: LinkNum counts only the ids that are not zero and could no
        // longer tell how far the path reaches.
        if (v != 0 && zero) {
            TEXT_ERR("Invalid link format\n");
            return nullptr;
        }
        Path[i] = static_cast<int32_t>(v);
        if (v != 0)
            (*LinkNum)++;
        else
            zero = true;
    }
    return p;
}

// The connection id word's parts.
void SetIdPart(uint32_t *IdWord, int Part, uint32_t V)
{
    // The word is taken apart and rebuilt around the one part that changes, so netid, label and
    // vni may come in any order, and a repeated one replaces the earlier value.
    uint32_t label = *IdWord & QN_CONF_CONN_LABEL_MASK;
    uint32_t vni = (*IdWord >> QN_CONF_CONN_VNI_SHIFT) & QN_CONF_CONN_VNI_MASK;
    uint32_t net = (*IdWord >> QN_CONF_CONN_NETID_SHIFT) & QN_CONF_CONN_NETID_MASK;
    if (Part == 0)
        net = V;
    else if (Part == 1)
        label = V;
    else
        vni = V;
    *IdWord = QN_ConfConnIdWord(label, vni, net);
}

// Reads netid, label or vni: the position after it, or nullptr after logging.
const char *IdPart(const char *Eq, const char *Key, int Part, uint32_t *IdWord)
{
    // Indexed by Part, and each bound is the first value refused: netid takes 0 to 255, label 0 to
    // 2097151 and vni 0 to 7. That is 8, 21 and 3 bits, which together fill the 32-bit id word; a
    // larger value would not fit its place.
    static const uint32_t kLimit[] = {256, 2097152, 8};
    uint64_t v = 0;
    const char *p = Num(Eq + 1, &v);
    if (p == nullptr || v >= kLimit[Part]) {
        TEXT_ERR("[line:%d]Invalid cmd \"%s\" (max %d)\n", 100 + Part, Key, static_cast<int>(kLimit[Part]));
        return nullptr;
    }
    SetIdPart(IdWord, Part, static_cast<uint32_t>(v));
    return p;
}

// A number into a field no wider than Max: the position after it, or nullptr (nothing stored).
template <typename T>
const char *Field(const char *Eq, uint64_t Max, T *Out)
{
    // The value is compared at 64 bits before it is narrowed, so 257 for an 8-bit field is refused
    // instead of being stored as 1. Max is the largest value accepted and must fit T.
    uint64_t v = 0;
    const char *p = Num(Eq + 1, &v);
    if (p == nullptr || v > Max)
        return nullptr;
    *Out = static_cast<T>(v);
    return p;
}

// Six numbers of a rate-limit list.
const char *SixU32(const char *Eq, uint32_t *Out)
{
    // Starts on the "=" and needs six numbers, each after one separator. Out is written as the
    // list is read, so a list that breaks off at its fourth number has already replaced the first
    // three.
    const char *p = Eq;
    for (int i = 0; i < 6; i++) {
        uint64_t v = 0;
        p = SkipOne(p);
        p = p != nullptr ? Num(p, &v) : nullptr;
        if (p == nullptr || v > UINT32_MAX)
            return nullptr;
        Out[i] = static_cast<uint32_t>(v);
    }
    return p;
}

// The keep-alive pair "interval<sep>timeout", each 0 to 254; the interval is checked first.
const char *KeepalivePair(const char *Eq, uint8_t *Interval, uint8_t *Timeout)
{
    // Both numbers are read and checked before either is stored, so a bad time-out does not leave
    // a new interval beside the old time-out. "keepalive=5,15" gives interval 5 and time-out 15.
    uint64_t a = 0;
    uint64_t b = 0;
    const char *p = Num(Eq + 1, &a);
    if (p == nullptr || a > 254)
        return nullptr;
    p = SkipOne(p);
    p = p != nullptr ? Num(p, &b) : nullptr;
    if (p == nullptr || b > 254)
        return nullptr;
    *Interval = static_cast<uint8_t>(a);
    *Timeout = static_cast<uint8_t>(b);
    return p;
}

void LogNext(const char *Func, const char *P)
{
    // The level is tested first so that the masked copy of the remaining text is built only when
    // it will be logged.
    if (QN_LogTest(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, FALSE, Func))
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "[%s]next p=%s\n", Func, P != nullptr ? Masked(P).c_str() : "");
}

// The scanner: calls Apply(index, key start, "=" position) for each pair; Apply returns the
// position after the value, or nullptr to fail. StopAtBrace ends the text at "}".
template <typename ApplyFn>
int Scan(const std::string &Text, const char *const *Names, size_t Count, bool StopAtBrace, const char *Func,
         bool MaskQuotes, ApplyFn Apply)
{
    // Keys and values are read in one pass, and p rests at the start of a pair or on a blank
    // between pairs. An empty text, or one that runs out of "=", is a success, so the callers must
    // check for themselves that what they need was given. Pairs applied before a failure stay
    // applied.
    const char *p = Text.c_str();
    while (p != nullptr && *p != '\0' && !(StopAtBrace && *p == '}')) {
        if (*p == ' ') {
            p++;
            continue;
        }
        const char *eq = strchr(p, '=');
        // Words left over without an "=" are ignored, as in "mode=1 rest". In front of a pair they
        // become part of its key: "rest mode=1" looks up "rest mode" and fails.
        if (eq == nullptr)
            break;
        const int k = MatchKey(p, static_cast<size_t>(eq - p), Names, Count);
        if (k < 0) {
            // Quotes the whole rest of the text, not just the unknown key, so a caller whose text
            // can carry key texts must ask for masking.
            TEXT_ERR("Invalid command:%s\n", MaskQuotes ? Masked(p).c_str() : p);
            return -EINVAL;
        }
        // Apply must return a position after the "="; that is what moves the loop on.
        p = Apply(k, p, eq);
        if (p == nullptr)
            return -EINVAL;
        LogNext(Func, p);
    }
    return 0;
}

} // namespace

const char *_QN_ConnCmdToSlaCfg(const char *CmdStr, QN_CONN_SLA_CFG *Sla)
{
    if (CmdStr == nullptr || Sla == nullptr)
        return nullptr;
    uint64_t v[8] = {};
    const char *p = CmdStr;
    // CmdStr points at the "=", which the first SkipOne takes. Eight numbers follow as low and
    // high pairs: "=10,20,0,0,5,9,1,3" sets round trip 10 and 20, bandwidth 0 and 0, jitter 5 and
    // 9, loss rate 1 and 3. Each is stored once it passes, so Sla may be partly changed when null
    // comes back.
    for (int i = 0; i < 8; i++) {
        p = SkipOne(p);
        p = p != nullptr ? Num(p, &v[i]) : nullptr;
        // ConnOutBWLow and ConnOutBWHigh are 32-bit; the others 16-bit.
        const uint64_t max = (i == 2 || i == 3) ? UINT32_MAX : UINT16_MAX;
        if (p == nullptr || v[i] > max)
            return nullptr;
        switch (i) {
        case 0:
            Sla->ConnSRttLow = static_cast<uint16_t>(v[i]);
            break;
        case 1:
            Sla->ConnSRttHigh = static_cast<uint16_t>(v[i]);
            break;
        case 2:
            Sla->ConnOutBWLow = static_cast<uint32_t>(v[i]);
            break;
        case 3:
            Sla->ConnOutBWHigh = static_cast<uint32_t>(v[i]);
            break;
        case 4:
            Sla->ConnJitterLow = static_cast<uint16_t>(v[i]);
            break;
        case 5:
            Sla->ConnJitterHigh = static_cast<uint16_t>(v[i]);
            break;
        case 6:
            Sla->ConnLossRateLow = static_cast<uint16_t>(v[i]);
            break;
        // The eighth number; the loop gives no other index to this branch.
        default:
            Sla->ConnLossRateHigh = static_cast<uint16_t>(v[i]);
            break;
        }
    }
    return p;
}

// Reads the inside of one master or slave block into Conf. Only keys present in the text are
// touched, which is how the defaults QN_CmdToConnConf stores beforehand survive. On -EINVAL the
// record may hold the pairs read before the bad one.
int _QN_CmdToConnConfSingle(const char *CmdStr, int Len, QN_CONF_CONN *Conf)
{
    if (CmdStr == nullptr || Conf == nullptr)
        return -EINVAL;
    const std::string text = Bounded(CmdStr, Len);
    // Scan knows only nullptr for "end now" and turns it into -EINVAL. This tells the intended end
    // apart from a failure.
    bool stop = false;
    int ret = Scan(text, kBlockKeys, sizeof(kBlockKeys) / sizeof(kBlockKeys[0]), true, __func__, false,
                   [&](int K, const char *Key, const char *Eq) -> const char * {
                       const char *p = nullptr;
                       switch (K) {
                       case BK_NETID:
                           return IdPart(Eq, Key, 0, &Conf->IdWord);
                       case BK_LABEL:
                           return IdPart(Eq, Key, 1, &Conf->IdWord);
                       case BK_VNI:
                           return IdPart(Eq, Key, 2, &Conf->IdWord);
                       case BK_PASSIVE: {
                           uint8_t v = 0;
                           p = Field(Eq, 1, &v);
                           if (p == nullptr) {
                               TEXT_ERR("Invalid cmd \"%s\" (0|1)\n", Key);
                               return nullptr;
                           }
                           // Both values act, so "passive=0" takes back an earlier "passive=1".
                           Conf->Flags = static_cast<uint16_t>(v != 0 ? (Conf->Flags | QN_CONF_CONN_PASSIVE)
                                                                      : (Conf->Flags & ~QN_CONF_CONN_PASSIVE));
                           return p;
                       }
                       case BK_LINK:
                           return LinkList(Eq, Key, Conf->Path, &Conf->LinkNum);
                       case BK_KEEPALIVE:
                           p = KeepalivePair(Eq, &Conf->KeepaliveInterval, &Conf->KeepaliveTimeout);
                           if (p == nullptr)
                               TEXT_ERR("Invalid cmd \"%s\" (should be 0-255)\n", Key);
                           return p;
                       case BK_SLA:
                           p = _QN_ConnCmdToSlaCfg(Eq, &Conf->SlaCfg);
                           if (p == nullptr)
                               TEXT_ERR("Invalid cmd \"%s\"\n", Key);
                           return p;
                       case BK_TCPTUN:
                       case BK_UDPTUN:
                           // 31 is the largest count taken; the logged 32 is the first one
                           // refused. The other "max" texts that name 128 or 65535 count the same
                           // way.
                           p = Field(Eq, 31, K == BK_TCPTUN ? &Conf->TcpTunNum : &Conf->UdpTunNum);
                           if (p == nullptr)
                               TEXT_ERR("Invalid cmd \"%s\" (max %d)\n", Key, 32);
                           return p;
                       case BK_TOS:
                           p = Field(Eq, 254, &Conf->Tos);
                           if (p == nullptr)
                               TEXT_ERR("Invalid cmd \"%s\" (max 255)\n", Key);
                           return p;
                       case BK_WANID:
                       case BK_LANID:
                           p = Field(Eq, 127, K == BK_WANID ? &Conf->WanId : &Conf->LanId);
                           if (p == nullptr)
                               TEXT_ERR("Invalid cmd \"%s\" (max %d)\n", Key, 128);
                           return p;
                       case BK_INITRTT:
                           p = Field(Eq, 65534, &Conf->InitRtt);
                           if (p == nullptr)
                               TEXT_ERR("Invalid cmd \"%s\" (max %d)\n", Key, 65535);
                           return p;
                       case BK_INRL:
                       case BK_OUTRL:
                           p = SixU32(Eq, K == BK_INRL ? Conf->RatelimitInbound : Conf->RatelimitOutbound);
                           if (p == nullptr)
                               TEXT_ERR("Invalid cmd \"%s\" \n", Key);
                           return p;
                       case BK_MINTX: {
                           uint64_t v = 0;
                           // The range test is done here and not through Field because a value
                           // that does not fit is handled differently from a failure.
                           p = Num(Eq + 1, &v);
                           if (p == nullptr || v > UINT32_MAX) {
                               // Ends the block at once, as a success with no minimum.
                               Conf->MinTxKBps = 0;
                               stop = true;
                               return nullptr;
                           }
                           Conf->MinTxKBps = static_cast<uint32_t>(v);
                           return p;
                       }
                       // Only BK_MTU is left for this branch; 1500 itself is accepted.
                       default:
                           p = Field(Eq, 1500, &Conf->CfgMtu);
                           if (p == nullptr)
                               TEXT_ERR("Invalid cmd \"%s\" (max %d)\n", Key, 1500);
                           return p;
                       }
                   });
    // An early end at mintxkbytes overrides the -EINVAL that Scan made of it. Pairs before it are
    // kept, pairs after it are not read.
    return stop ? 0 : ret;
}

// Turns one command into the master record and, when a slave block is present, the slave record: 1
// for a pair, 0 for a master alone, negative for a failure. Both records must come in zeroed,
// because flags are changed bit by bit, link counts are added up and BuddyConnId is tested at the
// end. Use them only when the result is not negative.
int QN_CmdToConnConf(const char *CmdStr, int Len, QN_CONF_CONN *Master, QN_CONF_CONN *Slave)
{
    if (CmdStr == nullptr || Master == nullptr || Slave == nullptr) {
        TEXT_ERR("Invalid command:CmdStr=%p,Conf=%p\n", static_cast<const void *>(CmdStr), static_cast<void *>(Master));
        return -EINVAL;
    }
    std::string text = Bounded(CmdStr, Len);
    enum {
        // These too are indexes into kKeys below and must follow its order.
        K_LOCALIP,
        K_PEERIP,
        K_LOCALIP6,
        K_PEERIP6,
        K_IPV6LTT,
        K_PORTSEED,
        K_VPNID,
        K_CUSTOMERID,
        K_PEERHOSTID,
        K_PROTOVER,
        K_C2PTYPE,
        K_MODE,
        K_TIMESTAMP,
        K_SESSIONID,
        K_PERSISTENT,
        K_RECREATE,
        K_L2ONLY,
        K_PROBETIMEOUT,
        K_CRYPTSUITE,
        K_ENCRYPTALGO,
        K_CIPHERKEY,
        K_CIPHERKEYLEN,
        K_ASYMPUBKEY,
        K_ASYMPUBKEYLEN,
        K_HMACKEY,
        K_HMACKEYLEN,
        K_LTTDELEOPRESET,
        K_MASTER,
        K_SLAVE,
        K_CLEARDF,
    };
    static const char *const kKeys[] = {
        "localip",      "peerip",     "localip6",         "peerip6",      "ipv6ltt",    "PortSeed",       "VpnId",
        "CustomerId",   "PeerHostId", "ProtoVer",         "c2ptype",      "mode",       "timestamp",      "sessionid",
        "persistent",   "recreate",   "l2onlyencapiphdr", "probetimeout", "cryptsuite", "encryptalgo",    "cipherkey",
        "cipherkeylen", "asympubkey", "asympubkeylen",    "hmackey",      "hmackeylen", "lttdeleopreset", "master",
        "slave",        "clearDF"};

    // Master comes first: setFlag relies on it when only the master is meant.
    QN_CONF_CONN *both[2] = {Master, Slave};
    for (QN_CONF_CONN *c : both) {
        // The defaults must be in place before the scan so that a keepalive, tunnel count or
        // ProtoVer in the text replaces them.
        c->KeepaliveInterval = g_ConDefaultKeepaliveInterval.load(std::memory_order_relaxed);
        c->KeepaliveTimeout = g_ConDefaultKeepaliveTimeout.load(std::memory_order_relaxed);
        c->TcpTunNum = 1;
        c->UdpTunNum = 1;
        c->ProtoVersion = 2;
    }
    // The key texts wait here until the scan is over, because a key and its length may come in
    // either order and cryptsuite may follow both. A key that is never given stays an empty text.
    char cipherKey[kCipherKeyTextLen] = {};
    char hmacKey[kHmacKeyTextLen] = {};
    char asymKey[kAsymKeyTextLen] = {};
    // The key texts leave no copy on the stack, whichever way the conversion ends.
    struct Wipe {
        char *A, *B, *C;
        std::string *T;
        // Runs on every return below. The object is declared after the buffers and the text and is
        // therefore destroyed before them, while they can still be written. explicit_bzero is used
        // since a plain memset just before the end of their life may be optimised away.
        ~Wipe()
        {
            explicit_bzero(A, kCipherKeyTextLen);
            explicit_bzero(B, kHmacKeyTextLen);
            explicit_bzero(C, kAsymKeyTextLen);
            explicit_bzero(&(*T)[0], T->size());
        }
    } wipe{cipherKey, hmacKey, asymKey, &text};
    bool masterSeen = false;
    bool slaveSeen = false;

    // Without Both the loop stops after its first record, which is the master.
    auto setFlag = [&](uint16_t Bit, bool On, bool Both) {
        for (QN_CONF_CONN *c : both) {
            c->Flags = static_cast<uint16_t>(On ? (c->Flags | Bit) : (c->Flags & ~Bit));
            if (!Both)
                break;
        }
    };
    // The logged number is 200 plus the index of the key, which identifies it even when it was
    // shortened: 211 is mode. The quoted text runs to the end of the command, hence the masking.
    auto invalid = [](int Line, const char *Key) {
        TEXT_ERR("[line:%d]Invalid cmd \"%s\" \n", Line, Masked(Key).c_str());
    };

    int ret = Scan(text, kKeys, sizeof(kKeys) / sizeof(kKeys[0]), false, __func__, true,
                   [&](int K, const char *Key, const char *Eq) -> const char * {
                       const char *p = nullptr;
                       uint64_t v = 0;
                       switch (K) {
                       case K_LOCALIP:
                       case K_PEERIP: {
                           uint32_t a = 0;
                           int why = 0;
                           // Addresses go to the master record only, as do the ids, ipv6ltt,
                           // clearDF and the crypto settings. The slave keeps what it came in
                           // with.
                           p = Ip4(Eq + 1, static_cast<uint32_t>(strlen(Eq + 1)), &a, &why);
                           if (p == nullptr) {
                               if (why == -1)
                                   TEXT_ERR("[line:%d]Invalid cmd \"%s\"", 200 + K, Masked(Key).c_str());
                               else
                                   TEXT_ERR("Invalid ipaddr\n");
                               return nullptr;
                           }
                           (K == K_LOCALIP ? Master->LocalIp4 : Master->PeerIp4).Ip = a;
                           return p;
                       }
                       case K_LOCALIP6:
                       case K_PEERIP6: {
                           QN_IN6_ADDR a;
                           p = QN_SafeStrGetIp6Addr(Eq + 1, QN_IP6_ADDR_STR_LEN, &a);
                           if (p == nullptr) {
                               TEXT_ERR("[line:%d]Invalid cmd \"%s\"", 200 + K, Masked(Key).c_str());
                               return nullptr;
                           }
                           (K == K_LOCALIP6 ? Master->LocalIp6 : Master->PeerIp6).Ip6 = a;
                           return p;
                       }
                       case K_IPV6LTT:
                           p = Num(Eq + 1, &v);
                           // Strictly 0 or 1, as for c2ptype. The switches from persistent on take
                           // any number and treat whatever is not 0 as on.
                           if (p == nullptr || v > 1) {
                               TEXT_ERR("[line:%d]Invalid cmd \"%s\"", 200 + K, Masked(Key).c_str());
                               return nullptr;
                           }
                           setFlag(QN_CONF_CONN_IPV6_LTT, v != 0, false);
                           return p;
                       case K_PORTSEED:
                           p = Num(Eq + 1, &v);
                           if (p == nullptr || v > 63) {
                               TEXT_ERR("[line:%d]Invalid cmd \"%s\" ([0-63])\n", 200 + K, Masked(Key).c_str());
                               return nullptr;
                           }
                           // Shared by both records, like the protocol version, mode, session id,
                           // time stamp and probe time-out: the two connections of a pair must not
                           // differ in them.
                           Master->PortSeed = Slave->PortSeed = static_cast<uint8_t>(v);
                           return p;
                       case K_VPNID:
                       case K_CUSTOMERID:
                       case K_PEERHOSTID:
                           p = Num(Eq + 1, &v);
                           if (p == nullptr || v > UINT32_MAX) {
                               TEXT_ERR("[line:%d]Invalid cmd \"%s\"", 200 + K, Masked(Key).c_str());
                               return nullptr;
                           }
                           (K == K_VPNID        ? Master->VpnId
                            : K == K_CUSTOMERID ? Master->CustomerId
                                                : Master->PeerHostId) = static_cast<uint32_t>(v);
                           return p;
                       case K_PROTOVER:
                           p = Num(Eq + 1, &v);
                           if (p == nullptr || v > 2) {
                               TEXT_ERR("[line:%d]Invalid cmd \"%s\" ([0-2])\n", 200 + K, Masked(Key).c_str());
                               return nullptr;
                           }
                           Master->ProtoVersion = Slave->ProtoVersion = static_cast<uint8_t>(v);
                           return p;
                       case K_C2PTYPE:
                           p = Num(Eq + 1, &v);
                           if (p == nullptr || v > 1) {
                               TEXT_ERR("[line:%d]Invalid cmd \"%s\" (0|1)\n", 200 + K, Masked(Key).c_str());
                               return nullptr;
                           }
                           setFlag(QN_CONF_CONN_C2P, v != 0, true);
                           return p;
                       case K_MODE:
                       case K_SESSIONID:
                           p = Num(Eq + 1, &v);
                           if (p == nullptr || v > UINT32_MAX) {
                               invalid(200 + K, Key);
                               return nullptr;
                           }
                           for (QN_CONF_CONN *c : both)
                               (K == K_MODE ? c->Mode : c->SessionId) = static_cast<uint32_t>(v);
                           return p;
                       case K_TIMESTAMP:
                           p = Num(Eq + 1, &v);
                           // No range test: every 64-bit value is a possible time stamp.
                           if (p == nullptr) {
                               invalid(200 + K, Key);
                               return nullptr;
                           }
                           Master->TimeStamp = Slave->TimeStamp = v;
                           return p;
                       case K_PERSISTENT:
                       case K_RECREATE:
                       case K_L2ONLY:
                       case K_LTTDELEOPRESET: {
                           p = Num(Eq + 1, &v);
                           if (p == nullptr) {
                               invalid(200 + K, Key);
                               return nullptr;
                           }
                           // Four switches share one reading; only the bit differs. "persistent=2"
                           // sets the bit as 1 does, 0 clears it in both records.
                           const uint16_t bit = K == K_PERSISTENT ? QN_CONF_CONN_PERSISTENT
                                                : K == K_RECREATE ? QN_CONF_CONN_RECREATE
                                                : K == K_L2ONLY   ? QN_CONF_CONN_L2_ONLY_ENCAP_IP_HDR
                                                                  : QN_CONF_CONN_LTT_DEL_EOP_RESET;
                           setFlag(bit, v != 0, true);
                           return p;
                       }
                       case K_PROBETIMEOUT:
                           p = Num(Eq + 1, &v);
                           // 120 is the largest probe time-out taken, and it fits the 8-bit field.
                           if (p == nullptr || v > 120) {
                               TEXT_ERR("[line:%d]Invalid cmd \"%s\" max(%u) \n", 200 + K, Masked(Key).c_str(), 120U);
                               return nullptr;
                           }
                           Master->ProbeTimeout = Slave->ProbeTimeout = static_cast<uint8_t>(v);
                           return p;
                       case K_CRYPTSUITE:
                           p = Num(Eq + 1, &v);
                           if (p == nullptr || v > 7) {
                               // The value is cut to 1000 for the log only, since it was read as
                               // 64 bits and the format prints an int.
                               TEXT_ERR("Invalid cmd \"%s\" (p=%p, max=%d, tmp=%d)\n", Masked(Key).c_str(),
                                        static_cast<const void *>(Key), 8, static_cast<int>(v > 1000 ? 1000 : v));
                               return nullptr;
                           }
                           // A suite of 0 makes the end of the conversion skip the key texts
                           // altogether, whatever keys and lengths were given.
                           Master->CryptoConf.CryptoSuite = static_cast<uint32_t>(v);
                           return p;
                       case K_ENCRYPTALGO:
                           p = Num(Eq + 1, &v);
                           if (p == nullptr || v > 4) {
                               TEXT_ERR("Invalid cmd \"%s\" (max %d)\n", Masked(Key).c_str(), 5);
                               return nullptr;
                           }
                           Master->CryptoConf.EncryptAlgo = static_cast<uint32_t>(v);
                           return p;
                       case K_CIPHERKEY:
                       case K_ASYMPUBKEY:
                       case K_HMACKEY: {
                           // buf and room must be chosen by the same test, or a text could be
                           // copied with the room of another buffer.
                           char *buf = K == K_CIPHERKEY ? cipherKey : K == K_HMACKEY ? hmacKey : asymKey;
                           const uint32_t room = K == K_CIPHERKEY ? kCipherKeyTextLen
                                                 : K == K_HMACKEY ? kHmacKeyTextLen
                                                                  : kAsymKeyTextLen;
                           p = QN_SafeStrGetStr(Eq + 1, buf, room);
                           // Too long for its field, or not hexadecimal: refused before anything is decoded.
                           if (p == nullptr || !IsHexText(buf)) {
                               // Removes what was copied of the refused text at once, before
                               // anything is logged.
                               memset(buf, 0, room);
                               TEXT_ERR("Invalid cmd \"%s\" \n", Masked(Key).c_str());
                               return nullptr;
                           }
                           return p;
                       }
                       case K_CIPHERKEYLEN:
                       case K_ASYMPUBKEYLEN:
                       case K_HMACKEYLEN:
                           p = Num(Eq + 1, &v);
                           // Only a first bound, so that the value fits its byte. The real limit
                           // is the comparison with the key text after the scan: 200 would need
                           // 400 characters, more than any of the buffers holds.
                           if (p == nullptr || v > 254) {
                               TEXT_ERR("Invalid cmd \"%s\" (max %d)\n", Masked(Key).c_str(), 255);
                               return nullptr;
                           }
                           (K == K_CIPHERKEYLEN ? Master->CryptoConf.CipherKeyLen
                            : K == K_HMACKEYLEN ? Master->CryptoConf.HmacKeyLen
                                                : Master->CryptoConf.AsymPubKeyLen) = static_cast<uint8_t>(v);
                           return p;
                       case K_MASTER:
                       case K_SLAVE: {
                           // The character after "=" (a "{") is skipped unread; the block ends at the first "}".
                           const char *open = Eq[1] != '\0' ? Eq + 2 : nullptr;
                           // Searches the whole remaining command, so a block cannot hold a "}" of
                           // its own. "master={}" is an empty block: it is accepted and leaves the
                           // record with its defaults and id word.
                           const char *close = open != nullptr ? strchr(open, '}') : nullptr;
                           if (close == nullptr) {
                               TEXT_ERR("[line:%d]Invalid cmd \"%s\"\n", 200 + K, Masked(Key).c_str());
                               return nullptr;
                           }
                           QN_CONF_CONN *rec = K == K_MASTER ? Master : Slave;
                           // The length handed over stops short of the brace, so the inner scan
                           // cannot run into the pairs that follow the block.
                           if (_QN_CmdToConnConfSingle(open, static_cast<int>(close - open), rec) != 0) {
                               if (K == K_MASTER)
                                   TEXT_ERR("config master conn failed \n");
                               else
                                   TEXT_ERR("config slave conn failed \n");
                               return nullptr;
                           }
                           if (K == K_MASTER) {
                               // Marked only after the block was read successfully. The slave
                               // record never gets this bit, which tells the two apart.
                               rec->Flags |= QN_CONF_CONN_MASTER;
                               masterSeen = true;
                           } else {
                               slaveSeen = true;
                           }
                           // Skips tabs as well, which the scanner itself does not do between
                           // pairs.
                           return SkipBlanks(close + 1);
                       }
                       // Only clearDF is left for this branch. It sits in Flags2, so setFlag,
                       // which works on Flags, cannot serve it.
                       default:
                           p = Num(Eq + 1, &v);
                           if (p == nullptr) {
                               TEXT_ERR("[line:%d]Invalid cmd \"%s\"", 200 + K, Masked(Key).c_str());
                               return nullptr;
                           }
                           Master->Flags2 = static_cast<uint8_t>(v != 0 ? (Master->Flags2 | QN_CONF_CONN_CLEAR_DF)
                                                                        : (Master->Flags2 & ~QN_CONF_CONN_CLEAR_DF));
                           return p;
                       }
                   });
    if (ret != 0)
        return ret;
    // A command without a master block is refused even when all else in it was right, an empty
    // command included.
    if (!masterSeen) {
        TEXT_ERR("No masterconn config\n");
        return -EINVAL;
    }
    if (slaveSeen) {
        // The two records point at each other through their id words. This has to wait for the end
        // of the scan because the blocks may come in either order.
        Master->BuddyConnId = Slave->IdWord;
        Slave->BuddyConnId = Master->IdWord;
    }
    // An id word of 0 stands for "no buddy". A slave whose netid, label and vni are all 0 would
    // leave the master looking like a single connection, so such a pair is refused.
    if ((Master->BuddyConnId != 0) != slaveSeen) {
        TEXT_ERR("No buddyConnId in dupconn\n");
        return -EINVAL;
    }
    QN_CONF_CRYPTO *cc = &Master->CryptoConf;
    if (cc->CryptoSuite != 0) {
        const size_t asymLen = strlen(asymKey);
        // The text must be exactly twice the stated length, which also refuses an odd number of
        // digits: 32 bytes need 64 characters. This equality is what keeps HexDecode inside both
        // the text and the key field, so it must come before the call. A missing key passes with a
        // length of 0 and decodes nothing.
        if (asymLen != 2U * cc->AsymPubKeyLen) {
            TEXT_ERR("AsymPubKeylen error, string len is %zu, keylen is %d\n", asymLen, cc->AsymPubKeyLen);
            return -EINVAL;
        }
        HexDecode(asymKey, cc->AsymPubKey, cc->AsymPubKeyLen);
        // Same check for the next key. The keys are decoded one after another, so when this one
        // fails the asymmetric key is already in the record.
        const size_t cipherLen = strlen(cipherKey);
        if (cipherLen != 2U * cc->CipherKeyLen) {
            TEXT_ERR("ciperKeylen error, string len is %u, keylen is %u\n", static_cast<unsigned>(cipherLen),
                     static_cast<unsigned>(cc->CipherKeyLen));
            return -EINVAL;
        }
        HexDecode(cipherKey, cc->CipherKey, cc->CipherKeyLen);
        const size_t hmacLen = strlen(hmacKey);
        if (hmacLen != 2U * cc->HmacKeyLen) {
            TEXT_ERR("hmacKeylen error, string len is %u, keylen is %u\n", static_cast<unsigned>(hmacLen),
                     static_cast<unsigned>(cc->HmacKeyLen));
            return -EINVAL;
        }
        HexDecode(hmacKey, cc->HmacKey, cc->HmacKeyLen);
    }
    // The caller learns from 1 that Slave was filled; with 0 it holds only defaults and the shared
    // settings.
    return slaveSeen ? 1 : 0;
}

// Reads a new path for one connection: the three id parts that name it and the link list, with
// session id, initial round trip and time stamp. No key is required, so a text without pairs
// returns 0 and leaves Path as it was; the caller has to zero it first.
int QN_CmdToConnPathConf(const char *CmdStr, int Len, QN_CONF_LINK_PATH *Path)
{
    if (CmdStr == nullptr || Path == nullptr)
        return -EINVAL;
    const std::string text = Bounded(CmdStr, Len);
    return Scan(text, kPathKeys, sizeof(kPathKeys) / sizeof(kPathKeys[0]), true, __func__, false,
                [&](int K, const char *Key, const char *Eq) -> const char * {
                    const char *p = nullptr;
                    uint64_t v = 0;
                    switch (K) {
                    case PK_NETID:
                        return IdPart(Eq, Key, 0, &Path->IdWord);
                    case PK_LABEL:
                        return IdPart(Eq, Key, 1, &Path->IdWord);
                    case PK_VNI:
                        return IdPart(Eq, Key, 2, &Path->IdWord);
                    case PK_LINK:
                        // Adds to the LinkNum already in the record, which is why that must start
                        // at 0.
                        return LinkList(Eq, Key, Path->Path, &Path->LinkNum);
                    case PK_SESSIONID:
                        p = Field(Eq, UINT32_MAX, &Path->SessionId);
                        if (p == nullptr)
                            TEXT_ERR("[line:%d]Invalid cmd \"%s\" \n", 300 + K, Key);
                        return p;
                    case PK_INITRTT:
                        p = Field(Eq, 65534, &Path->InitRtt);
                        if (p == nullptr)
                            TEXT_ERR("Invalid cmd \"%s\" (max %d)\n", Key, 65535);
                        return p;
                    // Only the time stamp is left here, and it may use all 64 bits.
                    default:
                        p = Num(Eq + 1, &v);
                        if (p == nullptr) {
                            TEXT_ERR("[line:%d]Invalid cmd \"%s\" \n", 300 + K, Key);
                            return nullptr;
                        }
                        Path->TimeStamp = v;
                        return p;
                    }
                });
}

// Fills one address entry of a host. The grammar is that of Scan in a loop of its own, which does
// not end at a brace. Type and VpnId are set before reading, the other fields only by their keys,
// and the address bits are added to the Flags that came in. On -EINVAL the entry may be partly
// filled.
int QN_CmdToHostIpEntry(uint8_t Type, const char *CmdStr, int Len, QN_CONF_LINK_IP_ENTRY *Entry)
{
    if (CmdStr == nullptr || Entry == nullptr) {
        TEXT_ERR("Invalid command:CmdStr=%p,LinkIpEntry=%p\n", static_cast<const void *>(CmdStr),
                 static_cast<void *>(Entry));
        return -EINVAL;
    }
    enum { H_CPEID, H_POPID, H_CUSTOMERID, H_VPNID, H_IPID, H_IPADDR, H_IP6ADDR };
    // Must follow the enum above. "ip" alone means ipid; "ipa" and "ip6" are the shortest forms
    // for the two addresses.
    static const char *const kKeys[] = {"cpeid", "popid", "customerid", "vpnid", "ipid", "ipaddr", "ip6addr"};
    Entry->Type = Type;
    Entry->VpnId = 0;
    const std::string text = Bounded(CmdStr, Len);
    const char *p = text.c_str();
    while (p != nullptr && *p != '\0') {
        if (*p == ' ') {
            p++;
            continue;
        }
        const char *eq = strchr(p, '=');
        // As in Scan, a rest without "=" is ignored and the conversion succeeds.
        if (eq == nullptr)
            break;
        const int k = MatchKey(p, static_cast<size_t>(eq - p), kKeys, sizeof(kKeys) / sizeof(kKeys[0]));
        const char *key = p;
        uint64_t v = 0;
        switch (k) {
        case H_CPEID:
        case H_POPID:
            // cpeid and popid are two names for one field, so the later of them wins. It holds 24
            // bits.
            p = Field(eq, 0xFFFFFFU, &Entry->SiteId);
            if (p == nullptr)
                TEXT_ERR("Invalid cmd \"%s\"(max %u)", key, 16777216U);
            break;
        case H_CUSTOMERID:
        case H_VPNID:
            p = Field(eq, UINT32_MAX, k == H_CUSTOMERID ? &Entry->CustomerId : &Entry->VpnId);
            if (p == nullptr)
                TEXT_ERR("Invalid cmd \"%s\" ", key);
            break;
        case H_IPID:
            p = Field(eq, 127, &Entry->SiteIpId);
            if (p == nullptr)
                TEXT_ERR("Invalid cmd \"%s\" (max %u)", key, 128U);
            break;
        case H_IPADDR: {
            uint32_t a = 0;
            int why = 0;
            p = Ip4(eq + 1, QN_IP4_ADDR_STR_LEN, &a, &why);
            if (p == nullptr) {
                if (why == -1)
                    TEXT_ERR("[line:%d]Invalid cmd \"%s\"", 401, key);
                else
                    TEXT_ERR("Invalid ipaddr\n");
                break;
            }
            Entry->Ip4Addr = a;
            // An entry may carry both families. The flag is set only once the address is stored,
            // so a set bit means the field beside it is valid.
            Entry->Flags |= QN_CONF_LINK_IP_HAS_IPV4;
            break;
        }
        case H_IP6ADDR: {
            QN_IN6_ADDR a;
            p = QN_SafeStrGetIp6Addr(eq + 1, QN_IP6_ADDR_STR_LEN, &a);
            if (p == nullptr) {
                TEXT_ERR("[line:%d]Invalid cmd \"%s\"", 402, key);
                break;
            }
            Entry->Ip6Addr = a;
            Entry->Flags |= QN_CONF_LINK_IP_HAS_IPV6;
            break;
        }
        default:
            TEXT_ERR("Covert to dpconf failed, Invalid command:%s", key);
            p = nullptr;
            break;
        }
        (void)v;
        // The breaks above leave only the switch. Every failure sets p to null, and this turns it
        // into the error.
        if (p == nullptr)
            return -EINVAL;
    }
    return 0;
}

// Converts one link command. As in QN_CmdToHostIpEntry the loop runs to the end of the text, a
// null p marks a failed pair, and pairs read earlier stay stored, so Link is usable only when 0
// comes back.
int QN_CmdToLinkConf(const char *CmdStr, int Len, QN_CONF_LINK *Link)
{
    if (CmdStr == nullptr || Link == nullptr) {
        TEXT_ERR("Invalid command:CmdStr=%p,Link=%p\n", static_cast<const void *>(CmdStr), static_cast<void *>(Link));
        return -EINVAL;
    }
    enum {
        L_NETID,
        L_LINKID,
        L_MODE,
        L_PROTOVER,
        L_THRESH,
        L_TYPE,
        L_WANID,
        L_LOCALVPNID,
        L_PEERWANID,
        L_PEERVPNID,
        L_PEERHOSTID,
        L_PEERCUSTOMERID,
        L_ROLE,
        L_SRCPORT,
        L_DSTPORT,
        L_ISIPV6,
        L_LEASED,
        L_SIMULATE,
        L_KEEPALIVE,
    };
    // In the order of the enum above. Shortened keys follow it as well: "L" is LinkId, "Lo"
    // LocalVpnId and "Le" Leased, while "Peer" means PeerWanId.
    static const char *const kKeys[] = {"NetId",      "LinkId",         "Mode",       "ProtoVer",  "Thresh",
                                        "Type",       "WanId",          "LocalVpnId", "PeerWanId", "PeerVpnId",
                                        "PeerHostId", "PeerCustomerId", "Role",       "SrcPort",   "DstPort",
                                        "IsIPv6",     "Leased",         "Simulate",   "Keepalive"};
    // Ports, keep-alive pair and VPN ids get their defaults before the text is read. The other
    // fields and the flag bits keep what the caller put there unless their key appears.
    Link->LocalSitePort = g_ConUdpPort;
    Link->PeerSitePort = g_ConUdpPort;
    QN_ConnLinkKeepaliveDefaults(&Link->KeepaliveInterval, &Link->KeepaliveTimeout);
    Link->LocalVpnId = 0;
    Link->PeerVpnId = 0;
    const std::string text = Bounded(CmdStr, Len);
    const char *p = text.c_str();
    while (p != nullptr && *p != '\0') {
        if (*p == ' ') {
            p++;
            continue;
        }
        const char *eq = strchr(p, '=');
        if (eq == nullptr)
            break;
        const int k = MatchKey(p, static_cast<size_t>(eq - p), kKeys, sizeof(kKeys) / sizeof(kKeys[0]));
        const char *key = p;
        uint64_t v = 0;
        // Works on p and v of the current round by reference, so a refused value ends the
        // conversion through the common test after the switch. Only the given bit of Flags
        // changes.
        auto flagBit = [&](uint8_t Bit) {
            p = Num(eq + 1, &v);
            if (p == nullptr || v > 1) {
                TEXT_ERR("Invalid cmd \"%s\" (0|1)\n", key);
                p = nullptr;
                return;
            }
            Link->Flags = static_cast<uint8_t>(v != 0 ? (Link->Flags | Bit) : (Link->Flags & ~Bit));
        };
        switch (k) {
        case L_NETID:
        case L_LINKID:
            p = Num(eq + 1, &v);
            // Here the bounds are the first values refused: NetId goes to 255 and LinkId to
            // 16777215, the 8 and 24 bits of the ids.
            if (p == nullptr || v >= (k == L_NETID ? 256U : 16777216U)) {
                TEXT_ERR("Invalid cmd \"%s\" (max %u)\n", key, k == L_NETID ? 256U : 16777216U);
                p = nullptr;
                break;
            }
            // Both ids are always set together, so the one not given is read back first. That lets
            // NetId and LinkId come in any order.
            if (k == L_NETID)
                QN_ConfLinkSetIds(Link, static_cast<uint8_t>(v), QN_ConfLinkId(Link));
            else
                QN_ConfLinkSetIds(Link, QN_ConfLinkNetId(Link), static_cast<uint32_t>(v));
            break;
        case L_MODE:
            p = Field(eq, 2, &Link->Mode);
            if (p == nullptr)
                TEXT_ERR("Invalid cmd \"%s\" (Mode exceed should <= 2)\n", key);
            break;
        case L_PROTOVER:
            p = Field(eq, 2, &Link->ProtoVersion);
            if (p == nullptr)
                TEXT_ERR("Invalid cmd \"%s\" (ProtoVer exceed should <= 2)\n", key);
            break;
        case L_THRESH:
            p = Field(eq, 99, &Link->Thresh);
            if (p == nullptr)
                TEXT_ERR("Invalid cmd \"%s\" (max 100)\n", key);
            break;
        case L_TYPE: {
            p = Num(eq + 1, &v);
            if (p == nullptr || v > 2) {
                TEXT_ERR("Invalid cmd \"%s\" (max %d)\n", key, 3);
                p = nullptr;
                break;
            }
            // The old type must be cleared before the new one is put in: with a plain OR, type 2
            // after type 1 would give 3, which the range test above does not allow.
            Link->Flags = static_cast<uint8_t>((Link->Flags & ~QN_CONF_LINK_TYPE_MASK) |
                                               (static_cast<uint8_t>(v) << QN_CONF_LINK_TYPE_SHIFT));
            break;
        }
        case L_WANID:
        case L_PEERWANID:
            // The logged bound is the first refused value, 128; the VPN ids below take their
            // logged 9999 itself.
            p = Field(eq, 127, k == L_WANID ? &Link->WanId : &Link->PeerSiteIpId);
            if (p == nullptr)
                TEXT_ERR("Invalid cmd \"%s\" (max %d)\n", key, 128);
            break;
        case L_LOCALVPNID:
        case L_PEERVPNID:
            p = Field(eq, 9999, k == L_LOCALVPNID ? &Link->LocalVpnId : &Link->PeerVpnId);
            if (p == nullptr)
                TEXT_ERR("Invalid cmd \"%s\" (max %d)\n", key, 9999);
            break;
        case L_PEERHOSTID:
            p = Field(eq, 0xFFFFFFU, &Link->PeerSiteId);
            if (p == nullptr)
                TEXT_ERR("Invalid cmd \"%s\" (max %d)\n", key, 16777216);
            break;
        case L_PEERCUSTOMERID:
            p = Field(eq, UINT32_MAX, &Link->PeerCustomerId);
            if (p == nullptr)
                TEXT_ERR("Invalid cmd \"%s\"\n", key);
            break;
        case L_ROLE:
            flagBit(QN_CONF_LINK_ROLE);
            break;
        case L_SRCPORT:
        case L_DSTPORT:
            // Replaces the default from g_ConUdpPort for that end only. 65534 is the highest port
            // taken.
            p = Field(eq, 65534, k == L_SRCPORT ? &Link->LocalSitePort : &Link->PeerSitePort);
            if (p == nullptr)
                TEXT_ERR("Invalid cmd \"%s\" (max %d)\n", key, 65535);
            break;
        case L_ISIPV6:
            flagBit(QN_CONF_LINK_IPV6);
            break;
        case L_LEASED:
            flagBit(QN_CONF_LINK_LEASED);
            break;
        case L_SIMULATE:
            flagBit(QN_CONF_LINK_SIMU);
            break;
        case L_KEEPALIVE:
            // The pair is already in the record when the bound is tested, because KeepalivePair
            // checks each number only against 254. A pair refused below therefore stays in Link,
            // one more reason to drop the record after an error.
            p = KeepalivePair(eq, &Link->KeepaliveInterval, &Link->KeepaliveTimeout);
            if (p == nullptr) {
                TEXT_ERR("Invalid cmd \"%s\" (should be 0-255)\n", key);
            } else if (!QN_LinkKeepaliveInBound(Link->KeepaliveInterval, Link->KeepaliveTimeout)) {
                // The link's windows are derived over this bound only.
                TEXT_ERR("Invalid cmd \"%s\" (interval 1-20, timeout twice the interval to 128)\n", key);
                p = nullptr;
            }
            break;
        default:
            TEXT_ERR("Invalid command:%s\n", key);
            p = nullptr;
            break;
        }
        // The one place where a failed pair leaves the loop; any new case has to set p to null to
        // be refused, and to a position after its value otherwise.
        if (p == nullptr)
            return -EINVAL;
    }
    return 0;
}
