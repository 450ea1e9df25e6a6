// The set text command language of dispatch module 6: one command per line, parsed into a
// QN_CONF_IPSET and run through QN_IPSetConfig, and the text dump of one set or all sets
// (request type 10).
//
// Every element parser reads within the given length only and returns the characters it
// consumed (the element and the blanks behind it), or -EINVAL.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "ipset/src/qn_ipset_internal.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_safe_str.h"

// The words up to "strict" are compared as whole words without regard to case. The three that end
// in "=" are prefixes of a longer word and are compared with case.
#define QN_STR_IPSET_OP_TYPE_CREATE "create"
#define QN_STR_IPSET_OP_TYPE_DESTROY "destroy"
#define QN_STR_IPSET_OP_TYPE_FLUSH "flush"
#define QN_STR_IPSET_OP_TYPE_RENAME "rename"
#define QN_STR_IPSET_OP_TYPE_DIFF "diff"
#define QN_STR_IPSET_OP_TYPE_MOVE "move"
#define QN_STR_IPSET_OP_TYPE_ADD_ENTRY "add"
#define QN_STR_IPSET_OP_TYPE_DEL_ENTRY "del"
#define QN_STR_IPSET_OP_TYPE_TEST_ENTRY "test"
#define QN_STR_IPSET_OP_TYPE_SET_VERSION "set_version"
#define QN_STR_IPSET_DESTROY_RECURSE "recurse"
#define QN_STR_IPSET_QUERY_OPTION_IGNORE_TIMEOUT "ignore_timeout"
#define QN_STR_IPSET_QUERY_OPTION_STRICT "strict"
#define QN_STR_IPSET_ENTRY_TIMEOUT "timeout="
#define QN_STR_IPSET_ENTRY_EXT_POLICYID "policyid="
#define QN_STR_IPSET_ENTRY_EXT_DOMAIN "domain="

// Request types of dispatch module 6.
enum {
    QN_DISPATCH_TYPE_IPSET_UNSPEC = 0,
    QN_DISPATCH_TYPE_IPSET_CREATE_IPSET = 1,
    QN_DISPATCH_TYPE_IPSET_GET_IPSET = 10,
    QN_DISPATCH_TYPE_IPSET_SET_VERSION = 11,
    // Exclusive upper bound for the range check in the dispatch function; it has to stay above the
    // highest request type.
    QN_DISPATCH_TYPE_IPSET_MAX = 12,
};

// The limit includes the terminator, so a line ended by a newline may have up to 511 characters.
#define QN_IPSET_CMD_LINE_MAX 512U

namespace {

// A bounded view of the line being parsed.
struct Text {
    const char *P;
    size_t N;
};

// Counts leading blanks without passing N or a zero byte. The cast is needed because isspace is
// undefined for negative char values. A carriage return counts as a blank, so lines ending in CR
// LF parse normally.
size_t SkipBlanks(const char *P, size_t N)
{
    size_t i = 0;
    while (i < N && P[i] != '\0' && isspace(static_cast<unsigned char>(P[i])))
        i++;
    return i;
}

// Length of the word at P; 0 means that the text has ended or that P stands on a blank. Callers
// skip blanks first, so for them 0 means nothing is left.
size_t WordLen(const char *P, size_t N)
{
    size_t i = 0;
    while (i < N && P[i] != '\0' && !isspace(static_cast<unsigned char>(P[i])))
        i++;
    return i;
}

// Lengths are compared first, so neither "creat" nor "creates" passes for "create", and an empty
// word matches no keyword.
bool Keyword(const char *P, size_t Len, const char *Key)
{
    return Len == strlen(Key) && strncasecmp(P, Key, Len) == 0;
}

// Characters consumed by a word and the blanks behind it.
int Consumed(const char *P, size_t N, size_t Word)
{
    // Swallowing the blanks lets the next parser start right on its word. For "create  web" with
    // Word 6, the result is 8.
    return static_cast<int>(Word + SkipBlanks(P + Word, N - Word));
}

// Both results are negative, so a caller that does not care about the reason tests for below 0. A
// successful read takes at least one character and is therefore always above 0.
constexpr int kNoNumber = -1;
constexpr int kTooLarge = -2;

// A number the way strtoull reads it, within the word at P: the characters it took, kNoNumber
// when no digit is there, or kTooLarge when it is above Max (a number is never cut to fit).
int ReadNumber(const char *P, size_t N, int Base, unsigned long long Max, unsigned long long *Out)
{
    // The word is copied because strtoull needs a terminated string and would otherwise skip
    // blanks into the next word. Signs are refused here, as strtoull would accept "-1" and wrap it
    // to the largest value.
    const std::string word(P, WordLen(P, N));
    if (word.empty() || word[0] == '-' || word[0] == '+')
        return kNoNumber;
    char *end = nullptr;
    // strtoull reports overflow by returning the largest value, which is also a legal number, so
    // only errno tells them apart, and it has to be cleared first.
    errno = 0;
    const unsigned long long v = strtoull(word.c_str(), &end, Base);
    if (end == word.c_str())
        return kNoNumber;
    if (errno == ERANGE || v > Max)
        return kTooLarge;
    *Out = v;
    // Reading may stop inside the word: "80abc" in base 10 stores 80 and returns 2. With base 0,
    // "0x10" is 16 and "010" is 8.
    return static_cast<int>(end - word.c_str());
}

} // namespace

