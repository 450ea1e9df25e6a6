// Reader of the text form: a scanner over a string or a stream, and a three-state machine
// that fills the message described by a descriptor, keeping a stack of the open sub-messages.
#include "cpe-agent/src/protobuf-c-text/parse.h"

#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include <charconv>
#include <system_error>

#include "cpe-agent/src/protobuf-c-text/text_common.h"
#include "tessel/common/qn_safe_str.h"

namespace protobuf_c_text {

namespace {

bool is_letter(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

// A word may contain digits, but scan_token tests is_digit and is_letter on the first byte itself,
// so this test serves the bytes after it.
bool is_word_char(int c)
{
    return is_letter(c) || is_digit(c);
}

// The byte i places after the cursor, refilling in file mode; 0 at the end of the input.
// Callers only look one byte past a byte that was not 0.
int peek(ProtobufCTextScanner *s, size_t i)
{
    if (s->f != nullptr) {
        // One fread may deliver fewer bytes than asked for, so the loop refills until byte i is
        // really in the buffer. Each refill moves the text to a new buffer, which is why the
        // scanning helpers carry an index from the cursor and not a pointer.
        while (static_cast<size_t>(s->limit - s->cursor) <= i) {
            if (s->eof || s->fill_failed || !fill(s))
                return 0;
        }
    }
    // The cast keeps bytes from 0x80 up positive where char is signed. A NUL byte in the input
    // comes back as 0 too, so the scanner takes it for the end.
    return static_cast<unsigned char>(s->cursor[i]);
}

char *copy_text(const char *src, size_t len, ProtobufCAllocator *allocator)
{
    size_t size;
    // The checked addition leaves room for the terminator and refuses a length that would wrap to
    // a tiny allocation.
    if (!size_add(len, 1, &size))
        return nullptr;
    char *text = static_cast<char *>(text_alloc(allocator, size));
    if (text == nullptr)
        return nullptr;
    memcpy(text, src, len);
    text[len] = '\0';
    return text;
}

// Token of the first `len` bytes at the cursor, which then moves past them.
Token text_token(ProtobufCTextScanner *s, TokenId id, size_t len)
{
    Token t = {};
    t.text = copy_text(s->cursor, len, s->allocator);
    // The cursor moves on even when the copy failed; the token then carries TOK_MALLOC_ERR, which
    // ends the parse, so nothing reads on from there.
    t.id = t.text != nullptr ? id : TOK_MALLOC_ERR;
    s->cursor += len;
    return t;
}

// Returns the index of the first byte at or after i that is not a digit, or i itself when there is
// none to skip.
size_t skip_digits(ProtobufCTextScanner *s, size_t i)
{
    while (is_digit(peek(s, i)))
        i++;
    return i;
}

// A fraction belongs to a number only when the period is followed by a digit.
size_t skip_fraction(ProtobufCTextScanner *s, size_t i)
{
    // For "12.5" with i at 2 the result is 4. For "12." it stays 2, so the number is 12 and the
    // period is left to become a token of its own.
    if (peek(s, i) == '.' && is_digit(peek(s, i + 1)))
        i = skip_digits(s, i + 2);
    return i;
}

// Finds the closing quotation mark first and decodes afterwards, so the whole literal has to be in
// the buffer at once. For "a\"b" with its quotes, i runs 1, 2, 4, 5: the backslash at 2 skips the
// quote at 3, unesc_str gets the 4 bytes between the outer quotes, and the cursor moves 6.
Token scan_quoted(ProtobufCTextScanner *s)
{
    Token t = {};
    size_t i = 1;
    for (;;) {
        int c = peek(s, i);
        if (c == '\\') {
            // The escaped byte is always part of the string, an escaped backslash included,
            // so a quotation mark after "\\" closes it.
            if (peek(s, i + 1) == 0) {
                c = 0;
                i++;
            } else {
                i += 2;
                continue;
            }
        }
        if (c == 0) {
            // The input ended inside the string. The cursor is left on the terminating zero, so a
            // further scan would report the end again, and the state machine shows this token as
            // "[EOF]".
            s->cursor += i;
            t.id = TOK_EOF;
            return t;
        }
        if (c == '"')
            break;
        i++;
    }
    // unesc_str returns null for a bad escape as well as for a failed allocation. Both become
    // TOK_MALLOC_ERR here, hence the combined wording of the error in protobuf_c_text_parse.
    t.qs = unesc_str(s->cursor + 1, i - 1, s->allocator);
    t.id = t.qs != nullptr ? TOK_QUOTED : TOK_MALLOC_ERR;
    s->cursor += i + 1;
    return t;
}

// Consumes one byte that starts no token and keeps a printable form of it for the error message.
// Byte 0xC3, for example, is shown as \303: 3 from the top two bits, then 0, then 3.
Token scan_unknown(ProtobufCTextScanner *s, int c)
{
    Token t = {};
    t.id = TOK_UNKNOWN;
    if (c == '\r')
        snprintf(t.shown, sizeof t.shown, "\\r");
    else if (c > 0x20 && c < 0x7f)
        snprintf(t.shown, sizeof t.shown, "%c", c);
    else
        snprintf(t.shown, sizeof t.shown, "\\%o%o%o", (c >> 6) & 3, (c >> 3) & 7, c & 7);
    s->cursor++;
    return t;
}

Token scan_token(ProtobufCTextScanner *s)
{
    Token t = {};
    int c;
    for (;;) {
        // The token start follows the cursor over blanks, so a refill in file mode does not carry
        // skipped white space into the new buffer.
        s->token = s->cursor;
        c = peek(s, 0);
        if (c == ' ' || c == '\t') {
            s->cursor++;
        } else if (c == '\n') {
            // The line counter stops at INT_MAX because overflowing a signed int is undefined.
            if (s->line < INT_MAX)
                s->line++;
            s->cursor++;
        } else {
            break;
        }
    }

    size_t i;
    switch (c) {
    case 0:
        t.id = TOK_EOF;
        return t;
    case '{':
        t.id = TOK_OBRACE;
        s->cursor++;
        return t;
    case '}':
        t.id = TOK_CBRACE;
        s->cursor++;
        return t;
    case ':':
        t.id = TOK_COLON;
        s->cursor++;
        return t;
    case '"':
        return scan_quoted(s);
    // A minus belongs to a number when a digit, or a period and a digit, comes next: "-5", "-5.25"
    // and "-.5" are each one token. A minus on its own is an unknown token.
    case '-':
        if (is_digit(peek(s, 1)))
            return text_token(s, TOK_NUMBER, skip_fraction(s, skip_digits(s, 1)));
        if (peek(s, 1) == '.' && is_digit(peek(s, 2)))
            return text_token(s, TOK_NUMBER, skip_digits(s, 2));
        return scan_unknown(s, c);
    case '.':
        if (is_digit(peek(s, 1)))
            return text_token(s, TOK_NUMBER, skip_digits(s, 1));
        return scan_unknown(s, c);
    default:
        break;
    }

    if (is_digit(c)) {
        i = skip_digits(s, 1);
        // Without a letter after the digits this is a number, with its fraction if there is one.
        if (!is_letter(peek(s, i)))
            return text_token(s, TOK_NUMBER, skip_fraction(s, i));
        // 1e5, 0x1F, 123abc: words, not numbers.
        while (is_word_char(peek(s, i)))
            i++;
        return text_token(s, TOK_BAREWORD, i);
    }
    if (is_letter(c)) {
        i = 1;
        while (is_word_char(peek(s, i)))
            i++;
        // Comparing the length first makes the match exact: "trues" has i at 5, is compared with
        // "false" and stays a bareword.
        if ((i == 4 && memcmp(s->cursor, "true", 4) == 0) || (i == 5 && memcmp(s->cursor, "false", 5) == 0)) {
            t.id = TOK_BOOLEAN;
            t.boolean = i == 4;
            s->cursor += i;
            return t;
        }
        return text_token(s, TOK_BAREWORD, i);
    }
    return scan_unknown(s, c);
}

} // namespace

// With f left null, peek reads straight from the caller's string and relies on its terminating
// zero; no buffer is allocated. The string must stay in place until the parse is over.
void scanner_init_string(ProtobufCTextScanner *scanner, const char *buf)
{
    *scanner = {};
    scanner->cursor = buf;
    scanner->token = buf;
    scanner->line = 1;
}

// The buffer starts out empty: cursor, token and limit are null, so the first scan sees no
// look-ahead and calls fill.
void scanner_init_file(ProtobufCTextScanner *scanner, FILE *f)
{
    *scanner = {};
    scanner->f = f;
    scanner->line = 1;
}

// Only file mode owns a buffer; in string mode the cursor points into the caller's text, which
// must not be freed here. The FILE is not closed, that stays with the caller.
void scanner_free(ProtobufCTextScanner *scanner)
{
    if (scanner->f != nullptr) {
        text_free(scanner->allocator, scanner->buffer);
        scanner->buffer = nullptr;
        scanner->cursor = scanner->token = scanner->limit = nullptr;
    }
}

// Reads one more chunk while keeping the token being scanned. Returns 1 when bytes were added and
// 0 at the end of the stream, after a failed allocation, or in string mode.
int fill(ProtobufCTextScanner *scanner)
{
    if (scanner->f == nullptr || scanner->eof || scanner->fill_failed)
        return 0;
    // Bytes before the token start are dropped, the rest is carried over. With token at 100,
    // cursor at 104 and limit at 106, kept is 6 and offset is 4: the new text goes in at 6 and the
    // cursor lands on buffer + 4.
    const size_t kept = static_cast<size_t>(scanner->limit - scanner->token);
    const size_t offset = static_cast<size_t>(scanner->cursor - scanner->token);
    size_t size;
    char *buffer = nullptr;
    if (size_add(kept, PROTOBUF_C_TEXT_CHUNK + 1, &size))
        buffer = static_cast<char *>(text_alloc(scanner->allocator, size));
    if (buffer == nullptr) {
        // The flag is sticky, so later calls give up at once, and scan uses it to tell a failed
        // refill from a real end of input.
        scanner->fill_failed = true;
        return 0;
    }
    if (kept != 0)
        memcpy(buffer, scanner->token, kept);
    size_t n = fread(buffer + kept, 1, PROTOBUF_C_TEXT_CHUNK, scanner->f);
    // The extra byte in the allocation is for this zero, which ends the text at limit just as a
    // string's own terminator does.
    buffer[kept + n] = '\0';
    // The old buffer can go only now, after the kept bytes have been copied out of it.
    text_free(scanner->allocator, scanner->buffer);
    scanner->buffer = buffer;
    scanner->token = buffer;
    scanner->cursor = buffer + offset;
    scanner->limit = buffer + kept + n;
    if (n == 0)
        scanner->eof = true;
    return n != 0;
}

Token scan(ProtobufCTextScanner *scanner)
{
    // Keep enough look-ahead for the short tokens without a refill in their middle.
    if (scanner->f != nullptr && scanner->limit - scanner->cursor < 6)
        fill(scanner);
    Token t = scan_token(scanner);
    // After a failed refill peek returns 0, which looks like the end of the input, so "1234" cut
    // after "12" would pass as the number 12. Whatever token came out is therefore freed and
    // replaced by an error.
    if (scanner->fill_failed) {
        token_free(&t, scanner->allocator);
        t = {};
        t.id = TOK_MALLOC_ERR;
    }
    return t;
}

// Decodes the inside of a quoted string into a new length-counted block. Each escape is longer
// than the byte it stands for, so the result never exceeds len and len + 1 bytes are enough,
// terminator included.
ProtobufCBinaryData *unesc_str(const char *src, size_t len, ProtobufCAllocator *allocator)
{
    size_t size;
    if (!size_add(len, 1, &size))
        return nullptr;
    auto *qs = static_cast<ProtobufCBinaryData *>(text_alloc(allocator, sizeof(ProtobufCBinaryData)));
    if (qs == nullptr)
        return nullptr;
    auto *data = static_cast<uint8_t *>(text_alloc(allocator, size));
    if (data == nullptr) {
        text_free(allocator, qs);
        return nullptr;
    }

    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        if (c != '\\') {
            data[n++] = c;
            continue;
        }
        // A lone backslash at the very end has nothing to escape. scan_quoted does not pass such
        // text, since it takes the escaped byte along with its backslash.
        if (++i == len)
            goto bad;
        c = static_cast<unsigned char>(src[i]);
        switch (c) {
        case '"':
        case '\'':
        case '\\':
            data[n++] = c;
            break;
        case 'n':
            data[n++] = '\n';
            break;
        case 'r':
            data[n++] = '\r';
            break;
        case 't':
            data[n++] = '\t';
            break;
        case '0':
        case '1':
        case '2':
        case '3':
            // Octal escapes need exactly three digits, and a first digit of at most 3 keeps the
            // value within one byte: \377 is 255. The length test comes first so that src[i + 2]
            // is not read past the end.
            if (len - i < 3 || src[i + 1] < '0' || src[i + 1] > '7' || src[i + 2] < '0' || src[i + 2] > '7')
                goto bad;
            // For \101 this gives 64 + 0 + 1 = 65, the letter A.
            data[n++] = static_cast<uint8_t>(((c - '0') << 6) | ((src[i + 1] - '0') << 3) | (src[i + 2] - '0'));
            i += 2;
            break;
        default:
            goto bad;
        }
    }
    // The terminator is not counted in len, so decoded data may itself contain zero bytes.
    data[n] = '\0';
    qs->len = n;
    qs->data = data;
    return qs;

bad:
    text_free(allocator, data);
    text_free(allocator, qs);
    return nullptr;
}

// For words, numbers and unknown bytes the result points into the token, so it must be used before
// token_free. The states meet this by formatting it into the error text before they return.
const char *token2txt(const Token *t)
{
    switch (t->id) {
    case TOK_EOF:
        return "[EOF]";
    case TOK_BAREWORD:
    case TOK_NUMBER:
        return t->text;
    case TOK_OBRACE:
        return "{";
    case TOK_CBRACE:
        return "}";
    case TOK_COLON:
        return ":";
    case TOK_QUOTED:
        return "[string]";
    case TOK_BOOLEAN:
        return t->boolean ? "true" : "false";
    case TOK_UNKNOWN:
        return t->shown;
    case TOK_MALLOC_ERR:
        break;
    }
    return "[ERROR]";
}

// Clears the pointers it frees, so a second call finds nothing left to release. A state that wants
// to keep the decoded bytes takes qs->data and sets it to null first.
void token_free(Token *t, ProtobufCAllocator *allocator)
{
    text_free(allocator, t->text);
    t->text = nullptr;
    if (t->qs != nullptr) {
        text_free(allocator, t->qs->data);
        text_free(allocator, t->qs);
        t->qs = nullptr;
    }
}

// ProtobufCAllocator offers only alloc and free, so growing means allocate, copy and free. On
// failure the old area is untouched and still belongs to the caller, who must not overwrite its
// pointer before checking the result.
void *local_realloc(void *ptr, size_t old_size, size_t size, ProtobufCAllocator *allocator)
{
    void *area = text_alloc(allocator, size);
    if (area == nullptr)
        return nullptr;
    if (ptr != nullptr) {
        memcpy(area, ptr, old_size < size ? old_size : size);
        text_free(allocator, ptr);
    }
    return area;
}

int state_init(ParseState *state, ProtobufCTextScanner *scanner, const ProtobufCMessageDescriptor *descriptor,
               ProtobufCAllocator *allocator)
{
    *state = {};
    state->scanner = scanner;
    state->allocator = allocator;
    state->max_msg = 10;
    state->error_str = static_cast<char *>(text_alloc(allocator, PROTOBUF_C_TEXT_ERROR_SIZE));
    state->msgs = static_cast<ProtobufCMessage **>(text_alloc(allocator, state->max_msg * sizeof(ProtobufCMessage *)));
    ProtobufCMessage *top = static_cast<ProtobufCMessage *>(text_alloc(allocator, descriptor->sizeof_message));
    // All three allocations are attempted before this one test, so a single branch can undo
    // whichever of them succeeded.
    if (state->error_str == nullptr || state->msgs == nullptr || top == nullptr) {
        text_free(allocator, top);
        text_free(allocator, state->msgs);
        text_free(allocator, state->error_str);
        *state = {};
        return 0;
    }
    state->error_str[0] = '\0';
    protobuf_c_message_init(descriptor, top);
    // Entry 0 is the message the caller gets. The entries above it are borrowed pointers to
    // sub-messages that are already attached to their parents.
    state->msgs[0] = top;
    return 1;
}

// Releases the working memory but not the message. After an error the text has been handed to the
// result, so it is freed here only when the parse succeeded.
void state_free(ParseState *state)
{
    if (!state->error)
        text_free(state->allocator, state->error_str);
    state->error_str = nullptr;
    text_free(state->allocator, state->msgs);
    state->msgs = nullptr;
}

// Writes the line number and the formatted reason, and returns STATE_DONE so that a state can
// report and stop in one return statement. The text is formatted before the token it may quote is
// freed.
StateId state_error(ParseState *state, const char *format, ...)
{
    state->error = 1;
    QN_TEXT_END end = QN_TextEnd(state->error_str, PROTOBUF_C_TEXT_ERROR_SIZE);
    char *p = QN_SEPrintf(state->error_str, end, "Error found on line %d.\n", state->scanner->line);
    va_list args;
    va_start(args, format);
    QN_VSEPrintf(p, end, format, args);
    va_end(args);
    // The message quotes the input's tokens: a long one ends in "...".
    if (end.Cut)
        QN_TextMarkCut(state->error_str, PROTOBUF_C_TEXT_ERROR_SIZE);
    return STATE_DONE;
}

namespace {

// The innermost message still open, which is the one that receives the next field.
ProtobufCMessage *current(ParseState *state)
{
    return state->msgs[state->current_msg];
}

bool is_oneof(const ProtobufCFieldDescriptor *f)
{
    return (f->flags & PROTOBUF_C_FIELD_FLAG_ONEOF) != 0;
}

// Adds one element at the end of a repeated field. The count grows only once the element is
// stored, so a failed allocation leaves a message that can still be released.
bool append_element(ParseState *state, const ProtobufCFieldDescriptor *f, const void *element)
{
    ProtobufCMessage *m = current(state);
    size_t &count = member_at<size_t>(m, f->quantifier_offset);
    void *&array = member_at<void *>(m, f->offset);
    const size_t size = element_size(f->type);
    size_t old_size;
    size_t new_size;
    // The array has no spare room: it grows by one element on each call. With three 4-byte
    // elements old_size is 12 and new_size 16, and the new element goes in at byte 12. Both sizes
    // are checked for overflow before anything is allocated.
    if (!size_mul(count, size, &old_size) || !size_add(old_size, size, &new_size))
        return false;
    void *grown = local_realloc(array, old_size, new_size, state->allocator);
    if (grown == nullptr)
        return false;
    array = grown;
    memcpy(static_cast<char *>(grown) + old_size, element, size);
    count++;
    return true;
}

// Stores a value of a single field, or appends it to a repeated one.
StateId store_value(ParseState *state, const void *value)
{
    const ProtobufCFieldDescriptor *f = state->field;
    if (f->label == PROTOBUF_C_LABEL_REPEATED) {
        if (!append_element(state, f, value))
            return state_error(state, "Malloc failure.");
    } else {
        // A plain overwrite, so a required field given twice keeps the last value. That suits
        // numbers, booleans and enums, which own no memory; strings and bytes go through
        // value_quoted, which releases the old value.
        memcpy(reinterpret_cast<char *>(current(state)) + f->offset, value, element_size(f->type));
    }
    return STATE_OPEN;
}

// Parses [-]digits into a magnitude and a sign; false for a fraction or more than 64 bits.
bool parse_integer(const char *text, uint64_t *magnitude, bool *negative)
{
    *negative = *text == '-';
    const char *p = text + (*negative ? 1 : 0);
    if (*p == '\0')
        return false;
    uint64_t v = 0;
    for (; *p != '\0'; p++) {
        // A period ends up here, so "1.5" is refused for an integer field and not cut to 1.
        if (!is_digit(*p))
            return false;
        // Stops at the first step that leaves 64 bits: for 18446744073709551616 the product
        // 18446744073709551610 still fits, and adding 6 overflows.
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(*p - '0'), &v))
            return false;
    }
    *magnitude = v;
    return true;
}

