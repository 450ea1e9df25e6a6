// Printer of the text form. It walks a message's descriptor in field order and appends one
// line per scalar value and one brace block per sub-message to a growing output area.
#include "cpe-agent/src/protobuf-c-text/generate.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "cpe-agent/src/protobuf-c-text/text_common.h"

namespace protobuf_c_text {

namespace {

void output_fail(ProtobufCTextOutput *rs, ProtobufCAllocator *allocator)
{
    text_free(allocator, rs->text);
    rs->text = nullptr;
    rs->allocated = 0;
    rs->position = 0;
    rs->error = 1;
}

// Moves the text into a new area of `size` bytes.
bool output_grow(ProtobufCTextOutput *rs, size_t size, ProtobufCAllocator *allocator)
{
    char *area = static_cast<char *>(text_alloc(allocator, size));
    if (area == nullptr) {
        output_fail(rs, allocator);
        return false;
    }
    if (rs->text != nullptr) {
        memcpy(area, rs->text, rs->allocated);
        text_free(allocator, rs->text);
    }
    rs->text = area;
    rs->allocated = size;
    return true;
}

} // namespace

void rs_append(ProtobufCTextOutput *rs, size_t estimate, ProtobufCAllocator *allocator, const char *format, ...)
{
    if (rs->error)
        return;

    size_t step;
    size_t size;
    if (!size_mul(estimate, 2, &step)) {
        output_fail(rs, allocator);
        return;
    }
    if (rs->allocated - rs->position < step) {
        if (!size_add(rs->allocated, step, &size)) {
            output_fail(rs, allocator);
            return;
        }
        // Doubling keeps the printing of a large message linear: growing by the step alone
        // copied the whole text again for every few lines.
        size_t doubled;
        if (size_mul(rs->allocated, 2, &doubled) && doubled > size)
            size = doubled;
        if (!output_grow(rs, size, allocator))
            return;
    }

    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    size_t room = rs->allocated - rs->position;
    int n = vsnprintf(rs->text + rs->position, room, format, args);
    va_end(args);
    if (n >= 0 && static_cast<size_t>(n) >= room) {
        // The estimate was short: grow to the line's real length and format it again, so a
        // line is never cut.
        if (!size_add(rs->position, static_cast<size_t>(n) + 1, &size)) {
            output_fail(rs, allocator);
        } else if (output_grow(rs, size, allocator)) {
            n = vsnprintf(rs->text + rs->position, rs->allocated - rs->position, format, again);
        }
    }
    va_end(again);
    if (rs->error)
        return;
    if (n < 0) {
        output_fail(rs, allocator);
        return;
    }
    rs->position += static_cast<size_t>(n);
}

char *esc_str(const char *src, size_t len, ProtobufCAllocator *allocator)
{
    size_t unprintable = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        if (c < 0x20 || c > 0x7e)
            unprintable++;
    }
    // Every byte takes at most four characters: 2 x (len + unprintable) covers it.
    size_t size;
    if (!size_add(len, unprintable, &size) || !size_mul(size, 2, &size) || !size_add(size, 1, &size))
        return nullptr;
    char *dst = static_cast<char *>(text_alloc(allocator, size));
    if (dst == nullptr)
        return nullptr;

    static const char octal[] = "01234567";
    char *out = dst;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        switch (c) {
        case '\t':
            *out++ = '\\';
            *out++ = 't';
            break;
        case '\n':
            *out++ = '\\';
            *out++ = 'n';
            break;
        case '\r':
            *out++ = '\\';
            *out++ = 'r';
            break;
        case '"':
        case '\'':
        case '\\':
            *out++ = '\\';
            *out++ = static_cast<char>(c);
            break;
        default:
            if (c >= 0x20 && c <= 0x7e) {
                *out++ = static_cast<char>(c);
            } else {
                *out++ = '\\';
                *out++ = octal[c >> 6];
                *out++ = octal[(c >> 3) & 7];
                *out++ = octal[c & 7];
            }
            break;
        }
    }
    *out = '\0';
    return dst;
}