// Reads the operation word and returns how far the caller may advance. For "  add web" that is 2
// blanks, 3 letters and 1 blank, so 6. Op is written only when the word is known.
int _QN_IPSetOpParse(const char *P, size_t N, uint8_t *Op)
{
    if (P == nullptr || N == 0) {
        QN_IPSET_WARN("Ipset operation parse failed (empty string or wrong string length).");
        return -EINVAL;
    }
    size_t lead = SkipBlanks(P, N);
    size_t w = WordLen(P + lead, N - lead);
    if (w == 0) {
        QN_IPSET_WARN("Ipset operation parse failed (empty string except whitespace): %.*s.", static_cast<int>(N), P);
        return -EINVAL;
    }
    // An operation added here also needs its case in QN_IPSetCmdParse; without one it falls into
    // the default branch there and its arguments are read as an entry.
    static const struct {
        const char *Word;
        uint8_t Op;
    } ops[] = {
        {QN_STR_IPSET_OP_TYPE_CREATE, QN_CONF_IPSET_OP_TYPE_CREATE},
        {QN_STR_IPSET_OP_TYPE_DESTROY, QN_CONF_IPSET_OP_TYPE_DESTROY},
        {QN_STR_IPSET_OP_TYPE_FLUSH, QN_CONF_IPSET_OP_TYPE_FLUSH},
        {QN_STR_IPSET_OP_TYPE_RENAME, QN_CONF_IPSET_OP_TYPE_RENAME},
        {QN_STR_IPSET_OP_TYPE_DIFF, QN_CONF_IPSET_OP_TYPE_DIFF},
        {QN_STR_IPSET_OP_TYPE_MOVE, QN_CONF_IPSET_OP_TYPE_MOVE},
        {QN_STR_IPSET_OP_TYPE_ADD_ENTRY, QN_CONF_IPSET_OP_TYPE_ADD_ENTRY},
        {QN_STR_IPSET_OP_TYPE_DEL_ENTRY, QN_CONF_IPSET_OP_TYPE_DEL_ENTRY},
        {QN_STR_IPSET_OP_TYPE_TEST_ENTRY, QN_CONF_IPSET_OP_TYPE_TEST_ENTRY},
        {QN_STR_IPSET_OP_TYPE_SET_VERSION, QN_CONF_IPSET_OP_TYPE_SET_VERSION},
    };
    for (const auto &o : ops) {
        if (Keyword(P + lead, w, o.Word)) {
            *Op = o.Op;
            return static_cast<int>(lead) + Consumed(P + lead, N - lead, w);
        }
    }
    QN_IPSET_WARN("Ipset operation parse failed (wrong operation type string): %.*s.", static_cast<int>(w), P + lead);
    return -EINVAL;
}

// Takes options in any order and repeated until a word is not one. That word is left for the
// caller and is no error, so the result is never negative. A set called "strict" cannot be named
// directly after "test", because the word is taken as the option.
int _QN_IPSetQueryOptionParse(const char *P, size_t N, QN_CONF_IPSET_QUERY_OPTION *Opt)
{
    size_t pos = SkipBlanks(P, N);
    for (;;) {
        size_t w = WordLen(P + pos, N - pos);
        if (Keyword(P + pos, w, QN_STR_IPSET_QUERY_OPTION_IGNORE_TIMEOUT))
            Opt->IgnoreTimeOut = TRUE;
        else if (Keyword(P + pos, w, QN_STR_IPSET_QUERY_OPTION_STRICT))
            Opt->IsStrict = TRUE;
        else
            break;
        pos += static_cast<size_t>(Consumed(P + pos, N - pos, w));
    }
    return static_cast<int>(pos);
}

// Copies one word, used for set names and for file paths alike. A word that does not fit together
// with its terminator is refused, never shortened, because a shortened name could match another
// set. With OutSize 4, "web" fits and "webs" does not.
int _QN_IPSetStringParse(const char *P, size_t N, char *Out, size_t OutSize)
{
    if (P == nullptr || N == 0) {
        QN_IPSET_WARN("Ipset name parse failed (empty string or wrong string length).");
        return -EINVAL;
    }
    size_t lead = SkipBlanks(P, N);
    size_t w = WordLen(P + lead, N - lead);
    if (w == 0) {
        QN_IPSET_WARN("Ipset name parse failed (empty name string).");
        return -EINVAL;
    }
    if (w >= OutSize) {
        QN_IPSET_WARN("Ipset name parse failed (name length is more than buffer length): namestr=%.*s, namelen=%zu, "
                      "bufferlen=%zu.",
                      static_cast<int>(w), P + lead, w, OutSize);
        return -EINVAL;
    }
    memcpy(Out, P + lead, w);
    Out[w] = '\0';
    return static_cast<int>(lead) + Consumed(P + lead, N - lead, w);
}

// The type number is simply the position at which the name matches, so every value below
// __QN_IPSET_TYPE_MAX is tried through QN_IPSetTypeName.
int _QN_IPSetTypeParse(const char *P, size_t N, uint8_t *Type)
{
    size_t lead = SkipBlanks(P, N);
    size_t w = WordLen(P + lead, N - lead);
    if (w == 0) {
        QN_IPSET_WARN("Ipset method parse failed (empty method string).");
        return -EINVAL;
    }
    for (uint8_t t = 0; t < __QN_IPSET_TYPE_MAX; t++) {
        if (Keyword(P + lead, w, QN_IPSetTypeName(t))) {
            *Type = t;
            return static_cast<int>(lead) + Consumed(P + lead, N - lead, w);
        }
    }
    QN_IPSET_WARN("Ipset method parse failed (wrong method string): %.*s.", static_cast<int>(w), P + lead);
    return -EINVAL;
}