// Converts a number token to the field's type into `out`; false when it does not convert.
bool convert_number(const char *text, ProtobufCType type, void *out)
{
    uint64_t v = 0;
    bool negative = false;
    switch (type) {
    case PROTOBUF_C_TYPE_FLOAT:
    case PROTOBUF_C_TYPE_DOUBLE: {
        const char *end = text + strlen(text);
        if (type == PROTOBUF_C_TYPE_FLOAT) {
            float value;
            auto r = std::from_chars(text, end, value, std::chars_format::fixed);
            // The whole token has to be consumed and the value must be in range for the type.
            // from_chars ignores the locale, so the period is the decimal separator everywhere.
            if (r.ec != std::errc() || r.ptr != end)
                return false;
            memcpy(out, &value, sizeof value);
        } else {
            double value;
            auto r = std::from_chars(text, end, value, std::chars_format::fixed);
            if (r.ec != std::errc() || r.ptr != end)
                return false;
            memcpy(out, &value, sizeof value);
        }
        return true;
    }
    default:
        break;
    }

    if (!parse_integer(text, &v, &negative))
        return false;
    switch (type) {
    case PROTOBUF_C_TYPE_SINT32:
    case PROTOBUF_C_TYPE_SFIXED32: {
        // The negative range reaches one further than the positive one: -2147483648 has magnitude
        // 0x80000000 and is accepted, while +2147483648 is not.
        if (v > (negative ? 0x80000000u : 0x7fffffffu))
            return false;
        // The negation is done on unsigned values, because negating the smallest int32_t as a
        // signed number would overflow.
        int32_t value = negative ? static_cast<int32_t>(0u - static_cast<uint32_t>(v)) : static_cast<int32_t>(v);
        memcpy(out, &value, sizeof value);
        return true;
    }
    case PROTOBUF_C_TYPE_INT32: {
        // Signed as printed; 2147483648..4294967295 still read as their 32-bit pattern, as
        // texts with the unsigned spelling of a negative value have always done.
        if (v > (negative ? 0x80000000u : 0xffffffffu))
            return false;
        // Both -1 and 4294967295 are stored as 0xffffffff.
        uint32_t bits = negative ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
        memcpy(out, &bits, sizeof bits);
        return true;
    }
    case PROTOBUF_C_TYPE_UINT32:
    case PROTOBUF_C_TYPE_FIXED32: {
        // With a minus only magnitude zero passes, so "-0" reads as 0 and "-1" is refused.
        if (v > (negative ? 0u : 0xffffffffu))
            return false;
        uint32_t value = static_cast<uint32_t>(v);
        memcpy(out, &value, sizeof value);
        return true;
    }
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64: {
        // A leading minus negates modulo 2^64, so -1 is the all-ones pattern.
        uint64_t value = negative ? 0u - v : v;
        memcpy(out, &value, sizeof value);
        return true;
    }
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_SFIXED64: {
        if (v > (negative ? 0x8000000000000000u : 0x7fffffffffffffffu))
            return false;
        uint64_t bits = negative ? 0u - v : v;
        memcpy(out, &bits, sizeof bits);
        return true;
    }
    default:
        return false;
    }
}

