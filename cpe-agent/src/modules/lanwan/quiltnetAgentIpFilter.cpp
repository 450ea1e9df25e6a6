#include "cpe-agent/src/modules/lanwan/quiltnetAgentIpFilter.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <json-c/json.h>

#include "cpe-agent/src/base/agent_file_path.h"
#include "librtc/agent_log.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/json_safe_get.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_trusted_file.h"

namespace {

// One list of the file and the texts its reader logs.
struct ListSpec {
    const char *Key;
    size_t TextSize;
    uint8_t MissingLevel;
    const char *Missing;
    uint8_t NotArrayLevel;
    const char *NotArray;
    uint8_t EmptyLevel;
    const char *Empty;
    const char *TooMany;
    const char *Done;
};

const ListSpec kBlackV4 = {"blackIpSet",
                           QN_IP_FILTER_V4_STR_LEN,
                           QN_LOG_LEVEL_ERROR,
                           "Lack of blackIpSet",
                           QN_LOG_LEVEL_WARN,
                           "blackIpSet is null or not array",
                           QN_LOG_LEVEL_DEBUG,
                           "Has no ipv4 exclusive",
                           "exclusive ipv4 number is more than %u, trunctate it",
                           "Trans ipv4 exclusive ipset successful"};
const ListSpec kBlackV6 = {"blackIpv6Set",
                           QN_IP_FILTER_V6_STR_LEN,
                           QN_LOG_LEVEL_WARN,
                           "Lack of blackIpv6Set",
                           QN_LOG_LEVEL_WARN,
                           "blackIpv6Set is null or not array",
                           QN_LOG_LEVEL_DEBUG,
                           "Has no ipv6 exclusive",
                           "exclusive ipv6 number is more than %u, trunctate it",
                           "Trans ipv6 exclusive ipset successful"};
const ListSpec kWhiteV4 = {"whiteIpSet",
                           QN_IP_FILTER_V4_STR_LEN,
                           QN_LOG_LEVEL_ERROR,
                           "Lack of whiteIpSet",
                           QN_LOG_LEVEL_ERROR,
                           "whiteIpSet is null or not array",
                           QN_LOG_LEVEL_ERROR,
                           "Must has one white ipv4 at least",
                           "white ipv4 number is more than %u, truncate it",
                           "Trans inclusive ipv4set successful"};
const ListSpec kWhiteV6 = {"whiteIpv6Set",
                           QN_IP_FILTER_V6_STR_LEN,
                           QN_LOG_LEVEL_WARN,
                           "Lack of whiteIpv6Set",
                           QN_LOG_LEVEL_WARN,
                           "whiteIpv6Set is null or not array",
                           QN_LOG_LEVEL_WARN,
                           "Must has one white ipv6 at least",
                           "white ipv6 number is more than %u, truncate it",
                           "Trans inclusive ipv6set successful"};

// File text shown in a log line or an answer: control and non-ASCII bytes become '?'.
std::string Printable(std::string Text)
{
    for (char &c : Text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '?';
    }
    return Text;
}

// The file's lists as texts, before they are parsed.
struct FilterTexts {
    std::vector<std::string> InclusiveIp;
    std::vector<std::string> InclusiveIpv6;
    std::vector<std::string> ExclusiveIp;
    std::vector<std::string> ExclusiveIpv6;
};

// A list reader never fails: what is missing, malformed or overlong is logged and skipped.
void ReadList(json_object *Root, const ListSpec &Spec, std::vector<std::string> *Out)
{
    json_object *arr = nullptr;
    if (!json_object_object_get_ex(Root, Spec.Key, &arr)) {
        QN_AGENT_LOG(Spec.MissingLevel, "%s\n", Spec.Missing);
        return;
    }
    if (arr == nullptr || !json_object_is_type(arr, json_type_array)) {
        QN_AGENT_LOG(Spec.NotArrayLevel, "%s\n", Spec.NotArray);
        return;
    }
    size_t n = json_object_array_length(arr);
    if (n == 0) {
        QN_AGENT_LOG(Spec.EmptyLevel, "%s\n", Spec.Empty);
        return;
    }
    if (n > QN_IP_FILTER_LIST_MAX) {
        char line[96];
        snprintf(line, sizeof(line), Spec.TooMany, QN_IP_FILTER_LIST_MAX);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s\n", line);
        n = QN_IP_FILTER_LIST_MAX;
    }
    Out->reserve(n);
    for (size_t i = 0; i < n; i++) {
        json_object *e = json_object_array_get_idx(arr, i);
        if (e == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s[%d] is null\n", Spec.Key, static_cast<int>(i));
            continue;
        }
        const char *text = json_object_get_string(e);
        if (text == nullptr || strlen(text) >= Spec.TextSize) {
            // The text is outside input: show only printable characters of what fits the list.
            std::string shown = Printable(text != nullptr ? std::string(text).substr(0, Spec.TextSize) : "(null)");
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s[%d] %s is invalid\n", Spec.Key, static_cast<int>(i), shown.c_str());
            continue;
        }
        Out->emplace_back(text);
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "%s\n", Spec.Done);
}

int JsonToConfFilter(json_object *Root, FilterTexts *Conf, std::string *Why)
{
    int32_t mode = 0;
    if (QN_JsonSafeGetI32(Root, "ipSetMode", &mode) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Lack of ipSetMode\n");
        *Why = "no valid \"ipSetMode\"";
        return -EINVAL;
    }
    if (mode == 0) {
        ReadList(Root, kBlackV4, &Conf->ExclusiveIp);
        ReadList(Root, kBlackV6, &Conf->ExclusiveIpv6);
        ReadList(Root, kWhiteV4, &Conf->InclusiveIp);
        ReadList(Root, kWhiteV6, &Conf->InclusiveIpv6);
        return 0;
    }
    if (mode == 1) {
        ReadList(Root, kWhiteV4, &Conf->InclusiveIp);
        ReadList(Root, kWhiteV6, &Conf->InclusiveIpv6);
        return 0;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid ipset mode(%d)\n", mode);
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Json to conf failed(%d:%s) ipsetMode = %d\n", EINVAL, strerror(EINVAL), mode);
    *Why = "\"ipSetMode\" " + std::to_string(mode) + " is neither 0 nor 1";
    return -EINVAL;
}

// Reads "/<prefix>" after an address (radix 0); without "/" the family's full length.
bool ReadPrefix(const char *After, uint32_t Max, uint8_t *Mask, uint32_t *Read)
{
    *Read = 0;
    if (After == nullptr || *After != '/') {
        *Mask = static_cast<uint8_t>(Max);
        return true;
    }
    uint32_t v = 0;
    if (QN_SafeStrGetU32(After + 1, 0, &v) == nullptr || v > Max) {
        *Read = v;
        return false;
    }
    *Mask = static_cast<uint8_t>(v);
    return true;
}

// The entry's text goes into log lines and the start's answer.
std::string EntryWhy(const char *Key, size_t Index, const std::string &Text, const char *Reason)
{
    return std::string(Key) + "[" + std::to_string(Index) + "] \"" + Printable(Text) + "\": " + Reason;
}

// One payload: IpCnt, then the IPv4 entries, then the IPv6 entries. -22 (nothing built) when an
// entry does not parse.
int BuildFilter(const std::vector<std::string> &V4, const std::vector<std::string> &V6, const char *KeyV4,
                const char *KeyV6, std::vector<uint8_t> *Out, std::string *Why)
{
    uint32_t cnt = static_cast<uint32_t>(V4.size() + V6.size());
    std::vector<uint8_t> buf(4 + static_cast<size_t>(cnt) * sizeof(QN_CONF_IP_MASK), 0);
    memcpy(buf.data(), &cnt, 4);
    QN_CONF_IP_MASK *entries = reinterpret_cast<QN_CONF_IP_MASK *>(buf.data() + 4);
    size_t at = 0;
    for (size_t i = 0; i < V4.size(); i++, at++) {
        QN_CONF_IP_MASK e;
        memset(&e, 0, sizeof(e));
        const char *text = V4[i].c_str();
        uint32_t len = static_cast<uint32_t>(V4[i].size());
        const char *after = QN_SafeStrGetIp4Addr(text, len < 16 ? len : 16, &e.Ip);
        if (after == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_SafeStrGetIp4Addr failed\n");
            *Why = EntryWhy(KeyV4, i, V4[i], "not an IPv4 address");
            return -EINVAL;
        }
        uint32_t read = 0;
        if (!ReadPrefix(after, 32, &e.Mask, &read)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_SafeStrGetU32 failed, value: %u\n", read);
            *Why = EntryWhy(KeyV4, i, V4[i], "prefix length not 0 to 32");
            return -EINVAL;
        }
        e.IpType = 0;
        memcpy(&entries[at], &e, sizeof(e));
    }
    for (size_t i = 0; i < V6.size(); i++, at++) {
        QN_CONF_IP_MASK e;
        memset(&e, 0, sizeof(e));
        const char *text = V6[i].c_str();
        const char *after = QN_SafeStrGetIp6Addr(text, static_cast<uint32_t>(V6[i].size()), &e.Ip6);
        if (after == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_SafeStrGetIp6Addr failed\n");
            *Why = EntryWhy(KeyV6, i, V6[i], "not an IPv6 address");
            return -EINVAL;
        }
        uint32_t read = 0;
        if (!ReadPrefix(after, 128, &e.Mask, &read)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_SafeStrGetU32 failed, value: %u\n", read);
            *Why = EntryWhy(KeyV6, i, V6[i], "prefix length not 0 to 128");
            return -EINVAL;
        }
        e.IpType = 1;
        memcpy(&entries[at], &e, sizeof(e));
    }
    Out->swap(buf);
    return 0;
}

int SendOne(const std::vector<uint8_t> &Payload, uint16_t Op, const char *Word, std::string *Why)
{
    int ret = QN_ImcConfSet(5, Op, Payload.data(), Payload.size());
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Config %s ip filter failed(%d:%s)\n", Word, -ret, strerror(-ret));
        *Why = std::string("the datapath refused the ") + Word + " filter with code " + std::to_string(ret);
    }
    return ret;
}

// What json-c skips between tokens (form feed and vertical tab are not among them).
bool IsBlank(char C)
{
    return C == ' ' || C == '\t' || C == '\n' || C == '\r';
}

// Characters of numbers and bare words (true, NaN, -Infinity): two of them kept apart by
// whitespace stay apart, so that "1 2" is not read as 12.
bool IsWordChar(char C)
{
    return isalnum(static_cast<unsigned char>(C)) != 0 || C == '.' || C == '+' || C == '-' || C == '_';
}

} // namespace

