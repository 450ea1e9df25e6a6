#include "cpe-agent/src/core/msg_trace_line.h"

#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include "cpe-agent/src/protobuf-c-text/text_common.h"
#include "tessel/common/qn_log_mask.h"

using protobuf_c_text::element_size;
using protobuf_c_text::field_count;
using protobuf_c_text::member_at;

namespace {

// Field names whose values never reach a log, whatever message holds them.
constexpr std::string_view kSecretFields[] = {
    "token",   "psk",        "key",       "keyCsdp",   "cipherKey", "hmacKey",    "ipsecKey",
    "authKey", "authKeyStr", "community", "secretKey", "sharedKey", "privateKey",
};

class LineWriter {
public:
    explicit LineWriter(std::string *Out) : out_(*Out) {}

    void Message(const ProtobufCMessage *m, const ProtobufCMessageDescriptor *d)
    {
        for (unsigned i = 0; i < d->n_fields; i++) {
            const ProtobufCFieldDescriptor *f = &d->fields[i];
            size_t count = field_count(m, f);
            if (count == 0)
                continue;
            if (f->label != PROTOBUF_C_LABEL_REPEATED) {
                Value(f, reinterpret_cast<const char *>(m) + f->offset);
                continue;
            }
            const char *array = member_at<const char *>(m, f->offset);
            const size_t size = element_size(f->type);
            for (size_t j = 0; j < count && array != nullptr; j++)
                Value(f, array + j * size);
        }
    }

private:
    // "name:" then the value as the text form writes it, less its blanks; a secret field's value
    // is as many asterisks as the text form's value has characters, blanks included.
    void Value(const ProtobufCFieldDescriptor *f, const void *v)
    {
        if (f->type == PROTOBUF_C_TYPE_MESSAGE) {
            const ProtobufCMessage *sub = member_at<const ProtobufCMessage *>(v, 0);
            if (sub == nullptr)
                return;
            out_.append(f->name);
            out_.append("{ ", 2);
            Message(sub, static_cast<const ProtobufCMessageDescriptor *>(f->descriptor));
            out_.append("} ", 2);
            return;
        }
        const size_t nameLen = strlen(f->name);
        out_.append(f->name, nameLen);
        out_.push_back(':');
        const bool secret = QN_MsgTraceIsSecretField(f->name, nameLen);
        switch (f->type) {
        case PROTOBUF_C_TYPE_STRING: {
            const char *s = member_at<const char *>(v, 0);
            String(s != nullptr ? s : "", secret);
            break;
        }
        case PROTOBUF_C_TYPE_BYTES: {
            const ProtobufCBinaryData &b = member_at<ProtobufCBinaryData>(v, 0);
            Bytes(b.data, b.data != nullptr ? b.len : 0, secret);
            break;
        }
        default: {
            char text[64];
            size_t n = Scalar(f, v, text, sizeof(text));
            if (secret)
                out_.append(n, '*');
            else
                out_.append(text, n);
            break;
        }
        }
        out_.push_back(' ');
    }

    template <typename T>
    static size_t Number(T Value, char *Text, size_t Size)
    {
        return static_cast<size_t>(std::to_chars(Text, Text + Size, Value).ptr - Text);
    }

    // A number, truth value or enum name: no blanks in any of them.
    static size_t Scalar(const ProtobufCFieldDescriptor *f, const void *v, char *Text, size_t Size)
    {
        switch (f->type) {
        case PROTOBUF_C_TYPE_INT32:
        case PROTOBUF_C_TYPE_SINT32:
        case PROTOBUF_C_TYPE_SFIXED32:
            return Number(member_at<int32_t>(v, 0), Text, Size);
        case PROTOBUF_C_TYPE_INT64:
        case PROTOBUF_C_TYPE_SINT64:
        case PROTOBUF_C_TYPE_SFIXED64:
            return Number(member_at<int64_t>(v, 0), Text, Size);
        case PROTOBUF_C_TYPE_UINT32:
        case PROTOBUF_C_TYPE_FIXED32:
            return Number(member_at<uint32_t>(v, 0), Text, Size);
        case PROTOBUF_C_TYPE_UINT64:
        case PROTOBUF_C_TYPE_FIXED64:
            return Number(member_at<uint64_t>(v, 0), Text, Size);
        case PROTOBUF_C_TYPE_FLOAT:
        case PROTOBUF_C_TYPE_DOUBLE: {
            double d = f->type == PROTOBUF_C_TYPE_FLOAT ? static_cast<double>(member_at<float>(v, 0))
                                                        : member_at<double>(v, 0);
            int n = snprintf(Text, Size, "%g", d);
            return n < 0 ? 0 : static_cast<size_t>(n) < Size ? static_cast<size_t>(n) : Size - 1;
        }
        case PROTOBUF_C_TYPE_BOOL:
            return member_at<protobuf_c_boolean>(v, 0) ? (memcpy(Text, "true", 4), 4) : (memcpy(Text, "false", 5), 5);
        case PROTOBUF_C_TYPE_ENUM: {
            const ProtobufCEnumValue *ev = protobuf_c_enum_descriptor_get_value(
                static_cast<const ProtobufCEnumDescriptor *>(f->descriptor), member_at<int>(v, 0));
            const char *name = ev != nullptr ? ev->name : "unknown";
            size_t n = strnlen(name, Size - 1);
            memcpy(Text, name, n);
            return n;
        }
        default:
            return 0;
        }
    }