// Lets state_value tell a field that takes no number from a number that does not fit its field,
// which are reported with different messages.
bool is_numeric(ProtobufCType type)
{
    switch (type) {
    case PROTOBUF_C_TYPE_BOOL:
    case PROTOBUF_C_TYPE_ENUM:
    case PROTOBUF_C_TYPE_STRING:
    case PROTOBUF_C_TYPE_BYTES:
    case PROTOBUF_C_TYPE_MESSAGE:
        return false;
    default:
        return true;
    }
}

// Stores a quoted token in a bytes or string field. Bytes are moved out of the token, strings are
// copied; in both cases the message owns the result afterwards.
StateId value_quoted(ParseState *state, Token *t)
{
    const ProtobufCFieldDescriptor *f = state->field;
    ProtobufCMessage *m = current(state);
    const bool repeated = f->label == PROTOBUF_C_LABEL_REPEATED;

    if (f->type == PROTOBUF_C_TYPE_BYTES) {
        // An empty string becomes length 0 with a null pointer; the token keeps its small block
        // and token_free releases it.
        ProtobufCBinaryData value = {t->qs->len, nullptr};
        if (value.len != 0) {
            // The token's data becomes the value; the token keeps nothing to free.
            value.data = t->qs->data;
            t->qs->data = nullptr;
        }
        if (repeated) {
            if (!append_element(state, f, &value)) {
                // The token has already given up this data and no message holds it yet, so it
                // would leak without this call.
                text_free(state->allocator, value.data);
                return state_error(state, "Malloc failure.");
            }
            return STATE_OPEN;
        }
        ProtobufCBinaryData &field = member_at<ProtobufCBinaryData>(m, f->offset);
        const auto *def = static_cast<const ProtobufCBinaryData *>(f->default_value);
        // A required field given twice keeps the last value; the earlier one is released.
        if (field.data != nullptr && (def == nullptr || field.data != def->data))
            text_free(state->allocator, field.data);
        field = value;
        return STATE_OPEN;
    }

    if (f->type == PROTOBUF_C_TYPE_STRING) {
        char *&field = member_at<char *>(m, f->offset);
        // An optional string has no presence flag, so it counts as assigned when its pointer is
        // neither null nor the default. State_value skips strings in its own check for this
        // reason.
        if (!repeated && f->label == PROTOBUF_C_LABEL_OPTIONAL && !is_oneof(f) && field != nullptr &&
            field != f->default_value)
            return state_error(state, "'%s' has already been assigned.", f->name);
        // Copied before the earlier value is released, so that a failed allocation leaves the
        // field as it was.
        char *value = copy_text(reinterpret_cast<const char *>(t->qs->data), t->qs->len, state->allocator);
        if (value == nullptr)
            return state_error(state, "Malloc failure.");
        if (repeated) {
            if (!append_element(state, f, &value)) {
                text_free(state->allocator, value);
                return state_error(state, "Malloc failure.");
            }
            return STATE_OPEN;
        }
        if (field != nullptr && field != f->default_value)
            text_free(state->allocator, field);
        field = value;
        return STATE_OPEN;
    }

    return state_error(state, "'%s' is not a string or byte field.", f->name);
}

} // namespace