// The type is required, the size is optional. The size is read with base 0, so hexadecimal works
// as well.
int _QN_IPSetCreateParamParse(const char *P, size_t N, QN_CONF_IPSET_CREATE_PARAM *Param)
{
    int ret = _QN_IPSetTypeParse(P, N, &Param->Type);
    if (ret < 0) {
        QN_IPSET_WARN("Ipset create parameters parse failed (wrong ipset type): err=%d.", ret);
        return ret;
    }
    size_t pos = static_cast<size_t>(ret);
    unsigned long long size = 0;
    // The size is only a hint for the table: the grammar keeps its low 32 bits.
    int n = ReadNumber(P + pos, N - pos, 0, ULLONG_MAX, &size);
    // With no readable number, or one beyond 64 bits, the size becomes 0 and the whole rest counts
    // as consumed, so "create" still succeeds.
    if (n < 0) {
        Param->Size = 0;
        return static_cast<int>(N);
    }
    // The cast drops the upper half: 4294967297 is stored as 1.
    Param->Size = static_cast<uint32_t>(size);
    pos += static_cast<size_t>(n);
    return static_cast<int>(pos + SkipBlanks(P + pos, N - pos));
}

// The argument is optional and an unknown word only causes a warning; it is still consumed. Unless
// "recurse" is given, RecurFlag keeps the zero that QN_IPSetCmdParse put there.
int _QN_IPSetDestroyParamParse(const char *P, size_t N, QN_CONF_IPSET_DESTROY_PARAM *Param)
{
    size_t lead = SkipBlanks(P, N);
    size_t w = WordLen(P + lead, N - lead);
    if (w == 0)
        return static_cast<int>(lead);
    if (Keyword(P + lead, w, QN_STR_IPSET_DESTROY_RECURSE))
        Param->RecurFlag = 1;
    else
        QN_IPSET_WARN("Ipset destroy paramaters parse warning (wrong destroy parameters string that we will ignore): "
                      "%.*s.",
                      static_cast<int>(w), P + lead);
    return static_cast<int>(lead) + Consumed(P + lead, N - lead, w);
}

// Reads the second set name that rename, move and diff share. Diff also requires a file path as
// its third argument, and the two consumed counts are added so that the caller sees one position.
int _QN_IPSetAdvancedOpParamParse(const char *P, size_t N, uint8_t Op, QN_CONF_IPSET_ADVANCED_OP_PARAM *Param)
{
    int ret = _QN_IPSetStringParse(P, N, Param->Name, sizeof(Param->Name));
    if (ret < 0) {
        QN_IPSET_WARN("Ipset advanced parameters parse failed (wrong ipset name): err=%d.", ret);
        return ret;
    }
    if (Op != QN_CONF_IPSET_OP_TYPE_DIFF)
        return ret;
    int more = _QN_IPSetStringParse(P + ret, N - static_cast<size_t>(ret), Param->FilePath, sizeof(Param->FilePath));
    if (more < 0) {
        QN_IPSET_WARN("Ipset advanced parameters parse failed (wrong file path): err=%d.", more);
        return more;
    }
    return ret + more;
}

// A missing or unreadable number is not an error: the version becomes 0 and only the leading
// blanks are consumed. The number may be decimal, hexadecimal or octal.
int _QN_IPSetVersionParse(const char *P, size_t N, uint64_t *Version)
{
    size_t lead = SkipBlanks(P, N);
    unsigned long long v = 0;
    int n = ReadNumber(P + lead, N - lead, 0, UINT64_MAX, &v);
    *Version = n < 0 ? 0 : static_cast<uint64_t>(v);
    if (n < 0)
        return static_cast<int>(lead);
    size_t pos = lead + static_cast<size_t>(n);
    return static_cast<int>(pos + SkipBlanks(P + pos, N - pos));
}

// "timeout=" and a number, for every kind of entry; returns the position after what it read.
size_t _QN_IPSetEntryTimeOutParse(const char *P, size_t N, QN_CONF_IPSET_ENTRY *Entry)
{
    // A return of 0 means that no time-out stands here. For "timeout=30 policyid=7" the keyword
    // takes 8 characters, the number 2 and the blank 1, so the result is 11.
    size_t klen = sizeof(QN_STR_IPSET_ENTRY_TIMEOUT) - 1;
    if (N < klen || strncmp(P, QN_STR_IPSET_ENTRY_TIMEOUT, klen) != 0)
        return 0;
    size_t pos = klen + SkipBlanks(P + klen, N - klen);
    unsigned long long t = 0;
    int n = ReadNumber(P + pos, N - pos, 10, UINT32_MAX, &t);
    // A number above 32 bits gets its own result, since storing a cut value would give the entry a
    // different life span without notice. The caller turns it into -EINVAL.
    if (n == kTooLarge)
        return QN_IPSET_PARSE_TOO_LARGE;
    // The keyword without a number is consumed and TimeOut keeps its earlier value, which is 0
    // after the caller's memset.
    if (n < 0)
        return klen;
    Entry->TimeOut = static_cast<uint32_t>(t);
    pos += static_cast<size_t>(n);
    return pos + SkipBlanks(P + pos, N - pos);
}