void QnIpFilterCompactor::Put(char C)
{
    if (dropping_ || full_)
        return;
    if (out_.size() >= QN_IP_FILTER_FILE_MAX) {
        full_ = true;
        return;
    }
    out_.push_back(C);
}

// Whitespace left out before C, where leaving it out would join two tokens into another: two
// words or numbers ("1 2"), or a slash and what would make it a comment ("/ /", "/ *").
void QnIpFilterCompactor::KeepBlank(char C)
{
    if (blank_ && !out_.empty()) {
        const char last = out_.back();
        if ((IsWordChar(last) && IsWordChar(C)) || (last == '/' && (C == '/' || C == '*')))
            Put(' ');
    }
    blank_ = false;
}

void QnIpFilterCompactor::Open(char C)
{
    if (depth_ < sizeof(outer_))
        outer_[depth_] = C;
    depth_++;
}

void QnIpFilterCompactor::Close()
{
    if (depth_ > 0)
        depth_--;
}

// A character outside strings and comments that is not whitespace.
void QnIpFilterCompactor::Significant(char C)
{
    // A list directly under the top-level object: the lists the reader reads are of this kind.
    auto topList = [this] { return depth_ == 2 && outer_[0] == '{' && outer_[1] == '['; };
    // A quote starts a string, which Feed follows up to its closing quote, dropped or kept alike.
    auto beginString = [this](char Quote) {
        mode_ = kString;
        quote_ = Quote;
        escape_ = false;
    };
    if (dropping_) {
        // Only the list's own end is looked for; strings and comments are followed by Feed.
        if (C == '"' || C == '\'') {
            beginString(C);
        } else if (C == '{' || C == '[') {
            Open(C);
        } else if ((C == '}' || C == ']') && depth_ > 0) {
            const bool end = depth_ == dropDepth_;
            Close();
            if (end) {
                dropping_ = false;
                Put(C);
            }
        }
        return;
    }
    KeepBlank(C);
    if (C == '"' || C == '\'') {
        beginString(C);
    } else if (C == '{' || C == '[') {
        Open(C);
        if (topList())
            commas_ = 0;
    } else if (C == '}' || C == ']') {
        Close();
    } else if (C == ',' && topList() && ++commas_ > QN_IP_FILTER_LIST_MAX) {
        // This comma would start the entry after the one that tells the reader the list is
        // longer than it reads: the rest of the list is left out up to its "]".
        dropping_ = true;
        dropDepth_ = depth_;
        cut_ = true;
        return;
    }
    Put(C);
}