// Expects a field name, a closing brace or the end. A name leads to state_assignment, which goes
// on to state_value after a colon or back here after an opening brace; a stored value also returns
// here.
StateId state_open(ParseState *state, Token *t)
{
    switch (t->id) {
    case TOK_BAREWORD: {
        const ProtobufCMessageDescriptor *d = current(state)->descriptor;
        const ProtobufCFieldDescriptor *f = protobuf_c_message_descriptor_get_field_by_name(d, t->text);
        if (f == nullptr)
            return state_error(state, "Can't find field '%s' in message '%s'.", t->text, d->name);
        switch (f->label) {
        case PROTOBUF_C_LABEL_REQUIRED:
        case PROTOBUF_C_LABEL_OPTIONAL:
        case PROTOBUF_C_LABEL_REPEATED:
            break;
        default:
            return state_error(state, "Internal error: unknown label type %d for '%s'.", static_cast<int>(f->label),
                               f->name);
        }
        // The descriptor is kept for the next two states, since the token with the name is freed
        // before they run.
        state->field = f;
        return STATE_ASSIGNMENT;
    }
    case TOK_EOF:
        // The end of the input is accepted here and nowhere else, and only with every sub-message
        // closed.
        if (state->current_msg == 0)
            return STATE_DONE;
        return state_error(state, "Missing '%zu' closing braces.", state->current_msg);
    case TOK_CBRACE:
        if (state->current_msg == 0)
            return state_error(state, "Extra closing brace found.");
        // Stepping back is enough, because the sub-message was attached to its parent when it was
        // opened.
        state->current_msg--;
        return STATE_OPEN;
    default:
        return state_error(state, "Expected element name or '}'; found '%s' instead.", token2txt(t));
    }
}

