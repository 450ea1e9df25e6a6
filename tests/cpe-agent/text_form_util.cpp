/*
 * Gives the text form tests one way to print, pack and parse messages and to run protoc. A
 * TestAllocator passes itself as the allocator data, so blocks taken or returned through it are
 * counted there. Both parse functions end in finish, which moves the raw result into a
 * ParseOutcome and releases the error text. The allocator handed to a parse call must outlive the
 * outcome, since the message is freed through it later.
 */
#include "tests/cpe-agent/text_form_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpe-agent/src/protobuf-c-text/protobuf-c-text.h"
#include "tests/common/run_process.h"
#include "test_cpe_agent_paths.h"

namespace text_form_test {

namespace {

void *test_alloc(void *data, size_t size)
{
    auto *a = static_cast<TestAllocator *>(data);
    a->calls++;
    // A failing call is counted in calls but not in live or sizes. The match is exact: with
    // fail_at 2 the third call gets memory again.
    if (a->fail_at != 0 && a->calls == a->fail_at)
        return nullptr;
    a->live++;
    a->sizes.push_back(size);
    return malloc(size);
}

void test_free(void *data, void *p)
{
    auto *a = static_cast<TestAllocator *>(data);
    if (p != nullptr)
        a->live--;
    free(p);
}

ParseOutcome finish(ProtobufCMessage *m, const ProtobufCTextResult &result, ProtobufCAllocator *allocator)
{
    ParseOutcome out;
    out.message = MessagePtr(m, MessageFree{allocator});
    out.complete = result.complete;
    if (result.error_txt != nullptr) {
        out.error_set = true;
        out.error = result.error_txt;
        // The text must go back to the allocator that made it, or live would stay one too high.
        if (allocator != nullptr)
            allocator->free(allocator->allocator_data, result.error_txt);
        else
            free(result.error_txt);
    }
    return out;
}

} // namespace

TestAllocator::TestAllocator()
{
    base.alloc = test_alloc;
    base.free = test_free;
    // base keeps the address of this object, so a copy would count into the original.
    base.allocator_data = this;
}

std::string pack(const ProtobufCMessage *m)
{
    std::string bytes(protobuf_c_message_get_packed_size(m), '\0');
    protobuf_c_message_pack(m, reinterpret_cast<uint8_t *>(bytes.data()));
    return bytes;
}

std::string print(const ProtobufCMessage *m, ProtobufCAllocator *allocator)
{
    char *text = protobuf_c_text_to_string(m, allocator);
    if (text == nullptr)
        return "<NULL>";
    std::string s(text);
    if (allocator != nullptr)
        allocator->free(allocator->allocator_data, text);
    else
        free(text);
    return s;
}

ParseOutcome parse(const ProtobufCMessageDescriptor *d, const std::string &text, ProtobufCAllocator *allocator)
{
    ProtobufCTextResult result = {};
    ProtobufCMessage *m = protobuf_c_text_from_string(d, text.c_str(), &result, allocator);
    return finish(m, result, allocator);
}

ParseOutcome parse_file(const ProtobufCMessageDescriptor *d, const std::string &text, ProtobufCAllocator *allocator)
{
    FILE *f = tmpfile();
    // complete stays at -2 here, which tells a missing temporary file from a refused text (-1).
    if (f == nullptr)
        return {};
    fwrite(text.data(), 1, text.size(), f);
    // Going from writing to reading on one stream needs a reposition, and the parser has to start
    // at the first byte.
    rewind(f);
    ProtobufCTextResult result = {};
    ProtobufCMessage *m = protobuf_c_text_from_file(d, f, &result, allocator);
    fclose(f);
    return finish(m, result, allocator);
}

int run_protoc(const std::string &mode, const std::string &type, const std::string &input, std::string *output)
{
    return run_protoc_on(QN_TEXT_FORM_PROTO_DIR, "text_form_test.proto", mode, type, input, output);
}

int run_protoc_on(const std::string &proto_dir, const std::string &proto, const std::string &mode,
                  const std::string &type, const std::string &input, std::string *output)
{
    return QnTestRun({QN_PROTOC, mode + "=" + type, "--proto_path=" + proto_dir, proto}, input, output);
}

} // namespace text_form_test
