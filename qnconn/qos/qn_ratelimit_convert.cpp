// Text commands of dispatch module 9: "add", "delete", "config" and "flush", with key=value
// arguments turned into a rate-limit record or an argument record.
#include <errno.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "qnconn/qos/qn_ratelimit_dp.h"
#include "tessel/common/qn_safe_str.h"

// Turns one text command into a call of the rate limiter's control functions.
// QN_RateLimitCmdHandle copies the text, takes the first word as the verb and hands the rest to
// one of two parsers, which share WalkPairs for splitting and KeyIndex for recognising a key. The
// parsers fill a record that the handler has zeroed, and a negative code from them ends the
// command before a control function runs. Flush has no arguments to parse and is called directly.
#define QN_RL_CONN_ERR(Format, ...) QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, Format, ##__VA_ARGS__)

namespace {

constexpr int kCmdMax = 256;

// Chooses the number parser and the destination: the 64-bit kind covers the three burst sizes, the
// 32-bit kind the other keys.
enum ValueKind { kU32, kU64 };

struct ConfKey {
    const char *Name;
    ValueKind Kind;
    // Ored into the record's Flags once the value is stored, so that an update can tell a field
    // that was given from one left at zero. The three ids carry 0 and leave no trace in Flags.
    uint16_t Flag;
};

// In the order a key that is the beginning of several names picks the first.
const ConfKey kConfKeys[] = {
    {"id", kU32, 0},
    {"objid", kU32, 0},
    {"customerid", kU32, 0},
    {"Type", kU32, QN_RATELIMIT_UPDATE_TYPE},
    {"BucketRate", kU32, QN_RATELIMIT_UPDATE_BUCKET_RATE},
    {"CBS", kU64, QN_RATELIMIT_UPDATE_CBS},
    {"PerSrcIpBucketRate", kU32, QN_RATELIMIT_UPDATE_PER_SRC_IP_BUCKET_RATE},
    {"PerSrcIpCBS", kU64, QN_RATELIMIT_UPDATE_PER_SRC_IP_CBS},
    {"PerDstIpBucketRate", kU32, QN_RATELIMIT_UPDATE_PER_DST_IP_BUCKET_RATE},
    {"PerDstIpCBS", kU64, QN_RATELIMIT_UPDATE_PER_DST_IP_CBS},
};

// A name's position is stored as the record's Type, so reordering the list changes which setting a
// command sets: "reclaim_interval=600" gives Type 1.
const char *const kArguKeys[] = {"report_interval", "reclaim_interval", "max_instance"};

// The index of the first name that the key begins, or -1.
template <typename Names, typename NameOf>
int KeyIndex(const char *Key, size_t KeyLen, const Names &List, NameOf Name)
{
    // A key may be shortened and its case is ignored. "persrcip" begins two names and yields 6,
    // the first of them, while "persrcipc" yields 7.
    int i = 0;
    for (const auto &k : List) {
        const char *n = Name(k);
        if (KeyLen <= strlen(n) && strncasecmp(Key, n, KeyLen) == 0)
            return i;
        i++;
    }
    return -1;
}

// Walks "key=value" pairs of Text; OnPair gets the key's span and the value's start and
// returns the position after the value, or nullptr to stop with its error.
template <typename OnPair>
int WalkPairs(const std::string &Text, OnPair Pair)
{
    const char *p = Text.c_str();
    const char *stop = p + Text.size();
    while (p < stop && *p != '\0') {
        if (*p == ' ') {
            p++;
            continue;
        }
        // The key runs up to the next '=', even across a space, so "id =5" gives the
        // three-character key "id " and matches no name. Text with no further '=' ends the walk
        // with 0.
        const char *eq = static_cast<const char *>(memchr(p, '=', static_cast<size_t>(stop - p)));
        if (eq == nullptr)
            return 0;
        int ret = 0;
        const char *next = Pair(p, static_cast<size_t>(eq - p), eq + 1, &ret);
        if (next == nullptr)
            return ret;
        p = next;
    }
    return 0;
}

} // namespace