// Handles what follows a field name: an opening brace starts a sub-message, a colon announces a
// value. Message fields take the brace without a colon, and the other types need the colon.
StateId state_assignment(ParseState *state, Token *t)
{
    const ProtobufCFieldDescriptor *f = state->field;
    switch (t->id) {
    case TOK_OBRACE: {
        if (f->type != PROTOBUF_C_TYPE_MESSAGE)
            return state_error(state, "'%s' is not a message field.", f->name);
        ProtobufCMessage *m = current(state);
        const bool repeated = f->label == PROTOBUF_C_LABEL_REPEATED;
        if (!repeated) {
            // In a oneof the pointer's storage is shared with other members and could hold their
            // bytes, so the case number is tested; a plain message field counts as taken when its
            // pointer is set.
            const bool taken = is_oneof(f) ? member_at<uint32_t>(m, f->quantifier_offset) != 0
                                           : member_at<ProtobufCMessage *>(m, f->offset) != nullptr;
            if (taken)
                return state_error(state, "The '%s' message has already been assigned.", f->name);
        }
        if (state->current_msg >= PROTOBUF_C_TEXT_MAX_DEPTH)
            return state_error(state, "Message nesting deeper than %d levels.", PROTOBUF_C_TEXT_MAX_DEPTH);
        // Makes room before anything is attached. With max_msg at 10 and current_msg at 9 the next
        // index would be 10, one past the end, so the stack grows to 20 entries.
        if (state->current_msg + 1 == state->max_msg) {
            const size_t old_size = state->max_msg * sizeof(ProtobufCMessage *);
            void *grown =
                local_realloc(state->msgs, old_size, old_size + 10 * sizeof(ProtobufCMessage *), state->allocator);
            if (grown == nullptr)
                return state_error(state, "Malloc failure.");
            state->msgs = static_cast<ProtobufCMessage **>(grown);
            state->max_msg += 10;
        }

        const auto *d = static_cast<const ProtobufCMessageDescriptor *>(f->descriptor);
        auto *sub = static_cast<ProtobufCMessage *>(text_alloc(state->allocator, d->sizeof_message));
        if (sub == nullptr)
            return state_error(state, "Malloc failure.");
        protobuf_c_message_init(d, sub);
        if (repeated) {
            if (!append_element(state, f, &sub)) {
                // Nothing refers to the new message yet and it holds no allocations of its own, so
                // freeing the block is enough.
                text_free(state->allocator, sub);
                return state_error(state, "Malloc failure.");
            }
        } else {
            // Attaching the message before its body is read means that releasing the top message
            // after a later error also releases this one.
            member_at<ProtobufCMessage *>(m, f->offset) = sub;
            if (is_oneof(f))
                member_at<uint32_t>(m, f->quantifier_offset) = f->id;
        }
        state->msgs[++state->current_msg] = sub;
        return STATE_OPEN;
    }
    case TOK_COLON:
        if (f->type == PROTOBUF_C_TYPE_MESSAGE)
            return state_error(state, "Expected a '{', got a ':' - '%s' is a message type field.", f->name);
        return STATE_VALUE;
    default:
        return state_error(state, "Expected ':' or '{'; found '%s' instead.", token2txt(t));
    }
}