bool QnIpFilterCompactor::Feed(const char *Data, size_t Len)
{
    for (size_t i = 0; i < Len && !full_; i++) {
        const char c = Data[i];
        switch (mode_) {
        case kString:
            Put(c);
            if (escape_)
                escape_ = false;
            else if (c == '\\')
                escape_ = true;
            else if (c == quote_)
                mode_ = kNormal;
            continue;
        case kLineComment:
            // Comments are kept as they stand: the parser reads them as it would have.
            Put(c);
            if (c == '\n')
                mode_ = kNormal;
            continue;
        case kBlockComment:
            Put(c);
            // As json-c reads it: a "*" followed by anything but "/" is passed over together with
            // that character, so "**/" does not end the comment.
            if (star_) {
                star_ = false;
                if (c == '/')
                    mode_ = kNormal;
            } else {
                star_ = c == '*';
            }
            continue;
        case kNormal:
            break;
        }
        if (slash_) {
            slash_ = false;
            if (c == '/' || c == '*') {
                KeepBlank('/');
                Put('/');
                Put(c);
                mode_ = c == '/' ? kLineComment : kBlockComment;
                star_ = false;
                continue;
            }
            Significant('/');
        }
        if (IsBlank(c))
            blank_ = true;
        else if (c == '/')
            slash_ = true;
        else
            Significant(c);
    }
    return !full_;
}