// "policyid=" and a number, or "domain=" and a word; returns the position after what it read.
size_t _QN_IPSetEntryExtParse(const char *P, size_t N, QN_CONF_IPSET_ENTRY_EXT *Ext)
{
    // Both forms fill Ext only after their value has been accepted, so a return of 0 leaves it
    // untouched and the caller keeps the plain entry type. At most one extension is read per call.
    size_t plen = sizeof(QN_STR_IPSET_ENTRY_EXT_POLICYID) - 1;
    size_t dlen = sizeof(QN_STR_IPSET_ENTRY_EXT_DOMAIN) - 1;
    if (N >= plen && strncmp(P, QN_STR_IPSET_ENTRY_EXT_POLICYID, plen) == 0) {
        size_t pos = plen + SkipBlanks(P + plen, N - plen);
        unsigned long long id = 0;
        int n = ReadNumber(P + pos, N - pos, 10, UINT32_MAX, &id);
        if (n == kTooLarge)
            return QN_IPSET_PARSE_TOO_LARGE;
        if (n < 0)
            return 0;
        Ext->Type = QN_CONF_IPSET_ENTRY_EXT_TYPE_POLICYID;
        Ext->PolicyId = static_cast<uint32_t>(id);
        pos += static_cast<size_t>(n);
        return pos + SkipBlanks(P + pos, N - pos);
    }
    if (N >= dlen && strncmp(P, QN_STR_IPSET_ENTRY_EXT_DOMAIN, dlen) == 0) {
        size_t pos = dlen + SkipBlanks(P + dlen, N - dlen);
        size_t w = WordLen(P + pos, N - pos);
        // The domain has to fit with its terminator; an empty or overlong one is treated as no
        // extension.
        if (w == 0 || w >= QN_IPSET_DOMAIN_LEN)
            return 0;
        Ext->Type = QN_CONF_IPSET_ENTRY_EXT_TYPE_DOMAIN;
        memcpy(Ext->Domain, P + pos, w);
        Ext->Domain[w] = '\0';
        pos += w;
        return pos + SkipBlanks(P + pos, N - pos);
    }
    return 0;
}

int _QN_IPSetEntryParse(const char *P, size_t N, const QN_CONF_IPSET_QUERY_OPTION *Opt, QN_CONF_IPSET_ENTRY *Entry)
{
    if (P == nullptr || N == 0) {
        QN_IPSET_WARN("Ipset entry parse failed (empty string or wrong string length).");
        return -EINVAL;
    }
    size_t lead = SkipBlanks(P, N);
    const char *s = P + lead;
    size_t n = N - lead;
    size_t w = WordLen(s, n);
    if (w == 0) {
        QN_IPSET_WARN("Ipset entry parse failed (empty string except whitespace): %.*s.", static_cast<int>(N), P);
        return -EINVAL;
    }
    uint32_t window = static_cast<uint32_t>(n);
    uint8_t ipType = QN_IN_ADDR_TYPE_INVALID;
    QN_CONF_IPSET_ADDR addr{};
    const char *after = nullptr;
    uint32_t ip4 = 0;
    QN_IN6_ADDR ip6;
    // Only the first word can hold the value; the address parsers stop at '/' and ','.
    if ((after = QN_SafeStrGetIp4Addr(s, static_cast<uint32_t>(w), &ip4)) != nullptr) {
        ipType = QN_IN_ADDR_TYPE_IPV4;
        addr.Ip = ip4;
    } else if ((after = QN_SafeStrGetIp6Addr(s, static_cast<uint32_t>(w), &ip6)) != nullptr) {
        ipType = QN_IN_ADDR_TYPE_IPV6;
        addr.Ip6 = ip6;
    }
    (void)window;
    size_t pos;
    bool extAllowed = false;
    bool prefix = false;
    uint8_t mask = 0;
    if (ipType != QN_IN_ADDR_TYPE_INVALID) {
        pos = static_cast<size_t>(after - s);
        uint8_t full = ipType == QN_IN_ADDR_TYPE_IPV4 ? 32 : 128;
        // Without a usable prefix the mask is the full length, 32 or 128, which stands for the
        // single address.
        mask = full;
        if (pos < n && s[pos] == ',') {
            pos++;
            // A number beyond 65535 is no port: port 0, as for any invalid port.
            uint16_t port = 0;
            unsigned long long p = 0;
            int d = ReadNumber(s + pos, n - pos, 10, 65535, &p);
            if (d > 0) {
                port = static_cast<uint16_t>(p);
                pos += static_cast<size_t>(d);
            }
            Entry->EntryType = QN_CONF_IPSET_ENTRY_TYPE_IP_PORT;
            Entry->IpPortEntry.Addr = addr;
            Entry->IpPortEntry.IpType = ipType;
            Entry->IpPortEntry.Port = port;
        } else {
            if (pos < n && s[pos] == '/') {
                prefix = true;
                pos++;
                // An invalid prefix, also one too large for any field, means the full length.
                unsigned long long m = 0;
                int d = ReadNumber(s + pos, n - pos, 10, full, &m);
                // The test is on the characters read, not on the value, so "/0" is accepted and
                // gives mask 0.
                if (d > 0) {
                    mask = static_cast<uint8_t>(m);
                    pos += static_cast<size_t>(d);
                }
            }
            extAllowed = true;
            Entry->NetEntry.Addr = addr;
            Entry->NetEntry.IpType = ipType;
            Entry->NetEntry.Mask = mask;
            Entry->EntryType = (prefix || (Opt != nullptr && Opt->IsStrict)) ? QN_CONF_IPSET_ENTRY_TYPE_NET
                                                                             : QN_CONF_IPSET_ENTRY_TYPE_IP;
        }
    } else {
        QN_ETH_ADDR mac;
        unsigned long long port = 0;
        // The port value is read ahead of the MAC test but used only after it. A MAC address can
        // start with digits, and "00:11:22:33:44:55" would otherwise be taken for port 0.
        const int digits = isdigit(static_cast<unsigned char>(s[0])) ? ReadNumber(s, w, 10, 65535, &port) : kNoNumber;
        if ((after = QN_SafeStrGetEthAddr(s, static_cast<uint32_t>(w), &mac)) != nullptr) {
            Entry->EntryType = QN_CONF_IPSET_ENTRY_TYPE_MAC;
            memcpy(Entry->MacEntry.Mac, mac.Addr, 6);
            pos = static_cast<size_t>(after - s);
        } else if (digits > 0) {
            Entry->EntryType = QN_CONF_IPSET_ENTRY_TYPE_PORT;
            Entry->PortEntry.Port = static_cast<uint16_t>(port);
            pos = static_cast<size_t>(digits);
        } else if (digits == kTooLarge) {
            // A word that starts as a number is read as a port, never as a member set's name.
            QN_IPSET_WARN("Ipset entry parse failed (no valid entry)");
            return -EINVAL;
        } else if (w < QN_IPSET_NAME_LEN) {
            Entry->EntryType = QN_CONF_IPSET_ENTRY_TYPE_SUBSET;
            memcpy(Entry->SubSetEntry.Name, s, w);
            Entry->SubSetEntry.Name[w] = '\0';
            pos = w;
        } else {
            QN_IPSET_WARN("Ipset entry parse failed (no valid entry)");
            return -EINVAL;
        }
    }
    // The time-out is looked for before the extension, so the order on the line is fixed:
    // "timeout=30 policyid=7" gives both.
    pos += SkipBlanks(s + pos, n - pos);
    size_t t = _QN_IPSetEntryTimeOutParse(s + pos, n - pos, Entry);
    if (t == QN_IPSET_PARSE_TOO_LARGE) {
        QN_IPSET_WARN("Ipset entry parse failed (time-out too large): %.*s.", static_cast<int>(n), s);
        return -EINVAL;
    }
    pos += t;
    if (extAllowed) {
        // Only Ext is written through NetExtEntry; the address, its type and the mask were stored
        // through NetEntry above. The entry type changes only when an extension was really read.
        size_t e = _QN_IPSetEntryExtParse(s + pos, n - pos, &Entry->NetExtEntry.Ext);
        if (e == QN_IPSET_PARSE_TOO_LARGE) {
            QN_IPSET_WARN("Ipset entry parse failed (policy id too large): %.*s.", static_cast<int>(n), s);
            return -EINVAL;
        }
        if (e > 0) {
            pos += e;
            Entry->EntryType = QN_CONF_IPSET_ENTRY_TYPE_NET_EXT;
        }
    }
    // Copied last, and all zero for add and del, as the caller fills the options for test only.
    if (Opt != nullptr)
        Entry->QueryOption = *Opt;
    return static_cast<int>(lead + pos);
}