// Gives a span into Text without copying or terminating it. Delimiters between double quotes
// belong to the token and the quotes stay in the span. Text of nothing but delimiters yields an
// empty span at its end.
int QN_StrNextTok(const char *Text, const char **Start, const char **End, char Delim)
{
    if (Text == nullptr || Start == nullptr || End == nullptr)
        return -EINVAL;
    const char *p = Text;
    while (*p == Delim)
        p++;
    *Start = p;
    bool quoted = false;
    while (*p != '\0' && (quoted || *p != Delim)) {
        if (*p == '"')
            quoted = !quoted;
        p++;
    }
    *End = p;
    return 0;
}

int QN_RatelimitCmdToRLConf(const char *Text, int Length, QN_CONF_RATELIMIT *Conf)
{
    if (Text == nullptr || Conf == nullptr || Length < 0) {
        QN_RL_CONN_ERR("Invalid command:CmdStr=%p,RLConf=%p\n", static_cast<const void *>(Text),
                       static_cast<void *>(Conf));
        return -EINVAL;
    }
    // Length bounds the copy and an earlier zero byte ends it, so Text need not be terminated. The
    // number parsers then work on a terminated string.
    const std::string text(Text, strnlen(Text, static_cast<size_t>(Length)));
    return WalkPairs(text, [&](const char *Key, size_t KeyLen, const char *Value, int *Ret) -> const char * {
        int k = KeyIndex(Key, KeyLen, kConfKeys, [](const ConfKey &c) { return c.Name; });
        if (k < 0) {
            QN_RL_CONN_ERR("Covert to dpconf failed, Invalid command:%s", text.c_str());
            *Ret = -EINVAL;
            return nullptr;
        }
        const ConfKey &key = kConfKeys[k];
        const char *next;
        if (key.Kind == kU64) {
            uint64_t v = 0;
            next = QN_SafeStrGetU64(Value, 0, &v);
            if (next == nullptr) {
                QN_RL_CONN_ERR("Invalid cmd \"%s\" ", Key);
                *Ret = -EINVAL;
                return nullptr;
            }
            if (key.Flag == QN_RATELIMIT_UPDATE_CBS)
                Conf->CBS = v;
            else if (key.Flag == QN_RATELIMIT_UPDATE_PER_SRC_IP_CBS)
                Conf->PerIpRateLimit[QN_RATELIMIT_PERIP_TYPE_SRC].PerIpCBS = v;
            else
                Conf->PerIpRateLimit[QN_RATELIMIT_PERIP_TYPE_DST].PerIpCBS = v;
        } else {
            uint32_t v = 0;
            next = QN_SafeStrGetU32(Value, 0, &v);
            // Type is checked while still 32 bits wide; narrowed first, 256 would turn into 0 and
            // be accepted.
            if (next == nullptr || (key.Flag == QN_RATELIMIT_UPDATE_TYPE && v > QN_RATELIMIT_TYPE_PERIP_SUB_DST)) {
                QN_RL_CONN_ERR("[line:%d]Invalid cmd \"%s\"", __LINE__, Key);
                *Ret = -EINVAL;
                return nullptr;
            }
            // The case numbers are positions in kConfKeys. Positions 5, 7 and 9 are 64-bit and
            // were handled above, which leaves 8 for the default; moving a row of the table means
            // renumbering here.
            switch (k) {
            case 0:
                Conf->RateLimitId = v;
                break;
            case 1:
                Conf->RateLimitObjId = v;
                break;
            case 2:
                Conf->CustomerId = v;
                break;
            case 3:
                Conf->Type = static_cast<uint8_t>(v);
                break;
            case 4:
                Conf->BucketRate = v;
                break;
            case 6:
                Conf->PerIpRateLimit[QN_RATELIMIT_PERIP_TYPE_SRC].PerIpBucketRate = v;
                break;
            default:
                Conf->PerIpRateLimit[QN_RATELIMIT_PERIP_TYPE_DST].PerIpBucketRate = v;
                break;
            }
        }
        Conf->Flags = static_cast<uint16_t>(Conf->Flags | key.Flag);
        return next;
    });
}