const std::string &QnIpFilterCompactor::Finish()
{
    if (slash_) {
        slash_ = false;
        Significant('/');
    }
    return out_;
}

int QN_AgentIpFilterFromText(const char *Text, size_t Len, QnIpFilterRecords *Out, std::string *Why)
{
    std::string whyLocal;
    if (Why == nullptr)
        Why = &whyLocal;
    if (Text == nullptr || Out == nullptr) {
        *Why = "nothing to read";
        return -EINVAL;
    }
    Out->Inclusive.clear();
    Out->Exclusive.clear();
    json_tokener *tok = json_tokener_new();
    if (tok == nullptr) {
        *Why = "out of memory";
        return -ENOMEM;
    }
    if (Len > QN_IP_FILTER_FILE_MAX) {
        json_tokener_free(tok);
        *Why = "larger than its limit of " + std::to_string(QN_IP_FILTER_FILE_MAX >> 20) + " MiB";
        return -EINVAL;
    }
    json_object *root = nullptr;
    // json-c takes lengths as int; the cap keeps Len far below that.
    {
        root = json_tokener_parse_ex(tok, Text, static_cast<int>(Len));
        size_t used = json_tokener_get_parse_end(tok);
        // A bare number at the very end waits for more input: the end of the text ends it.
        if (root == nullptr && json_tokener_get_error(tok) == json_tokener_continue && used == Len)
            root = json_tokener_parse_ex(tok, "", 1);
        else if (root != nullptr && used != Len) {
            json_object_put(root);
            root = nullptr;
        }
        if (json_tokener_get_error(tok) != json_tokener_success) {
            json_object_put(root);
            root = nullptr;
        }
    }
    json_tokener_free(tok);
    if (root == nullptr) {
        *Why = "not JSON";
        return -EINVAL;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Start config ip filter\n");
    FilterTexts conf;
    int ret = JsonToConfFilter(root, &conf, Why);
    json_object_put(root);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Json to conf for filter failed(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    // Both filters always go out, also empty or with IPv6 entries alone: each load replaces the
    // datapath's list, so a list the file no longer names (the exclusive one after a switch to
    // inclusive-only) must be sent empty rather than left in force.
    QnIpFilterRecords out;
    ret = BuildFilter(conf.InclusiveIp, conf.InclusiveIpv6, "whiteIpSet", "whiteIpv6Set", &out.Inclusive, Why);
    if (ret == 0)
        ret = BuildFilter(conf.ExclusiveIp, conf.ExclusiveIpv6, "blackIpSet", "blackIpv6Set", &out.Exclusive, Why);
    if (ret < 0)
        return ret;
    *Out = std::move(out);
    return 0;
}

int QN_AgentIpFilterRead(const char *Path, QnIpFilterRecords *Out, std::string *Why)
{
    std::string whyLocal;
    if (Why == nullptr)
        Why = &whyLocal;
    if (Path == nullptr || Path[0] == '\0' || Out == nullptr) {
        *Why = "no path";
        return -EINVAL;
    }
    // The GUI writes the file in the desktop user's folder: outside input, read with care. Its
    // layout is free, so it is read whole in pieces and only what its reading needs is kept:
    // a legal file (four full lists, pretty-printed or not) always fits.
    const char *why = nullptr;
    int fd = -1;
    struct stat st;
    int ret = QN_TrustedFileOpen(Path, QN_IP_FILTER_RAW_MAX, QN_FILE_TRUST_ANY, &fd, &st, &why);
    QnIpFilterCompactor compact;
    size_t total = 0;
    if (ret == 0) {
        char buf[65536];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                ret = -errno;
                why = "cannot be read";
                break;
            }
            if (n == 0)
                break;
            total += static_cast<size_t>(n);
            // A file that grows while it is read stops at the cap as one that is too large.
            if (total > QN_IP_FILTER_RAW_MAX) {
                ret = -EFBIG;
                why = "is larger than its limit";
                break;
            }
            if (!compact.Feed(buf, static_cast<size_t>(n))) {
                ret = -EFBIG;
                why = "holds more than its lists can";
                break;
            }
        }
        close(fd);
    }
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid filter conf %s, not json\n", Path);
        if (ret == -EFBIG)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "filter conf %s %s (%u MiB of file, %u MiB of JSON)\n", Path, why,
                         QN_IP_FILTER_RAW_MAX >> 20, QN_IP_FILTER_FILE_MAX >> 20);
        *Why = ret == -ENOENT ? std::string("missing") : std::string(why != nullptr ? why : "unreadable");
        return -EINVAL;
    }
    const std::string &text = compact.Finish();
    if (compact.Cut())
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "filter conf %s: entries past %u of a list were not read\n", Path,
                     QN_IP_FILTER_LIST_MAX);
    ret = QN_AgentIpFilterFromText(text.data(), text.size(), Out, Why);
    if (ret < 0 && *Why == "not JSON")
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid filter conf %s, not json\n", Path);
    return ret;
}