char *print_bytes(const uint8_t *data, size_t len, ProtobufCAllocator *allocator)
{
    size_t size;
    if (!size_mul(len, 3, &size) || !size_add(size, 64, &size))
        return nullptr;
    char *dst = static_cast<char *>(text_alloc(allocator, size));
    if (dst == nullptr)
        return nullptr;

    static const char hex[] = "0123456789abcdef";
    char *out = dst;
    for (size_t i = 0; i < len; i++) {
        *out++ = hex[data[i] >> 4];
        *out++ = hex[data[i] & 15];
        *out++ = ' ';
    }
    *out = '\0';
    return dst;
}

size_t field_count(const ProtobufCMessage *m, const ProtobufCFieldDescriptor *f)
{
    if (f->label == PROTOBUF_C_LABEL_REPEATED)
        return member_at<size_t>(m, f->quantifier_offset);

    if (f->flags & PROTOBUF_C_FIELD_FLAG_ONEOF) {
        // A union member is there only while the case word names it; the other members'
        // storage holds another type and must not be read.
        if (member_at<uint32_t>(m, f->quantifier_offset) != f->id)
            return 0;
    } else if (f->label == PROTOBUF_C_LABEL_OPTIONAL && f->type != PROTOBUF_C_TYPE_STRING &&
               f->type != PROTOBUF_C_TYPE_MESSAGE) {
        if (!member_at<protobuf_c_boolean>(m, f->quantifier_offset))
            return 0;
    }

    if (f->type == PROTOBUF_C_TYPE_STRING) {
        const char *s = member_at<const char *>(m, f->offset);
        // A required string that holds nothing has no value to render; it is left out.
        if (s == nullptr)
            return 0;
        if (f->label == PROTOBUF_C_LABEL_OPTIONAL && !(f->flags & PROTOBUF_C_FIELD_FLAG_ONEOF) && s == f->default_value)
            return 0;
    } else if (f->type == PROTOBUF_C_TYPE_MESSAGE) {
        if (member_at<const ProtobufCMessage *>(m, f->offset) == nullptr)
            return 0;
    }
    return 1;
}

