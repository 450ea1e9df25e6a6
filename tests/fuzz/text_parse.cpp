// Fuzz entry point of the text form reader, on the test schema and on the controller envelope.
// Each input is read in memory and from a stream; both must agree, and a message read
// successfully is printed, read again and packed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cpe-agent/src/protobuf-c-text/protobuf-c-text.h"
#include "quiltnetMsg.pb-c.h"
#include "text_form_test.pb-c.h"

namespace {

struct Parsed {
    ProtobufCMessage *message = nullptr;
    std::string error;
    std::string packed;
};

Parsed finish(ProtobufCMessage *m, ProtobufCTextResult &result)
{
    Parsed p;
    p.message = m;
    if (result.error_txt != nullptr) {
        p.error = result.error_txt;
        free(result.error_txt);
    }
    if (m != nullptr) {
        p.packed.resize(protobuf_c_message_get_packed_size(m));
        protobuf_c_message_pack(m, reinterpret_cast<uint8_t *>(p.packed.data()));
    }
    return p;
}

void check(const ProtobufCMessageDescriptor *d, const std::string &text, const uint8_t *data, size_t size)
{
    ProtobufCTextResult result = {};
    Parsed in_memory = finish(protobuf_c_text_from_string(d, text.c_str(), &result, nullptr), result);

    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (f != nullptr) {
        result = {};
        Parsed streamed = finish(protobuf_c_text_from_file(d, f, &result, nullptr), result);
        fclose(f);
        // Both modes stop at a NUL byte and must read the same.
        if (streamed.error != in_memory.error || streamed.packed != in_memory.packed)
            abort();
        protobuf_c_message_free_unpacked(streamed.message, nullptr);
    }

    if (in_memory.message != nullptr) {
        char *printed = protobuf_c_text_to_string(in_memory.message, nullptr);
        if (printed != nullptr) {
            result = {};
            Parsed again = finish(protobuf_c_text_from_string(d, printed, &result, nullptr), result);
            protobuf_c_message_free_unpacked(again.message, nullptr);
            free(printed);
        }
        protobuf_c_message_free_unpacked(in_memory.message, nullptr);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // fmemopen refuses an empty buffer; the empty text is covered by the seed corpus anyway.
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    check(&text_form_test__descriptor, text, data, size);
    check(&text_form_required__descriptor, text, data, size);
    check(&payload_type__descriptor, text, data, size);
    return 0;
}