int QN_AgentIpFilterSend(const QnIpFilterRecords *Filter, std::string *Why)
{
    std::string whyLocal;
    if (Why == nullptr)
        Why = &whyLocal;
    if (Filter == nullptr)
        return -EINVAL;
    int ret = 0;
    if (!Filter->Inclusive.empty()) {
        ret = SendOne(Filter->Inclusive, QN_IMC_NETIO_OPTYPE_SET_IP_INCLUDE_FILTER, "inclusive", Why);
        if (ret < 0)
            return ret;
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Config inclusive ipset successful\n");
    }
    if (!Filter->Exclusive.empty()) {
        ret = SendOne(Filter->Exclusive, QN_IMC_NETIO_OPTYPE_SET_IP_EXCLUDE_FILTER, "exclusive", Why);
        if (ret < 0)
            return ret;
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Config exclusive ipset successful\n");
    }
    return ret < 0 ? ret : 0;
}

int QN_AgentIpFilterConfigWhy(std::string *Why)
{
    std::string whyLocal;
    if (Why == nullptr)
        Why = &whyLocal;
    QnIpFilterRecords filter;
    int ret = QN_AgentIpFilterRead(QN_AgentPathFilterConf(), &filter, Why);
    if (ret == 0)
        ret = QN_AgentIpFilterSend(&filter, Why);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Config ip filter failed(%d:%s)\n", -ret, strerror(-ret));
    else
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Config ip filter successful\n");
    return ret;
}

int QN_AgentIpFilterConfig(void)
{
    return QN_AgentIpFilterConfigWhy(nullptr);
}