// Splits one line into operation, options for test, set name and arguments, each parser starting
// where the previous one stopped. Returns the characters consumed, or a negative code. OpType is
// written only on success, while Conf may be partly filled after an error.
int QN_IPSetCmdParse(const char *Text, size_t Len, QN_CONF_IPSET *Conf, uint8_t *OpType)
{
    if (Text == nullptr || Conf == nullptr || OpType == nullptr)
        return -EINVAL;
    size_t n = strnlen(Text, Len);
    // The parsers skip fields that the line does not give, so this is what makes an absent
    // time-out, flag or extension read as 0.
    memset(Conf, 0, sizeof(*Conf));
    uint8_t op = 0;
    int ret = _QN_IPSetOpParse(Text, n, &op);
    if (ret < 0) {
        QN_IPSET_WARN("Ipset command parse failed (wrong ipset operations): err=%d.", ret);
        return ret;
    }
    size_t pos = static_cast<size_t>(ret);
    QN_CONF_IPSET_QUERY_OPTION opt{};
    // Options stand between "test" and the set name and must be taken off first, or the first
    // option would be read as the name.
    if (op == QN_CONF_IPSET_OP_TYPE_TEST_ENTRY)
        pos += static_cast<size_t>(_QN_IPSetQueryOptionParse(Text + pos, n - pos, &opt));
    ret = _QN_IPSetStringParse(Text + pos, n - pos, Conf->Name, sizeof(Conf->Name));
    if (ret < 0) {
        QN_IPSET_WARN("Rule command parse failed (wrong ipset name): err=%d.", ret);
        return ret;
    }
    pos += static_cast<size_t>(ret);
    const char *rest = Text + pos;
    size_t restLen = n - pos;
    switch (op) {
    case QN_CONF_IPSET_OP_TYPE_CREATE:
        ret = _QN_IPSetCreateParamParse(rest, restLen, &Conf->CreateParam);
        if (ret < 0)
            QN_IPSET_WARN("Rule command parse failed (wrong ipset create parameters): err=%d.", ret);
        break;
    case QN_CONF_IPSET_OP_TYPE_DESTROY:
        ret = _QN_IPSetDestroyParamParse(rest, restLen, &Conf->DestroyParam);
        if (ret < 0)
            QN_IPSET_WARN("Rule command parse failed (wrong ipset destroy parameters): err=%d.", ret);
        break;
    case QN_CONF_IPSET_OP_TYPE_FLUSH:
        ret = 0;
        break;
    case QN_CONF_IPSET_OP_TYPE_RENAME:
    case QN_CONF_IPSET_OP_TYPE_MOVE:
    case QN_CONF_IPSET_OP_TYPE_DIFF:
        ret = _QN_IPSetAdvancedOpParamParse(rest, restLen, op, &Conf->AdOpParam);
        if (ret < 0)
            QN_IPSET_WARN("Rule command parse failed (wrong ipset advanced operation parameters): err=%d.", ret);
        break;
    case QN_CONF_IPSET_OP_TYPE_SET_VERSION:
        ret = _QN_IPSetVersionParse(rest, restLen, &Conf->Version);
        if (ret < 0)
            QN_IPSET_WARN("Rule command parse failed (wrong ipset version): err=%d.", ret);
        break;
    // Adding, deleting and testing an entry share this branch, as their arguments have the same
    // form.
    default:
        ret = _QN_IPSetEntryParse(rest, restLen, &opt, &Conf->Entry);
        if (ret < 0)
            QN_IPSET_WARN("Rule command parse failed (wrong ipset entry): err=%d.", ret);
        break;
    }
    if (ret < 0)
        return ret;
    *OpType = op;
    return static_cast<int>(pos) + ret;
}

