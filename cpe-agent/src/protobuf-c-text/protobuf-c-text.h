// Text form of protobuf-c messages: one "name: value" line per scalar, one brace block per
// sub-message, two more blanks per level. The printer (generate.cpp) and the reader (parse.cpp)
// work from the generated descriptors alone, so they serve every message kind without
// per-message code, and use only protobuf-c's public interface.
#ifndef PROTOBUF_C_TEXT_H
#define PROTOBUF_C_TEXT_H

#include <stddef.h>
#include <stdio.h>

#include <protobuf-c/protobuf-c.h>

#ifdef __cplusplus
extern "C" {
#endif

// The printer's output while it runs. Sizes are size_t so that a huge string or bytes value
// taken from the wire cannot wrap the arithmetic.
typedef struct ProtobufCTextOutput {
    int error;        // 1 after a failed allocation; from then on nothing is appended
    size_t allocated; // bytes allocated for text
    size_t position;  // length of the text so far
    char *text;       // NUL-terminated; NULL until the first line is added
} ProtobufCTextOutput;

// Filled by the reader; the caller zero-fills it. After a failed parse error_txt holds
// "Error found on line N.\n" and the cause; it then belongs to the caller, who frees it with
// the allocator given to the parse. complete is -1 when not determined, else the verdict of
// protobuf_c_message_check on the result.
typedef struct ProtobufCTextResult {
    char *error_txt;
    int complete;
} ProtobufCTextResult;

typedef struct ProtobufCTextScanner ProtobufCTextScanner;

// The text of the whole message, or NULL when no field is present or an allocation failed.
// It comes from the allocator (malloc when NULL) and the caller frees it with the same one.
char *protobuf_c_text_to_string(const ProtobufCMessage *m, ProtobufCAllocator *allocator);

// Prints one message at the given indent and recurses into its sub-messages.
void protobuf_c_text_to_string_internal(ProtobufCTextOutput *rs, int level, const ProtobufCMessage *m,
                                        const ProtobufCMessageDescriptor *d, ProtobufCAllocator *allocator);

// Reads the text form into a new message of the given type. NULL after an error (the cause in
// result->error_txt) or when the parser's own state could not be allocated (no error text).
// The message comes from the allocator; release it with protobuf_c_message_free_unpacked.
ProtobufCMessage *protobuf_c_text_from_string(const ProtobufCMessageDescriptor *descriptor, const char *msg,
                                              ProtobufCTextResult *result, ProtobufCAllocator *allocator);

// The same for text read from a stream, 4096 bytes at a time; the stream stays open.
ProtobufCMessage *protobuf_c_text_from_file(const ProtobufCMessageDescriptor *descriptor, FILE *msg_file,
                                            ProtobufCTextResult *result, ProtobufCAllocator *allocator);

// The common body of both readers; frees the scanner's buffer before it returns.
ProtobufCMessage *protobuf_c_text_parse(const ProtobufCMessageDescriptor *descriptor, ProtobufCTextScanner *scanner,
                                        ProtobufCTextResult *result, ProtobufCAllocator *allocator);

#ifdef __cplusplus
}
#endif

#endif