// Checks and marks presence first, then stores the token if its kind suits the field's type.
// Repeated fields have no such mark, and each further element needs its field name again.
StateId state_value(ParseState *state, Token *t)
{
    const ProtobufCFieldDescriptor *f = state->field;
    ProtobufCMessage *m = current(state);

    if (is_oneof(f)) {
        // One member of a union at most: its storage is shared with the others.
        uint32_t &which = member_at<uint32_t>(m, f->quantifier_offset);
        if (which != 0)
            return state_error(state, "'%s' has already been assigned.", f->name);
        which = f->id;
    } else if (f->label == PROTOBUF_C_LABEL_OPTIONAL && f->type != PROTOBUF_C_TYPE_STRING) {
        protobuf_c_boolean &has = member_at<protobuf_c_boolean>(m, f->quantifier_offset);
        if (has)
            return state_error(state, "'%s' has already been assigned.", f->name);
        // Set before the value has been checked. That does no harm, as any error below makes
        // protobuf_c_text_parse discard the whole message.
        has = 1;
    }

    switch (t->id) {
    case TOK_QUOTED:
        return value_quoted(state, t);
    case TOK_BAREWORD: {
        // Enum values are given by name; a number is refused in the next case because is_numeric
        // excludes enums.
        if (f->type != PROTOBUF_C_TYPE_ENUM)
            return state_error(state, "'%s' is not an enum field.", f->name);
        const ProtobufCEnumValue *ev = protobuf_c_enum_descriptor_get_value_by_name(
            static_cast<const ProtobufCEnumDescriptor *>(f->descriptor), t->text);
        if (ev == nullptr)
            return state_error(state, "Invalid enum '%s' for field '%s'.", t->text, f->name);
        int value = ev->value;
        return store_value(state, &value);
    }
    case TOK_NUMBER: {
        if (!is_numeric(f->type))
            return state_error(state, "'%s' is not a numeric field.", f->name);
        // Eight bytes hold the widest numeric type; store_value then copies as many of them as the
        // field's type takes.
        alignas(8) unsigned char value[8];
        if (!convert_number(t->text, f->type, value))
            return state_error(state, "Unable to convert '%s' for field '%s'.", t->text, f->name);
        return store_value(state, value);
    }
    case TOK_BOOLEAN: {
        if (f->type != PROTOBUF_C_TYPE_BOOL)
            return state_error(state, "'%s' is not a boolean field.", f->name);
        // Converted to the field's own type first, because store_value copies raw bytes by the
        // size of that type.
        protobuf_c_boolean value = t->boolean;
        return store_value(state, &value);
    }
    default:
        return state_error(state, "Expected value; found '%s' instead.", token2txt(t));
    }
}