// Parses one line and runs it at once. The result is either the negative parse code or whatever
// QN_IPSetConfig returned, and the configuration block is freed on both ways.
int QN_IPSetCmdConfig(const char *Text, size_t Len)
{
    auto *conf = static_cast<QN_CONF_IPSET *>(QN_MemZeroAlloc_NoTrace(g_SetModID, sizeof(QN_CONF_IPSET), 0));
    if (conf == nullptr) {
        QN_IPSET_WARN("No memory for QN_CONF_IPSET.");
        return -ENOMEM;
    }
    uint8_t op = 0;
    int ret = QN_IPSetCmdParse(Text, Len, conf, &op);
    if (ret < 0) {
        QN_IPSET_WARN("Ipset command parse failed: err=%d.", ret);
    } else {
        ret = QN_IPSetConfig(conf, op, nullptr);
        // Two results are expected in normal use and not logged: the item already exists, or a
        // tested entry is not there. They are still returned, so the caller decides what they
        // mean.
        if (ret != 0 && ret != -EEXIST && !(ret == -ENOENT && op == QN_CONF_IPSET_OP_TYPE_TEST_ENTRY))
            QN_IPSET_WARN("Ipset configuration failed: err=%d. ipset name=%s, ipSetOp=%u.", ret, conf->Name, op);
    }
    QN_MemFree_NoTrace(g_SetModID, conf);
    return ret;
}

// ---- Text dump (type 10) ----

