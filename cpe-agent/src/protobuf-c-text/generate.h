// Printer of the text form: the helpers behind protobuf_c_text_to_string.
#ifndef PROTOBUF_C_TEXT_GENERATE_H
#define PROTOBUF_C_TEXT_GENERATE_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/protobuf-c-text/protobuf-c-text.h"

namespace protobuf_c_text {

// Appends one formatted line. The area grows by twice the estimate when less than that is
// free; a line longer than the estimate allowed for still goes in whole. After a failed
// allocation the text is freed, rs->text set to NULL and rs->error set; later calls do nothing.
void rs_append(ProtobufCTextOutput *rs, size_t estimate, ProtobufCAllocator *allocator, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// A newly allocated escaped copy of the first len bytes of src (C escapes for tab, line feed,
// carriage return, quotes and backslash; three octal digits for every other byte outside
// 0x20..0x7E), or NULL when it cannot be allocated.
char *esc_str(const char *src, size_t len, ProtobufCAllocator *allocator);

// A newly allocated rendering of the bytes as "%02x " pairs, or NULL when it cannot be allocated.
char *print_bytes(const uint8_t *data, size_t len, ProtobufCAllocator *allocator);

} // namespace protobuf_c_text

#endif
