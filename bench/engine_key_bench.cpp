// The engine-parameter push and the key-group add against their baselines, in one run.
//
// Push: QN_SetEngineParam with every row set (77 single values, 11 multi-values and the capture
// filter: 89 module-8 requests of 104 bytes, table walk, record build and logging included)
// against the datapath's own module-8 handler in qn_dp_stub, beside as many bare 104-byte IMC
// echo requests to the same stub. Both go through the real IMC client over loopback.
//
// Group add: QNCtrl_KMKeyInfoGroupAdd of a group of 254 keys, each SM4-encrypted under a key of
// the held group and checked against its SM3 digest (key table, key files and group file
// included), beside OpenSSL's SM4-ECB decryption and SM3 digest over the same 254 keys alone.
// The summary gives both ratios. A start or a run that fails is reported and ends the program
// non-zero.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "cpe-agent/src/agent_platform.h"
#include "cpe-agent/src/base/agent_file_util.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyCrypto.h"
#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyInfoMana.h"
#include "cpe-agent/src/quiltnetAgentEngineParam.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"

namespace {

uint16_t FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// qn_dp_stub serve on free ports, stopped by closing its standard input.
class DpStub {
public:
    bool Start()
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        imcPort_ = FreePort();
        const std::string d = std::to_string(FreePort()), n = std::to_string(FreePort()), i = std::to_string(imcPort_);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execl(QN_DP_STUB_PATH, QN_DP_STUB_PATH, "serve", "--dispatch-port", d.c_str(), "--notify-port", n.c_str(),
                  "--imc-port", i.c_str(), "--log", "/dev/null", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        std::string seen;
        char buf[128];
        ssize_t r;
        while (seen.find("ready") == std::string::npos && (r = read(out[0], buf, sizeof(buf))) > 0)
            seen.append(buf, static_cast<size_t>(r));
        close(out[0]);
        return pid_ > 0 && seen.find("ready") != std::string::npos;
    }
    void Stop()
    {
        if (stdin_ >= 0)
            close(stdin_);
        stdin_ = -1;
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    ~DpStub() { Stop(); }
    uint16_t ImcPort() const { return imcPort_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    uint16_t imcPort_ = 0;
};

DpStub s_Stub;
bool s_StubUp = false;
std::string s_Root;

bool Environment()
{
    static bool ok = [] {
        char tmpl[] = "/tmp/qn_bench_engine_key_XXXXXX";
        const char *dir = mkdtemp(tmpl);
        if (dir == nullptr)
            return false;
        s_Root = dir;
        return QN_AgentMemModuleRegister() == 0 && QN_LinuxAgentFilePathInit(dir, nullptr) == 0;
    }();
    return ok;
}

bool StubUp()
{
    if (!s_StubUp) {
        if (!Environment() || !s_Stub.Start())
            return false;
        QN_ImcSetServerPort(s_Stub.ImcPort(), 0);
        s_StubUp = QN_ImcConfClientInit() == 0;
    }
    return s_StubUp;
}

// An engine.conf that sets every row and the filter.
std::string EveryRow()
{
    std::string s = "{\"singleValue\":{";
    for (size_t i = 0; i < QN_ENGINE_SINGLE_PARAM_NUM; i++) {
        const QN_ENGINE_SINGLE_PARAM *r = QN_EngineSingleParamRow(i);
        s += (i ? ",\"" : "\"") + std::string(r->ParamName) + "\":" + std::to_string(r->Value % 1000000 + 0x2000);
    }
    s += "},\"multiValue\":{";
    for (size_t i = 0; i < QN_ENGINE_MULTI_PARAM_NUM; i++)
        s += (i ? ",\"" : "\"") + std::string(QN_EngineMultiParamRow(i)->ParamName) + "\":[1,2]";
    s += "},\"specialValue\":{\"ipFilters\":[{\"ip\":\"10.0.0.0\",\"mask\":8},{\"ip\":\"192.168.1.1\",\"mask\":32}]}}";
    return s;
}

void BM_SetEngineParamEveryRow(benchmark::State &State)
{
    if (!StubUp()) {
        State.SkipWithError("qn_dp_stub or the IMC client did not start");
        return;
    }
    QN_EngineParamReset();
    const std::string path = s_Root + "/engine.conf";
    FILE *f = fopen(path.c_str(), "w");
    const std::string text = EveryRow();
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0 ||
        QN_LoadEngineConf(path.c_str()) != 0) {
        State.SkipWithError("engine.conf did not load");
        return;
    }
    for (auto _ : State) {
        if (QN_SetEngineParam() != 0) {
            State.SkipWithError("a row was refused");
            return;
        }
    }
    State.counters["requests"] = QN_ENGINE_SINGLE_PARAM_NUM + QN_ENGINE_MULTI_PARAM_NUM + 1;
}
BENCHMARK(BM_SetEngineParamEveryRow)->UseRealTime();

void BM_ImcEchoSameCount(benchmark::State &State)
{
    if (!StubUp()) {
        State.SkipWithError("qn_dp_stub or the IMC client did not start");
        return;
    }
    const int count = QN_ENGINE_SINGLE_PARAM_NUM + QN_ENGINE_MULTI_PARAM_NUM + 1;
    std::vector<char> payload(104, 'e');
    for (auto _ : State) {
        for (int i = 0; i < count; i++) {
            if (QN_ImcConfSet(QN_IMC_MOD_DATAPATH, 1, payload.data(), payload.size()) != 0) {
                State.SkipWithError("echo failed");
                return;
            }
        }
    }
    State.counters["requests"] = count;
}
BENCHMARK(BM_ImcEchoSameCount)->UseRealTime();

// 254 keys and their cipher texts under the held group's key, with digests.
struct KeySet {
    uint8_t WrapKey[16];
    std::vector<std::string> Keys, Ciphers, Digests;
};

const KeySet &Keys254()
{
    static KeySet set = [] {
        KeySet s;
        for (int i = 0; i < 16; i++)
            s.WrapKey[i] = static_cast<uint8_t>(0xA0 + i);
        for (int k = 0; k < QNCTRL_KMKEYINFO_KEY_MAX; k++) {
            std::string key(16, '\0');
            for (int i = 0; i < 16; i++)
                key[i] = static_cast<char>(k * 7 + i);
            uint8_t enc[16];
            QNCrypto_SM4ECB(s.WrapKey, true, reinterpret_cast<const uint8_t *>(key.data()), 16, enc);
            char hex[65];
            QNCrypto_HashOutStr(reinterpret_cast<const uint8_t *>(key.data()), 16, hex, sizeof(hex));
            s.Keys.push_back(key);
            s.Ciphers.push_back(std::string(reinterpret_cast<char *>(enc), 16));
            s.Digests.push_back(hex);
        }
        return s;
    }();
    return set;
}

void BM_GroupAdd254EncryptedKeys(benchmark::State &State)
{
    if (!Environment()) {
        State.SkipWithError("no configuration root");
        return;
    }
    const KeySet &ks = Keys254();
    auto wrap = std::make_unique<QNCTRL_KMKEYINFO_GROUP_CONF>();
    auto group = std::make_unique<QNCTRL_KMKEYINFO_GROUP_CONF>();
    memset(wrap.get(), 0, sizeof(*wrap));
    wrap->GroupId = 1;
    wrap->KeyNum = 1;
    wrap->KeyConf[0].Seq = 1;
    wrap->KeyConf[0].KeyLen = 16;
    memcpy(wrap->KeyConf[0].KeyValue, ks.WrapKey, 16);
    memset(group.get(), 0, sizeof(*group));
    group->GroupId = 2;
    group->KeyNum = QNCTRL_KMKEYINFO_KEY_MAX;
    for (uint32_t i = 0; i < group->KeyNum; i++) {
        QNCTRL_KMKEYINFO_KEY_CONF &k = group->KeyConf[i];
        k.Seq = i + 1;
        k.KeyLen = 16;
        k.EncryptKId = QNCTRL_KMKEYINFO_KID(1, 1);
        memcpy(k.KeyValue, ks.Ciphers[i].data(), 16);
        memcpy(k.KeyDigest, ks.Digests[i].c_str(), 65);
    }
    for (auto _ : State) {
        // The key table hands out 2047 ids in all: each round starts from an empty one.
        State.PauseTiming();
        QNCtrl_KMKeyInfoResetForTest();
        QNCrypto_KeyTableReset();
        const int held = QNCtrl_KMKeyInfoGroupAdd(wrap.get());
        State.ResumeTiming();
        if (held != 0 || QNCtrl_KMKeyInfoGroupAdd(group.get()) != 0) {
            State.SkipWithError("the group add failed");
            return;
        }
    }
    QNCtrl_KMKeyInfoResetForTest();
    QNCrypto_KeyTableReset();
    State.counters["keys"] = QNCTRL_KMKEYINFO_KEY_MAX;
}
BENCHMARK(BM_GroupAdd254EncryptedKeys)->UseRealTime();

void BM_OpensslSm4Sm3SameKeys(benchmark::State &State)
{
    const KeySet &ks = Keys254();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    for (auto _ : State) {
        for (size_t i = 0; i < ks.Ciphers.size(); i++) {
            uint8_t plain[32], md[32];
            int n1 = 0, n2 = 0;
            unsigned mdLen = 0;
            if (EVP_DecryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, ks.WrapKey, nullptr) != 1 ||
                EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
                EVP_DecryptUpdate(ctx, plain, &n1, reinterpret_cast<const uint8_t *>(ks.Ciphers[i].data()), 16) != 1 ||
                EVP_DecryptFinal_ex(ctx, plain + n1, &n2) != 1 ||
                EVP_Digest(plain, 16, md, &mdLen, EVP_sm3(), nullptr) != 1) {
                State.SkipWithError("openssl failed");
                break;
            }
            benchmark::DoNotOptimize(md);
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    State.counters["keys"] = QNCTRL_KMKEYINFO_KEY_MAX;
}
BENCHMARK(BM_OpensslSm4Sm3SameKeys)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    const int rc = qnbench::Main(argc, argv, [](const qnbench::Reporter &R) {
        printf("push of every engine row / as many IMC echoes: %s\n",
               R.TimeRatio("BM_SetEngineParamEveryRow/real_time", "BM_ImcEchoSameCount/real_time").c_str());
        printf("group add of 254 encrypted keys / OpenSSL SM4-ECB and SM3 alone: %s\n",
               R.TimeRatio("BM_GroupAdd254EncryptedKeys/real_time", "BM_OpensslSm4Sm3SameKeys/real_time").c_str());
    });
    if (s_StubUp)
        QN_ImcConfClientRelease();
    s_Stub.Stop();
    // The private folder of this run: its key files and engine.conf.
    if (!s_Root.empty())
        QN_RemoveDirRecursion(s_Root.c_str());
    return rc;
}