namespace {

void PrintNetExt(QN_DISPATCH_DESC *Desc, const QN_IPSET_DUMP_NET_EXT *R, const char *Addr)
{
    char line[1024];
    char *out = line;
    char *end = line + sizeof(line);
    if (R->State == 1 && R->TimeOutAct == 1 && R->HoldExpire != 0)
        out = QN_SEPrintf(out, end, "%s/%u timeout=exceeded holdexpire=%u", Addr, R->Mask, R->HoldExpire);
    else if (R->State == 1 && R->TimeOutAct == 1)
        out = QN_SEPrintf(out, end, "%s/%u timeout=exceeded", Addr, R->Mask);
    else
        out = QN_SEPrintf(out, end, "%s/%u timeout=%u", Addr, R->Mask, R->TimeOut);
    if (R->State == 2)
        out = QN_SEPrintf(out, end, " originalttl=expired");
    else if (R->State != 1 && R->OriginalTtl != 0)
        out = QN_SEPrintf(out, end, " originalttl=%u", R->OriginalTtl);
    // From here on a value of 0 counts as not set, and its field is left out.
    if (R->AddTime != 0)
        out = QN_SEPrintf(out, end, " addtime=%lu", static_cast<unsigned long>(R->AddTime));
    if (R->OrchDomainSetId != 0)
        out = QN_SEPrintf(out, end, " orchdomainsetid=%u", R->OrchDomainSetId);
    if (R->OrchIpSetId != 0)
        out = QN_SEPrintf(out, end, " orchipsetid=%u", R->OrchIpSetId);
    if (R->OrchAppId != 0)
        out = QN_SEPrintf(out, end, " orchappid=%u", R->OrchAppId);
    if (QN_DispatchPrintf(Desc, "%s", line) < 0)
        QN_IPSET_ERR("Dispatch printf failed, ret = %d", -ENOMEM);
    // The extension copy is read within ExtLen only.
    const auto *head = reinterpret_cast<const QN_IPSET_ENTRY_EXT_HEAD *>(R->Ext);
    // The length test comes first so that the head is read only when the copy is large enough to
    // contain it.
    if (R->ExtLen >= sizeof(QN_IPSET_ENTRY_EXT_POLICY) && head->Type == QN_CONF_IPSET_ENTRY_EXT_TYPE_POLICYID) {
        const auto *p = reinterpret_cast<const QN_IPSET_ENTRY_EXT_POLICY *>(R->Ext);
        uint32_t num = p->PolicyIdNum;
        // The count comes from the record, so the space it claims is checked against ExtLen before
        // any id is read. If it does not fit, no extension is printed and the line is closed at
        // the end of the function.
        if (num != 0 && sizeof(QN_IPSET_ENTRY_EXT_POLICY) + num * sizeof(uint32_t) <= R->ExtLen) {
            QN_DispatchPrintf(Desc, " policyid=");
            // The last item brings the newline instead of a comma: ids 7 and 9 print as "
            // policyid=7,9".
            for (uint32_t i = 0; i < num; i++)
                QN_DispatchPrintf(Desc, i + 1 < num ? "%u," : "%u\n", p->PolicyId[i]);
            return;
        }
    } else if (R->ExtLen >= sizeof(QN_IPSET_ENTRY_EXT_DOMAIN) && head->Type == QN_CONF_IPSET_ENTRY_EXT_TYPE_DOMAIN) {
        const auto *d = reinterpret_cast<const QN_IPSET_ENTRY_EXT_DOMAIN *>(R->Ext);
        uint32_t num = d->DomainNum;
        if (num != 0 && sizeof(QN_IPSET_ENTRY_EXT_DOMAIN) + num * QN_IPSET_DOMAIN_LEN <= R->ExtLen) {
            QN_DispatchPrintf(Desc, " domain=");
            for (uint32_t i = 0; i < num; i++)
                QN_DispatchPrintf(Desc, i + 1 < num ? "%.255s," : "%.255s\n", d->Domain[i]);
            return;
        }
    }
    QN_DispatchPrintf(Desc, "\n");
}

// Kind tells which structure the record really is, so each case casts to its own type and no
// other. A print failure is logged and not returned, so the remaining records are still tried.
void PrintRecord(QN_DISPATCH_DESC *Desc, const QN_IPSET_DUMP_HEAD *Rec)
{
    char addr[48];
    char size[32];
    int ret = 0;
    switch (Rec->Kind) {
    case QN_IPSET_DUMP_TYPE_SETINFO: {
        auto *r = reinterpret_cast<const QN_IPSET_DUMP_SETINFO *>(Rec);
        QN_StringGetSize(r->MemSize, QN_STRING_SIZE_UNITS_10, size, sizeof(size));
        ret = QN_DispatchPrintf(Desc, "id:%u name:%s type:%s version:%lu entrynum:%u mem:%zu(%s)\n", r->SetId, r->Name,
                                QN_IPSetTypeName(r->SetType), static_cast<unsigned long>(r->Version), r->EntryNum,
                                static_cast<size_t>(r->MemSize), size);
        break;
    }
    case QN_IPSET_DUMP_TYPE_IP: {
        auto *r = reinterpret_cast<const QN_IPSET_DUMP_IP *>(Rec);
        QN_SafeStrFormatIpAddr(addr, sizeof(addr), static_cast<QN_IN_ADDR_TYPE>(r->IpType), r->Addr);
        ret = QN_DispatchPrintf(Desc, "%s refcnt=%u\n", addr, r->RefCnt);
        break;
    }
    case QN_IPSET_DUMP_TYPE_PORT: {
        auto *r = reinterpret_cast<const QN_IPSET_DUMP_PORT *>(Rec);
        // The reference count is shown only from 2 upwards: port 80 prints as "80" with one
        // reference and as "80(r3)" with three.
        ret = r->RefCnt < 2 ? QN_DispatchPrintf(Desc, "%u\n", r->Port)
                            : QN_DispatchPrintf(Desc, "%u(r%u)\n", r->Port, r->RefCnt);
        break;
    }
    case QN_IPSET_DUMP_TYPE_IP_PORT: {
        auto *r = reinterpret_cast<const QN_IPSET_DUMP_IP_PORT *>(Rec);
        QN_SafeStrFormatIpAddr(addr, sizeof(addr), static_cast<QN_IN_ADDR_TYPE>(r->IpType), r->Addr);
        ret = QN_DispatchPrintf(Desc, "%s, %u\n", addr, r->Port);
        break;
    }
    case QN_IPSET_DUMP_TYPE_NET: {
        auto *r = reinterpret_cast<const QN_IPSET_DUMP_NET *>(Rec);
        QN_SafeStrFormatIpAddr(addr, sizeof(addr), static_cast<QN_IN_ADDR_TYPE>(r->IpType), r->Addr);
        ret = QN_DispatchPrintf(Desc, "%s/%u\n", addr, r->Mask);
        break;
    }
    case QN_IPSET_DUMP_TYPE_NET_EXT: {
        auto *r = reinterpret_cast<const QN_IPSET_DUMP_NET_EXT *>(Rec);
        QN_SafeStrFormatIpAddr(addr, sizeof(addr), static_cast<QN_IN_ADDR_TYPE>(r->IpType), r->Addr);
        // PrintNetExt reports its own failure, so ret stays 0 here and nothing is logged twice.
        PrintNetExt(Desc, r, addr);
        break;
    }
    case QN_IPSET_DUMP_TYPE_MAC: {
        const uint8_t *m = reinterpret_cast<const QN_IPSET_DUMP_MAC *>(Rec)->Mac;
        ret = QN_DispatchPrintf(Desc, "%02x:%02x:%02x:%02x:%02x:%02x\n", m[0], m[1], m[2], m[3], m[4], m[5]);
        break;
    }
    case QN_IPSET_DUMP_TYPE_SETID:
        ret = QN_DispatchPrintf(Desc, "%u\n", reinterpret_cast<const QN_IPSET_DUMP_SETID *>(Rec)->SetId);
        break;
    default:
        ret = QN_DispatchPrintf(Desc, "Unknown ipset type to dump.\n");
        break;
    }
    if (ret < 0)
        QN_IPSET_ERR("Dispatch printf failed, ret = %d", ret);
}

} // namespace

