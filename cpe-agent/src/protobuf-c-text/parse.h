// Reader of the text form: the scanner that cuts the input into tokens and the state machine
// (open, assignment, value) that builds the message behind protobuf_c_text_parse.
#ifndef PROTOBUF_C_TEXT_PARSE_H
#define PROTOBUF_C_TEXT_PARSE_H

#include <stddef.h>
#include <stdio.h>

#include "cpe-agent/src/protobuf-c-text/protobuf-c-text.h"

// Bytes read from a stream per refill.
#define PROTOBUF_C_TEXT_CHUNK 4096
// Size of the error text buffer, its NUL included.
#define PROTOBUF_C_TEXT_ERROR_SIZE 160
// Nesting levels of sub-messages the reader accepts: protobuf-c releases, checks and packs
// messages recursively, so a deeper message would overflow the thread's stack there.
#define PROTOBUF_C_TEXT_MAX_DEPTH 100

struct ProtobufCTextScanner {
    const char *cursor; // read position
    const char *token;  // start of the current token
    const char *limit;  // end of the data (file mode)
    char *buffer;       // owned in file mode; NUL after the data
    FILE *f;            // NULL in string mode
    bool eof;           // the stream has no more data
    bool fill_failed;   // a refill could not be allocated
    int line;
    ProtobufCAllocator *allocator;
};

namespace protobuf_c_text {

enum TokenId {
    TOK_EOF,
    TOK_BAREWORD,
    TOK_OBRACE,
    TOK_CBRACE,
    TOK_COLON,
    TOK_QUOTED,
    TOK_NUMBER,
    TOK_BOOLEAN,
    TOK_MALLOC_ERR,
    // A byte that cannot start a token; it ends the parse with an error at its line.
    TOK_UNKNOWN,
};

struct Token {
    TokenId id;
    char *text;              // TOK_BAREWORD, TOK_NUMBER
    ProtobufCBinaryData *qs; // TOK_QUOTED
    int boolean;             // TOK_BOOLEAN
    char shown[8];           // TOK_UNKNOWN: the byte as shown in messages
};

enum StateId {
    STATE_OPEN = 0,
    STATE_ASSIGNMENT = 1,
    STATE_VALUE = 2,
    STATE_DONE = 3,
};

struct ParseState {
    ProtobufCTextScanner *scanner;
    const ProtobufCFieldDescriptor *field; // the field being assigned
    size_t current_msg;                    // depth: index of the innermost open message
    size_t max_msg;                        // capacity of msgs
    ProtobufCMessage **msgs;               // open messages, the top one at index 0
    ProtobufCAllocator *allocator;
    int error;
    char *error_str;
};

typedef StateId (*StateFunc)(ParseState *state, Token *t);
extern const StateFunc states[3];

void scanner_init_string(ProtobufCTextScanner *scanner, const char *buf);
void scanner_init_file(ProtobufCTextScanner *scanner, FILE *f);
void scanner_free(ProtobufCTextScanner *scanner);
// Keeps the bytes from the current token on and appends up to 4096 more from the stream;
// 1 when data arrived, 0 at the end of the stream or after a failed allocation.
int fill(ProtobufCTextScanner *scanner);
Token scan(ProtobufCTextScanner *scanner);
// The bytes of a quoted string with their escapes resolved, or NULL for a bad escape or a
// failed allocation.
ProtobufCBinaryData *unesc_str(const char *src, size_t len, ProtobufCAllocator *allocator);
const char *token2txt(const Token *t);
void token_free(Token *t, ProtobufCAllocator *allocator);

void *local_realloc(void *ptr, size_t old_size, size_t size, ProtobufCAllocator *allocator);

int state_init(ParseState *state, ProtobufCTextScanner *scanner, const ProtobufCMessageDescriptor *descriptor,
               ProtobufCAllocator *allocator);
void state_free(ParseState *state);
StateId state_error(ParseState *state, const char *format, ...) __attribute__((format(printf, 2, 3)));
StateId state_open(ParseState *state, Token *t);
StateId state_assignment(ParseState *state, Token *t);
StateId state_value(ParseState *state, Token *t);

} // namespace protobuf_c_text

#endif
