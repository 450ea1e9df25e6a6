#include "cpe-agent/src/base/third_lib_init.h"

#include <errno.h>

#include <ares.h>
#include <curl/curl.h>
#include <openssl/ssl.h>

#include "cpe-agent/src/base/agent_mem.h"

namespace {

void *ProtoAlloc(void *, size_t Size)
{
    return QN_AgentMemAlloc(Size);
}

void ProtoFree(void *, void *Ptr)
{
    QN_AgentMemFree(Ptr);
}

} // namespace

ProtobufCAllocator g_AgentLibProtoAllocator = {ProtoAlloc, ProtoFree, nullptr};

QN_ERR_T QN_AresGlobalInit(void)
{
    return ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS ? 0 : -EINVAL;
}

void QN_AresGlobalExit(void)
{
    ares_library_cleanup();
}

QN_ERR_T QN_OpensslGlobalInit(void)
{
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    return 0;
}

// OpenSSL 3 releases its global state at process exit by itself.
void QN_OpensslGlobalExit(void) {}

QN_ERR_T QN_CurlGlobalInit(void)
{
    curl_global_init(CURL_GLOBAL_ALL);
    return 0;
}

void QN_CurlGlobalExit(void)
{
    curl_global_cleanup();
}

QN_ERR_T QN_ProtobufGlobalInit(void)
{
    return 0;
}

// The allocator is a constant: nothing to release.
void QN_ProtobufGlobalExit(void) {}