// Answers in the descriptor that brought the request. A name in the payload selects that set with
// its elements, an empty payload selects the info of all sets. Every return after the allocation
// has to release the list.
QN_DISPATCH_DESC *_QN_IpsetDispatchGetIpset(QN_DISPATCH_DESC *Desc)
{
    uint32_t len = QN_DispatchHeader(Desc)->Length - QN_DISPATCH_HDR_LEN;
    char name[QN_IPSET_NAME_LEN + 1] = {};
    const char *payload = QN_DispatchPayload(Desc);
    size_t nameLen = strnlen(payload, len);
    QN_LIST_HEAD *list = QN_DumpListAlloc();
    if (list == nullptr) {
        QN_DispatchResetPayload(Desc);
        QN_DispatchPrintf(Desc, "No Memory for dumplist.\n");
        return Desc;
    }
    if (nameLen >= QN_IPSET_NAME_LEN) {
        // The name is copied out because the payload is reset before the message is printed. It is
        // cut to the buffer, as it serves only for display.
        char shown[QN_IPSET_NAME_LEN * 2];
        size_t n = nameLen < sizeof(shown) - 1 ? nameLen : sizeof(shown) - 1;
        memcpy(shown, payload, n);
        shown[n] = '\0';
        QN_DispatchResetPayload(Desc);
        QN_DispatchPrintf(Desc, "Invalid ipset name length: %s.\n", shown);
        QN_DumpListRelease(list);
        return Desc;
    }
    // The buffer was zeroed at its definition and nameLen is below QN_IPSET_NAME_LEN, so the copy
    // is always terminated.
    memcpy(name, payload, nameLen);
    int ret;
    if (nameLen != 0) {
        ret = QN_IPSetDump2ListByName(name, nameLen, list);
        if (ret != 0) {
            QN_DumpListRelease(list);
            QN_DispatchResetPayload(Desc);
            QN_DispatchPrintf(Desc, "Error happened when constructing set dump list: name=%s, err=%d.\n", name, ret);
            return Desc;
        }
    } else {
        ret = QN_IPSetDumpAllInfo2List(list);
        if (ret != 0) {
            QN_DumpListRelease(list);
            QN_DispatchResetPayload(Desc);
            QN_DispatchPrintf(Desc, "Error happened when constructing set info dump list: err=%d.\n", ret);
            return Desc;
        }
    }
    // Reset only now, when the name has been copied and the list is complete, because the reply
    // takes the place of the request.
    QN_DispatchResetPayload(Desc);
    size_t total = QN_IPSetMemSizeTotal();
    char size[32];
    QN_StringGetSize(total, QN_STRING_SIZE_UNITS_10, size, sizeof(size));
    ret = QN_DispatchPrintf(Desc, "Ipset:\nversion v.%s\nArraySize:%d\nUseNum:%d\nMemoryUsage:%zu(%s)\n\n",
                            QN_IPSetVersion(), static_cast<int>(QN_IPSetArrSizeGet()),
                            static_cast<int>(QN_IPSetUseNumGet()), total, size);
    // Records are printed only if the heading went through.
    if (ret >= 0) {
        QN_IPSET_DUMP_HEAD *rec;
        QN_ListForEachEntry(rec, list, List)
        {
            PrintRecord(Desc, rec);
        }
    } else {
        QN_IPSET_ERR("Dispatch printf failed, ret = %d", ret);
    }
    QN_DumpListRelease(list);
    return Desc;
}

// Apart from the text dump, every type in the range is handled alike: the payload is run as
// command lines, and the operation comes from the word on each line, not from the request type.
QN_DISPATCH_DESC *_QN_IpsetDispatchFunc(QN_DISPATCH_DESC *Desc)
{
    uint16_t type = QN_DispatchHeader(Desc)->Type;
    if (type <= QN_DISPATCH_TYPE_IPSET_UNSPEC || type >= QN_DISPATCH_TYPE_IPSET_MAX) {
        QN_DispatchSetRetCode(Desc, -EINVAL);
        return Desc;
    }
    if (type == QN_DISPATCH_TYPE_IPSET_GET_IPSET)
        return _QN_IpsetDispatchGetIpset(Desc);
    uint32_t len = QN_DispatchHeader(Desc)->Length - QN_DISPATCH_HDR_LEN;
    const char *text = QN_DispatchPayload(Desc);
    size_t total = strnlen(text, len);
    // This value is what an empty payload is answered with, as the loop then never runs.
    int ret = -EINVAL;
    size_t pos = 0;
    // Each line replaces ret, so the answer reports the last line that ran. A failed command does
    // not stop the following ones. An empty line counts as a command and gives -EINVAL, but a
    // newline at the very end adds no further line.
    while (pos < total) {
        const char *line = text + pos;
        const char *nl = static_cast<const char *>(memchr(line, '\n', total - pos));
        if (nl == nullptr) {
            // The text after the last newline runs as one more line.
            ret = QN_IPSetCmdConfig(line, total - pos);
            break;
        }
        size_t lineLen = static_cast<size_t>(nl - line);
        // An overlong line ends the whole request. The lines before it have already been carried
        // out and stay in effect.
        if (lineLen >= QN_IPSET_CMD_LINE_MAX) {
            ret = -EINVAL;
            break;
        }
        char buf[QN_IPSET_CMD_LINE_MAX];
        memcpy(buf, line, lineLen);
        buf[lineLen] = '\0';
        ret = QN_IPSetCmdConfig(buf, lineLen);
        pos += lineLen + 1;
    }
    // An existing item is answered as success, so sending the same create again does no harm to
    // the peer. Positive results are mapped to 0 as well.
    if (ret == -EEXIST || ret > 0)
        ret = 0;
    QN_DispatchSetRetCode(Desc, ret);
    return Desc;
}

int QN_IpsetDispatchInit(void)
{
    return QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_IPSET, _QN_IpsetDispatchFunc);
}

// Must name the same module and function as the registration in QN_IpsetDispatchInit.
void QN_IpsetDispatchExit(void)
{
    QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_IPSET, _QN_IpsetDispatchFunc);
}