namespace {

// Prints one value of field f found at `value`; false once printing has failed.
bool print_value(ProtobufCTextOutput *rs, int level, const ProtobufCFieldDescriptor *f, const void *value,
                 ProtobufCAllocator *allocator)
{
    const char *name = f->name;
    const size_t base = static_cast<size_t>(level) + strlen(name);

    switch (f->type) {
    case PROTOBUF_C_TYPE_INT32:
    case PROTOBUF_C_TYPE_SINT32:
    case PROTOBUF_C_TYPE_SFIXED32:
        rs_append(rs, base + 20, allocator, "%*s%s: %" PRId32 "\n", level, "", name, member_at<int32_t>(value, 0));
        break;
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_SFIXED64:
        rs_append(rs, base + 20, allocator, "%*s%s: %" PRId64 "\n", level, "", name, member_at<int64_t>(value, 0));
        break;
    case PROTOBUF_C_TYPE_UINT32:
    case PROTOBUF_C_TYPE_FIXED32:
        rs_append(rs, base + 20, allocator, "%*s%s: %" PRIu32 "\n", level, "", name, member_at<uint32_t>(value, 0));
        break;
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64:
        rs_append(rs, base + 20, allocator, "%*s%s: %" PRIu64 "\n", level, "", name, member_at<uint64_t>(value, 0));
        break;
    case PROTOBUF_C_TYPE_FLOAT:
        rs_append(rs, base + 20, allocator, "%*s%s: %g\n", level, "", name,
                  static_cast<double>(member_at<float>(value, 0)));
        break;
    case PROTOBUF_C_TYPE_DOUBLE:
        rs_append(rs, base + 20, allocator, "%*s%s: %g\n", level, "", name, member_at<double>(value, 0));
        break;
    case PROTOBUF_C_TYPE_BOOL:
        rs_append(rs, base + 20, allocator, "%*s%s: %s\n", level, "", name,
                  member_at<protobuf_c_boolean>(value, 0) ? "true" : "false");
        break;
    case PROTOBUF_C_TYPE_ENUM: {
        const ProtobufCEnumValue *ev = protobuf_c_enum_descriptor_get_value(
            static_cast<const ProtobufCEnumDescriptor *>(f->descriptor), member_at<int>(value, 0));
        const char *text = ev != nullptr ? ev->name : "unknown";
        // The value name counts in the estimate: enum names have no length limit.
        rs_append(rs, base + strlen(text) + 20, allocator, "%*s%s: %s\n", level, "", name, text);
        break;
    }
    case PROTOBUF_C_TYPE_STRING: {
        const char *s = member_at<const char *>(value, 0);
        if (s == nullptr)
            s = "";
        char *escaped = esc_str(s, strlen(s), allocator);
        if (escaped == nullptr) {
            output_fail(rs, allocator);
            return false;
        }
        rs_append(rs, base + strlen(escaped) + 10, allocator, "%*s%s: \"%s\"\n", level, "", name, escaped);
        text_free(allocator, escaped);
        break;
    }
    case PROTOBUF_C_TYPE_BYTES: {
        const ProtobufCBinaryData &bd = member_at<ProtobufCBinaryData>(value, 0);
        char *hex = print_bytes(bd.data, bd.data != nullptr ? bd.len : 0, allocator);
        if (hex == nullptr) {
            output_fail(rs, allocator);
            return false;
        }
        rs_append(rs, base + strlen(hex) + 10, allocator, "%*s%s: \"%s\"\n", level, "", name, hex);
        text_free(allocator, hex);
        break;
    }
    case PROTOBUF_C_TYPE_MESSAGE: {
        const ProtobufCMessage *sub = member_at<const ProtobufCMessage *>(value, 0);
        // A missing element of a repeated message field has nothing to show.
        if (sub == nullptr)
            break;
        rs_append(rs, base + 10, allocator, "%*s%s {\n", level, "", name);
        protobuf_c_text_to_string_internal(rs, level + 2, sub,
                                           static_cast<const ProtobufCMessageDescriptor *>(f->descriptor), allocator);
        rs_append(rs, static_cast<size_t>(level) + 10, allocator, "%*s}\n", level, "");
        break;
    }
    }
    return !rs->error;
}

} // namespace

} // namespace protobuf_c_text

using namespace protobuf_c_text;

extern "C" void protobuf_c_text_to_string_internal(ProtobufCTextOutput *rs, int level, const ProtobufCMessage *m,
                                                   const ProtobufCMessageDescriptor *d, ProtobufCAllocator *allocator)
{
    for (unsigned i = 0; i < d->n_fields && !rs->error; i++) {
        const ProtobufCFieldDescriptor *f = &d->fields[i];
        size_t count = field_count(m, f);
        if (count == 0)
            continue;
        if (f->label == PROTOBUF_C_LABEL_REPEATED) {
            const char *array = member_at<const char *>(m, f->offset);
            const size_t size = element_size(f->type);
            for (size_t j = 0; j < count && array != nullptr; j++) {
                if (!print_value(rs, level, f, array + j * size, allocator))
                    return;
            }
        } else {
            if (!print_value(rs, level, f, reinterpret_cast<const char *>(m) + f->offset, allocator))
                return;
        }
    }
}

extern "C" char *protobuf_c_text_to_string(const ProtobufCMessage *m, ProtobufCAllocator *allocator)
{
    if (m == nullptr || m->descriptor == nullptr)
        return nullptr;
    ProtobufCTextOutput rs = {};
    protobuf_c_text_to_string_internal(&rs, 0, m, m->descriptor, allocator);
    if (rs.error)
        return nullptr;
    return rs.text;
}