    // The escaped string in quotes, its blanks dropped; masked: the quoted escaped length.
    void String(const char *s, bool Secret)
    {
        static const char octal[] = "01234567";
        size_t textLen = 2;
        if (!Secret)
            out_.push_back('"');
        for (const char *p = s; *p != '\0'; p++) {
            unsigned char c = static_cast<unsigned char>(*p);
            char esc[4];
            size_t n;
            switch (c) {
            case '\t':
                esc[0] = '\\', esc[1] = 't', n = 2;
                break;
            case '\n':
                esc[0] = '\\', esc[1] = 'n', n = 2;
                break;
            case '\r':
                esc[0] = '\\', esc[1] = 'r', n = 2;
                break;
            case '"':
            case '\'':
            case '\\':
                esc[0] = '\\', esc[1] = static_cast<char>(c), n = 2;
                break;
            default:
                if (c >= 0x20 && c <= 0x7e) {
                    esc[0] = static_cast<char>(c), n = 1;
                } else {
                    esc[0] = '\\', esc[1] = octal[c >> 6], esc[2] = octal[(c >> 3) & 7], esc[3] = octal[c & 7];
                    n = 4;
                }
                break;
            }
            textLen += n;
            if (!Secret && c != ' ')
                out_.append(esc, n);
        }
        if (Secret)
            out_.append(textLen, '*');
        else
            out_.push_back('"');
    }

    // Two hex digits a byte in quotes (the text form's blank after each pair dropped); masked:
    // the quoted text form's length.
    void Bytes(const uint8_t *Data, size_t Len, bool Secret)
    {
        if (Secret) {
            out_.append(2 + 3 * Len, '*');
            return;
        }
        static const char hex[] = "0123456789abcdef";
        out_.push_back('"');
        for (size_t i = 0; i < Len; i++) {
            char pair[2] = {hex[Data[i] >> 4], hex[Data[i] & 15]};
            out_.append(pair, 2);
        }
        out_.push_back('"');
    }

    std::string &out_;
};

// The keywords by their first two characters (every keyword has at least two), in table order:
// most positions of a text start no keyword, and a blank starts several.
struct KeywordIndex {
    struct Entry {
        unsigned Key;
        char Second;
        char Third; // '\0' for a keyword of two characters
    };
    std::vector<Entry> ByFirst[256];
    std::vector<size_t> Len;
    uint64_t Pairs[65536 / 64] = {}; // the first two characters of some keyword
    size_t Shortest = SIZE_MAX;
    KeywordIndex()
    {
        Len.resize(s_FuzzyKeyCount);
        for (size_t i = 0; i < s_FuzzyKeyCount; i++) {
            const char *k = s_FuzzyKeyString[i].Keyword;
            Len[i] = strlen(k);
            if (Len[i] < 2)
                abort(); // a keyword of one character would mask nearly every text
            ByFirst[static_cast<unsigned char>(k[0])].push_back(Entry{static_cast<unsigned>(i), k[1], k[2]});
            const unsigned pair = Pair(k);
            Pairs[pair / 64] |= uint64_t{1} << (pair % 64);
            Shortest = Len[i] < Shortest ? Len[i] : Shortest;
        }
    }
    static unsigned Pair(const char *At)
    {
        return static_cast<unsigned>(static_cast<unsigned char>(At[0])) << 8 | static_cast<unsigned char>(At[1]);
    }
    bool MayStart(const char *At) const
    {
        const unsigned pair = Pair(At);
        return (Pairs[pair / 64] >> (pair % 64)) & 1;
    }
};

const KeywordIndex &Keywords(void)
{
    static const KeywordIndex index;
    return index;
}

} // namespace

bool QN_MsgTraceIsSecretField(const char *Name, size_t Len)
{
    for (std::string_view f : kSecretFields) {
        if (f.size() == Len && memcmp(f.data(), Name, Len) == 0)
            return true;
    }
    // Every password field, whatever its prefix or spelling.
    for (size_t i = 0; i + 8 <= Len; i++) {
        if ((Name[i] | 0x20) == 'p' && strncasecmp(Name + i, "password", 8) == 0)
            return true;
    }
    return false;
}

void QN_MaskKeywordValues(char *Text, size_t Len)
{
    // Values are found in the text as it came and masked after the scan: a keyword inside
    // another's value still hides its own value, which may run past the other's end.
    thread_local std::vector<std::pair<size_t, size_t>> found;
    found.clear();
    const KeywordIndex &index = Keywords();
    if (Len < index.Shortest || s_FuzzyKeyCount == 0)
        return;
    for (size_t p = 0; p + 1 < Len; p++) {
        if (!index.MayStart(Text + p))
            continue;
        for (const KeywordIndex::Entry &entry : index.ByFirst[static_cast<unsigned char>(Text[p])]) {
            const unsigned k = entry.Key;
            const size_t klen = index.Len[k];
            if (klen > Len - p || Text[p + 1] != entry.Second || (klen > 2 && Text[p + 2] != entry.Third) ||
                memcmp(Text + p, s_FuzzyKeyString[k].Keyword, klen) != 0)
                continue;
            const char *ends =
                s_FuzzyKeyString[k].Seperator != nullptr ? s_FuzzyKeyString[k].Seperator : QN_FUZZY_DEFAULT_SEPARATORS;
            size_t v = p + klen;
            while (v < Len && (Text[v] == ' ' || Text[v] == '"'))
                v++;
            size_t e = v;
            while (e < Len && strchr(ends, Text[e]) == nullptr)
                e++;
            if (e > v)
                found.emplace_back(v, e);
        }
    }
    for (const auto &r : found)
        memset(Text + r.first, '*', r.second - r.first);
}

bool QN_FormatMaskedMsgLine(const ProtobufCMessage *Message, std::string *Out)
{
    Out->clear();
    if (Message == nullptr || Message->descriptor == nullptr)
        return false;
    LineWriter(Out).Message(Message, Message->descriptor);
    QN_MaskKeywordValues(&(*Out)[0], Out->size());
    return true;
}