int QN_RatelimitCmdToRLArguConf(const char *Text, int Length, QN_RL_ARGU *Argu)
{
    if (Text == nullptr || Argu == nullptr || Length < 0) {
        QN_RL_CONN_ERR("Invalid command:CmdStr=%p,RLArgu=%p\n", static_cast<const void *>(Text),
                       static_cast<void *>(Argu));
        return -EINVAL;
    }
    const std::string text(Text, strnlen(Text, static_cast<size_t>(Length)));
    return WalkPairs(text, [&](const char *Key, size_t KeyLen, const char *Value, int *Ret) -> const char * {
        int k = KeyIndex(Key, KeyLen, kArguKeys, [](const char *n) { return n; });
        // An unknown key is refused, as the record parser does, rather than read as another
        // setting.
        if (k < 0) {
            QN_RL_CONN_ERR("Covert to dpconf failed, Invalid command:%s", text.c_str());
            *Ret = -EINVAL;
            return nullptr;
        }
        uint32_t v = 0;
        const char *next = QN_SafeStrGetU32(Value, 0, &v);
        if (next == nullptr) {
            QN_RL_CONN_ERR("Invalid cmd \"%s\" ", Key);
            *Ret = -EINVAL;
            return nullptr;
        }
        // The record holds one setting, so a later pair replaces an earlier one:
        // "report_interval=10 max_instance=500" ends as Type 2 with Value 500.
        memset(Argu, 0, sizeof(*Argu));
        Argu->Type = static_cast<uint16_t>(k);
        Argu->Length = 4;
        Argu->Value = v;
        return next;
    });
}

int QN_RateLimitCmdHandle(const char *Text, int Length)
{
    // A length below kCmdMax leaves room for the terminator: at most 255 bytes are copied and
    // buf[255] takes the zero. Text must have Length readable bytes.
    if (Text == nullptr || Length <= 0 || Length >= kCmdMax || Text[0] == '\0') {
        QN_RL_CONN_ERR("invalid cmd\n");
        return -EINVAL;
    }
    char buf[kCmdMax];
    memcpy(buf, Text, static_cast<size_t>(Length));
    buf[Length] = '\0';
    const char *start = nullptr, *end = nullptr;
    if (QN_StrNextTok(buf, &start, &end, ' ') != 0)
        return -EINVAL;
    const int restLen = static_cast<int>(strlen(end));
    int ret;
    // start is not cut at the end of the verb and runs on into the arguments, so the compare
    // covers just the verb's own letters.
    if (strncasecmp(start, "add", 3) == 0 || strncasecmp(start, "delete", 6) == 0) {
        const bool add = strncasecmp(start, "add", 3) == 0;
        QN_CONF_RATELIMIT conf;
        memset(&conf, 0, sizeof(conf));
        ret = QN_RatelimitCmdToRLConf(end, restLen, &conf);
        if (ret < 0) {
            QN_RL_CONN_ERR("cmdline to RLConf failed,ret=%d", ret);
            return ret;
        }
        // A deletion uses the two ids alone; other keys are parsed but have no effect on it.
        return add ? QN_CtlRLAdd(&conf, nullptr) : QN_CtlRLDelete(conf.CustomerId, conf.RateLimitId, nullptr);
    }
    if (strncasecmp(start, "config", 6) == 0) {
        QN_RL_ARGU argu;
        memset(&argu, 0, sizeof(argu));
        ret = QN_RatelimitCmdToRLArguConf(end, restLen, &argu);
        if (ret < 0) {
            QN_RL_CONN_ERR("cmdline to RLConf failed,ret=%d", ret);
            return ret;
        }
        return QN_CtlRLArgSet(&argu);
    }
    if (strncasecmp(start, "flush", 5) == 0) {
        QN_CtlRLFlush();
        return 0;
    }
    return -QN_ERR_RATELIMIT_UNKNOWN_CMD;
}
