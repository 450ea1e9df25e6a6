// Helpers of the text form tests: a counting allocator that can be told to fail, protoc run
// as a child process, and owners for messages and texts.
#ifndef TEXT_FORM_UTIL_H
#define TEXT_FORM_UTIL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <protobuf-c/protobuf-c.h>

#include "text_form_test.pb-c.h"

namespace text_form_test {

// Counts live blocks; the allocation numbered fail_at (1-based) fails, 0 = never.
struct TestAllocator {
    ProtobufCAllocator base;
    size_t fail_at = 0;
    size_t calls = 0;
    long live = 0;
    std::vector<size_t> sizes;

    TestAllocator();
    ProtobufCAllocator *get() { return &base; }
};

struct MessageFree {
    ProtobufCAllocator *allocator = nullptr;
    void operator()(ProtobufCMessage *m) const { protobuf_c_message_free_unpacked(m, allocator); }
};
using MessagePtr = std::unique_ptr<ProtobufCMessage, MessageFree>;

std::string pack(const ProtobufCMessage *m);

// The printed text as a std::string ("<NULL>" for a NULL result), freed with the allocator.
std::string print(const ProtobufCMessage *m, ProtobufCAllocator *allocator = nullptr);

struct ParseOutcome {
    MessagePtr message;
    std::string error; // empty when none
    bool error_set = false;
    int complete = -2;
};
ParseOutcome parse(const ProtobufCMessageDescriptor *d, const std::string &text,
                   ProtobufCAllocator *allocator = nullptr);
ParseOutcome parse_file(const ProtobufCMessageDescriptor *d, const std::string &text,
                        ProtobufCAllocator *allocator = nullptr);

// Runs protoc on the test schema with the given mode ("--decode" or "--encode") and message
// type, feeding it `input`; returns its exit status (0 on success) and standard output.
int run_protoc(const std::string &mode, const std::string &type, const std::string &input, std::string *output);

// The same on another schema file.
int run_protoc_on(const std::string &proto_dir, const std::string &proto, const std::string &mode,
                  const std::string &type, const std::string &input, std::string *output);

} // namespace text_form_test

#endif