// Indexed by StateId, so the order must match its values. STATE_DONE has no entry; the parse loop
// tests for it before each lookup.
const StateFunc states[3] = {state_open, state_assignment, state_value};

} // namespace protobuf_c_text

using namespace protobuf_c_text;

// Runs the scanner and the states until one returns STATE_DONE, then hands over either a message
// or an error text. The caller owns whichever it gets, and both come from the given allocator.
extern "C" ProtobufCMessage *protobuf_c_text_parse(const ProtobufCMessageDescriptor *descriptor,
                                                   ProtobufCTextScanner *scanner, ProtobufCTextResult *result,
                                                   ProtobufCAllocator *allocator)
{
    // A caller that does not want the outcome still gets a parse that frees everything.
    ProtobufCTextResult unwanted = {};
    if (result == nullptr)
        result = &unwanted;
    result->error_txt = nullptr;
    // Stays -1 unless a message is returned. If the set-up below fails, the caller sees a null
    // message, -1 and no error text.
    result->complete = -1;
    // The init functions leave the allocator empty, so it has to be set before the first scan,
    // which may already allocate.
    scanner->allocator = allocator;

    ParseState state;
    if (!state_init(&state, scanner, descriptor, allocator)) {
        scanner_free(scanner);
        return nullptr;
    }

    StateId id = STATE_OPEN;
    while (id != STATE_DONE) {
        Token t = scan(scanner);
        if (t.id == TOK_MALLOC_ERR)
            id = state_error(&state, "String unescape or malloc failure.");
        else
            id = states[id](&state, &t);
        // Freed after the state has run, since states and error messages read the token's text;
        // whatever a state keeps it has copied or taken out.
        token_free(&t, allocator);
    }
    scanner_free(scanner);

    ProtobufCMessage *msg = state.msgs[0];
    if (state.error) {
        result->error_txt = state.error_str;
        // Releases the nested messages and values along with the top one, as each was attached
        // when it was created.
        protobuf_c_message_free_unpacked(msg, allocator);
        msg = nullptr;
    } else {
        // A message that lacks required fields is still returned, with complete set to 0, so the
        // caller has to look at this value as well as the pointer.
        result->complete = protobuf_c_message_check(msg) ? 1 : 0;
    }
    state_free(&state);
    // state_free leaves the error text to the result, and here nobody else will receive that
    // result.
    if (result == &unwanted)
        text_free(allocator, unwanted.error_txt);
    return msg;
}

extern "C" ProtobufCMessage *protobuf_c_text_from_string(const ProtobufCMessageDescriptor *descriptor, const char *msg,
                                                         ProtobufCTextResult *result, ProtobufCAllocator *allocator)
{
    // Returns before result is touched, so its contents are then still the caller's own.
    if (descriptor == nullptr || msg == nullptr)
        return nullptr;
    ProtobufCTextScanner scanner;
    scanner_init_string(&scanner, msg);
    return protobuf_c_text_parse(descriptor, &scanner, result, allocator);
}

// Reads the stream in chunks up to its end and leaves it open. As fill reads ahead, the stream's
// position after an error is not that of the offending token.
extern "C" ProtobufCMessage *protobuf_c_text_from_file(const ProtobufCMessageDescriptor *descriptor, FILE *msg_file,
                                                       ProtobufCTextResult *result, ProtobufCAllocator *allocator)
{
    if (descriptor == nullptr || msg_file == nullptr)
        return nullptr;
    ProtobufCTextScanner scanner;
    scanner_init_file(&scanner, msg_file);
    return protobuf_c_text_parse(descriptor, &scanner, result, allocator);
}
