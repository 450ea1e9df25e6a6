// Device authentication: the configuration readers, the signed request, the answer, and whole
// runs against a stand-in HTTPS server whose certificates come from a test CA made here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "cpe-agent/src/services/base_conf.h"
#include "service/auth_conf_path.h"
#include "service/device_auth.h"
#include "service/device_auth_internal.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tests/common/run_process.h"
#include "tests/cpe-agent/agent_test_util.h"
#include "test_service_paths.h"

extern char **environ;

namespace {

using qnagenttest::AppendFile;
using qnagenttest::ReadFile;
using qnagenttest::TempDir;
using qnagenttest::WaitUntil;
using qnagenttest::WriteFile;

constexpr const char *kOpenssl = "/usr/bin/openssl";
constexpr const char *kToken = "TOKEN-4f9c2a7e51";
constexpr const char *kSecret = "SECRET-b83d6e0f27";
constexpr const char *kAnswer =
    "{\"cpeId\":\"1234\",\"orchId\":3,\"candidateCommServers\":[\"10.0.0.1:443\",\"[2001:db8::1]:8443\"]}";

// A stream over the bytes of a text, for the readers.
struct MemFile {
    explicit MemFile(const std::string &text) : buf(text), fp(fmemopen(&buf[0], buf.size(), "r")) {}
    ~MemFile()
    {
        if (fp != nullptr)
            fclose(fp);
    }
    std::string buf;
    FILE *fp;
};

// ---- readers --------------------------------------------------------------------------------

TEST(AuthConfRead, Table)
{
    struct Case {
        const char *Name;
        std::string Text;
        bool Terminal;
        int Rc;
    } cases[] = {
        {"Complete", "AuthUrl=https://a/x\nCustomerId=7\nSecretKey=k\nToken=t\nOrchVersion=1_2_3\n", false, 0},
        {"KeysIgnoreCase", "authurl=https://a/x\ncustomerid=7\nsecretkey=k\nTOKEN=t\n", false, 0},
        {"NoToken", "AuthUrl=https://a/x\nCustomerId=7\nSecretKey=k\n", false, -1},
        {"EmptySecretKey", "AuthUrl=https://a/x\nCustomerId=7\nSecretKey=\nToken=t\n", false, -1},
        {"NoAuthUrl", "CustomerId=7\nSecretKey=k\nToken=t\n", false, -1},
        {"NoCustomerId", "AuthUrl=https://a/x\nSecretKey=k\nToken=t\n", false, -1},
        {"TerminalNeedsSip", "AuthUrl=https://a/x\nCustomerId=7\nSecretKey=k\nToken=t\n", true, -1},
        {"TerminalWithSip", "AuthUrl=https://a/x\nCustomerId=7\nSecretKey=k\nToken=t\nSip=acct\n", true, 0},
        {"LastLineCut", "AuthUrl=https://a/x\nCustomerId=7\nSecretKey=k\nToken=t", false, -1},
        {"TokenTooLong", "AuthUrl=https://a/x\nCustomerId=7\nSecretKey=k\nToken=" + std::string(64, 't') + "\n", false,
         -1},
        {"UrlTooLong", "AuthUrl=https://" + std::string(1000, 'a') + std::string(1100, 'b') + "\n", false, -1},
        {"CommentsSkipped", "# auth\nAuthUrl=https://a/x\n#x\nCustomerId=7\nSecretKey=k\nToken=t\n", false, 0},
    };
    for (const Case &c : cases) {
        QN_AUTH_SERVER server;
        QN_AUTH_INFO info;
        memset(&server, 0, sizeof(server));
        memset(&info, 0, sizeof(info));
        if (c.Terminal)
            strcpy(info.IsNeedSipMonitor, "TRUE");
        MemFile f(c.Text);
        ASSERT_NE(f.fp, nullptr);
        EXPECT_EQ(_QN_ReadAuthConf(f.fp, "auth.conf", &server, &info), c.Rc) << c.Name;
    }
}

TEST(AuthConfRead, ValuesAndDefaultVersion)
{
    QN_AUTH_SERVER server;
    QN_AUTH_INFO info;
    memset(&server, 0, sizeof(server));
    memset(&info, 0, sizeof(info));
    MemFile f("AuthUrl=https://a/x\nBakAuthUrl=https://b/y\nCustomerId=42\nSecretKey=k1\nToken=t1\nCaFile=/etc/ca.pem\n"
              "Other=1\n");
    ASSERT_EQ(_QN_ReadAuthConf(f.fp, "auth.conf", &server, &info), 0);
    EXPECT_STREQ(server.AuthUrl, "https://a/x");
    EXPECT_STREQ(server.BakAuthUrl, "https://b/y");
    EXPECT_STREQ(server.CaFile, "/etc/ca.pem");
    EXPECT_EQ(info.CustomerId, 42);
    EXPECT_STREQ(info.SecretKey, "k1");
    EXPECT_STREQ(info.Token, "t1");
    EXPECT_STREQ(info.OrchVersion, "0_0_0");
}

TEST(ProductConfRead, Table)
{
    struct Case {
        const char *Name;
        std::string Text;
        int Rc;
    } cases[] = {
        {"Complete", "SN=abc\nDevMode=desktop\nNICType=wifi\nModel=m1\nIsNeedSipMonitor=FALSE\nlogpath=/x\n", 0},
        {"NoSn", "DevMode=desktop\n", -1},
        {"NoDevMode", "SN=abc\n", -1},
        {"SnTooLong", "SN=" + std::string(128, 's') + "\nDevMode=d\n", -75},
        {"LastLineCut", "SN=abc\nDevMode=desktop", -1},
    };
    for (const Case &c : cases) {
        QN_AUTH_INFO info;
        memset(&info, 0, sizeof(info));
        MemFile f(c.Text);
        EXPECT_EQ(_QN_ReadProductConf(f.fp, &info), c.Rc) << c.Name;
    }
}

// ---- request and answer ----------------------------------------------------------------------

TEST(AuthRequest, ParametersAndSignature)
{
    struct Case {
        const char *Name;
        int32_t CustomerId;
        const char *Model, *NicType, *Sn, *DevMode, *Version, *Secret;
        uint64_t Timestamp;
        const char *Sent, *Sign;
    } cases[] = {
        {"Plain", 7, "linux", "", "SN1", "", "0_0_0", "k", 1700000000,
         "customid=7&model=linux&sn=SN1&timestamp=1700000000&v=0_0_0", "sign: B1AF92F1F0493397BA47DE24A429F5E9"},
        // A key holding '&' is still signed whole and never sent, not even in part.
        {"AllFieldsAndAmpersandKey", -3, "m1", "wifi", "SN2", "desk", "1_2_3", "s&k", 42,
         "customid=-3&model=m1&nicType=wifi&sn=SN2&subType=desk&timestamp=42&v=1_2_3",
         "sign: 7CD06BC2073D34003769DFC4315315C2"},
    };
    for (const Case &c : cases) {
        QN_AUTH_INFO info;
        memset(&info, 0, sizeof(info));
        info.CustomerId = c.CustomerId;
        strcpy(info.Model, c.Model);
        strcpy(info.NicType, c.NicType);
        strcpy(info.Sn, c.Sn);
        strcpy(info.DevMode, c.DevMode);
        strcpy(info.OrchVersion, c.Version);
        strcpy(info.SecretKey, c.Secret);
        info.Timestamp = c.Timestamp;
        char signedText[2048], sent[2048], sign[64];
        ASSERT_EQ(QN_AuthBuildParams(&info, signedText, sizeof(signedText), sent, sizeof(sent)), 0) << c.Name;
        EXPECT_STREQ(sent, c.Sent) << c.Name;
        EXPECT_EQ(std::string(signedText), std::string(c.Sent) + "&secretKey=" + c.Secret) << c.Name;
        ASSERT_EQ(QN_AuthSignHeader(signedText, sign, sizeof(sign)), 0) << c.Name;
        EXPECT_STREQ(sign, c.Sign) << c.Name;
    }
}

TEST(AuthAnswer, Table)
{
    struct Case {
        const char *Name;
        std::string Json;
        int Rc;
        int32_t DeviceId, OrchId;
        uint32_t Count;
    } cases[] = {
        {"Complete", kAnswer, 0, 1234, 3, 2},
        {"IntegerIds", "{\"cpeId\":5,\"orchId\":\"6\",\"candidateCommServers\":[\"h:1\"]}", 0, 5, 6, 1},
        {"OtherIdTypesLeaveTheField", "{\"cpeId\":true,\"candidateCommServers\":[]}", 0, -1, -1, 0},
        {"NotJson", "<html>", -1, -1, -1, 0},
        {"NoCpeId", "{\"candidateCommServers\":[\"h:1\"]}", -1, -1, -1, 0},
        {"NoServers", "{\"cpeId\":5}", -1, 5, -1, 0},
        {"ServersNotAnArray", "{\"cpeId\":5,\"candidateCommServers\":\"h:1\"}", 0, 5, -1, 0},
        {"ServerTooLong", "{\"cpeId\":5,\"candidateCommServers\":[\"" + std::string(2083, 'h') + "\"]}", -1, 5, -1, 0},
        {"ServerWithNewline", "{\"cpeId\":5,\"candidateCommServers\":[\"h:1\\ncpeid=9\"]}", -1, 5, -1, 0},
        {"ServerNotAString", "{\"cpeId\":5,\"candidateCommServers\":[7]}", -1, 5, -1, 0},
    };
    for (const Case &c : cases) {
        auto result = std::make_unique<QN_AUTH_RESULT>();
        memset(result.get(), 0, sizeof(*result));
        result->DeviceId = -1;
        result->OrchId = -1;
        EXPECT_EQ(_QN_AuthResponseConvert(c.Json.c_str(), result.get()), c.Rc) << c.Name;
        EXPECT_EQ(result->DeviceId, c.DeviceId) << c.Name;
        EXPECT_EQ(result->OrchId, c.OrchId) << c.Name;
        EXPECT_EQ(result->CommuServerCnt, c.Count) << c.Name;
    }
}

TEST(AuthAnswer, AtMostSixteenServersAreKept)
{
    std::string json = "{\"cpeId\":5,\"candidateCommServers\":[";
    for (int i = 0; i < 20; i++)
        json += std::string(i ? "," : "") + "\"h" + std::to_string(i) + ":1\"";
    json += "]}";
    auto result = std::make_unique<QN_AUTH_RESULT>();
    memset(result.get(), 0, sizeof(*result));
    ASSERT_EQ(_QN_AuthResponseConvert(json.c_str(), result.get()), 0);
    EXPECT_EQ(result->CommuServerCnt, 16u);
    EXPECT_STREQ(result->CommuServerAddr[15], "h15:1");
}

TEST(AuthRetry, WaitDoublesUpTo128Seconds)
{
    const uint32_t want[][2] = {{1, 1}, {2, 2}, {3, 4}, {4, 8}, {7, 64}, {8, 128}, {30, 128}};
    for (const auto &w : want)
        EXPECT_EQ(_QN_GetReauthSleepTime(w[0]), w[1]) << w[0];
}

// ---- whole runs against the stand-in server ---------------------------------------------------

// The stand-in server process; stopped by its pid at the end of the scope.
class StandinServer {
public:
    StandinServer(const std::string &cert, const std::string &key, const std::string &log, const char *mode)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv = {
            QN_PYTHON3, QN_AUTH_STANDIN, "--cert",   cert,    "--key", key, "--token", kToken,
            "--secret", kSecret,         "--answer", kAnswer, "--log", log, "--mode",  mode};
        std::vector<char *> args;
        for (std::string &a : argv)
            args.push_back(&a[0]);
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        FILE *fp = fdopen(out[0], "r");
        char line[64] = "";
        if (pid_ > 0 && fp != nullptr && fgets(line, sizeof(line), fp) != nullptr)
            sscanf(line, "PORT %d", &port_);
        if (fp != nullptr)
            fclose(fp);
        else
            close(out[0]);
    }
    ~StandinServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

class DeviceAuthRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pki_ = new TempDir();
        MakeCa("ca");
        MakeCa("otherca");
        MakeServerCert("srv", "ca", "subjectAltName=IP:127.0.0.1");
        MakeServerCert("badname", "ca", "subjectAltName=DNS:otherhost");
    }
    static void TearDownTestSuite()
    {
        delete pki_;
        pki_ = nullptr;
    }

    static void Openssl(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {kOpenssl};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        int status = QnTestRun(argv, "", &out);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    }
    static void MakeCa(const std::string &name)
    {
        Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 pki_->file(name + ".key"), "-out", pki_->file(name + ".pem"), "-days", "2", "-subj",
                 "/CN=" + name + " test authority", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"});
    }
    static void MakeServerCert(const std::string &name, const std::string &ca, const std::string &san)
    {
        WriteFile(pki_->file(name + ".ext"), san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 pki_->file(name + ".key"), "-out", pki_->file(name + ".csr"), "-subj", "/CN=auth test server"});
        Openssl({"x509", "-req", "-in", pki_->file(name + ".csr"), "-CA", pki_->file(ca + ".pem"), "-CAkey",
                 pki_->file(ca + ".key"), "-CAcreateserial", "-out", pki_->file(name + ".pem"), "-days", "2",
                 "-extfile", pki_->file(name + ".ext")});
    }

    void SetUp() override
    {
        ASSERT_EQ(QN_SetLinuxAuthConfPath(work_.path().c_str()), 0);
        ASSERT_EQ(QN_SetLinuxProductConfPath(work_.path().c_str()), 0);
        ASSERT_EQ(QN_FileLogInit(work_.file("service.log").c_str(),
                                 static_cast<uint32_t>(work_.file("service.log").size()), 0, 0),
                  0);
        WriteFile(work_.file("product.conf"), "SN=SN-77\nDevMode=desktop\n");
        savedTimeout_ = g_QnAuthRequestTimeoutMs;
        savedSleep_ = g_QnAuthSleepFn;
        result_ = std::make_unique<QN_AUTH_RESULT>();
        memset(result_.get(), 0, sizeof(*result_));
    }
    void TearDown() override
    {
        QN_FileLogRelease();
        g_QnAuthRequestTimeoutMs = savedTimeout_;
        g_QnAuthSleepFn = savedSleep_;
    }

    void WriteAuthConf(const std::string &url, const std::string &ca, const std::string &extra = "")
    {
        WriteFile(work_.file("auth.conf"), "AuthUrl=" + url + "\nCustomerId=7\nSecretKey=" + kSecret +
                                               "\nToken=" + kToken +
                                               "\nOrchVersion=1_2_3\nCaFile=" + pki_->file(ca + ".pem") + "\n" + extra);
    }
    static std::string Url(int port) { return "https://127.0.0.1:" + std::to_string(port) + "/api/auth"; }
    std::string ServiceLog() const { return ReadFile(work_.file("service.log")); }

    static TempDir *pki_;
    TempDir work_;
    uint32_t savedTimeout_ = 0;
    void (*savedSleep_)(uint32_t) = nullptr;
    std::unique_ptr<QN_AUTH_RESULT> result_;
};

TempDir *DeviceAuthRun::pki_ = nullptr;

TEST_F(DeviceAuthRun, WritesTheBaseConfTheAgentReads)
{
    StandinServer srv(pki_->file("srv.pem"), pki_->file("srv.key"), work_.file("requests.log"), "ok");
    ASSERT_GT(srv.port(), 0);
    WriteAuthConf(Url(srv.port()), "ca");
    ASSERT_EQ(QN_Auth(result_.get()), 0) << ServiceLog();
    EXPECT_EQ(ReadFile(work_.file("zovorivu.conf")),
              "orchid=3\ncpeid=1234\ncustomerid=7\ncommaddr=10.0.0.1:443\nbakcommaddr=[2001:db8::1]:8443\n");

    // The query carries the device data but not the secret key; the token rides in a header.
    std::string requests = ReadFile(work_.file("requests.log"));
    EXPECT_NE(requests.find("GET /api/auth?customid=7&model=linux&sn=SN-77&subType=desktop&timestamp="),
              std::string::npos)
        << requests;
    EXPECT_NE(requests.find("&v=1_2_3\n"), std::string::npos) << requests;
    EXPECT_EQ(requests.find(kSecret), std::string::npos) << requests;
    EXPECT_NE(requests.find(std::string("token: ") + kToken), std::string::npos) << requests;

    // Neither the token nor the secret key appears in the log in the clear.
    std::string log = ServiceLog();
    EXPECT_EQ(log.find(kToken), std::string::npos) << log;
    EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
    EXPECT_NE(log.find("curl_slist_append token: ****************, sign: "), std::string::npos) << log;

    // The agent reads what was written.
    ASSERT_EQ(QN_LinuxAgentFilePathInit(work_.path().c_str(), work_.path().c_str()), 0);
    memset(&g_AgentBaseConf, 0, sizeof(g_AgentBaseConf));
    EXPECT_EQ(QN_PlatformGetBasicConf(work_.file("zovorivu.conf").c_str()), 0);
    EXPECT_EQ(g_AgentBaseConf.DeviceId, 1234u);
    EXPECT_EQ(g_AgentBaseConf.OrchId, 3u);
    EXPECT_EQ(g_AgentBaseConf.CustomerId, 7u);
    QN_AgentFilePathRelease();
}

TEST_F(DeviceAuthRun, RefusesServersTheCaDoesNotVouchFor)
{
    struct Case {
        const char *Name;
        const char *Cert;
        const char *Ca;
    } cases[] = {
        {"WrongCa", "srv", "otherca"},
        {"WrongName", "badname", "ca"},
    };
    for (const Case &c : cases) {
        StandinServer srv(pki_->file(std::string(c.Cert) + ".pem"), pki_->file(std::string(c.Cert) + ".key"),
                          work_.file("requests.log"), "ok");
        ASSERT_GT(srv.port(), 0) << c.Name;
        WriteAuthConf(Url(srv.port()), c.Ca);
        EXPECT_EQ(QN_Auth(result_.get()), 3) << c.Name;
        EXPECT_FALSE(qnagenttest::ReadFile(work_.file("requests.log")).find("GET") != std::string::npos) << c.Name;
        EXPECT_NE(access(work_.file("zovorivu.conf").c_str(), F_OK), 0) << c.Name;
    }
}

TEST_F(DeviceAuthRun, BackupUrlAnswersWhenTheFirstFails)
{
    StandinServer srv(pki_->file("srv.pem"), pki_->file("srv.key"), work_.file("requests.log"), "ok");
    ASSERT_GT(srv.port(), 0);
    // Port 1 on loopback refuses the connection at once.
    WriteAuthConf("https://127.0.0.1:1/api/auth", "ca", "BakAuthUrl=" + Url(srv.port()) + "\n");
    ASSERT_EQ(QN_Auth(result_.get()), 0) << ServiceLog();
    std::string log = ServiceLog();
    EXPECT_NE(log.find("<Error>Auth failed with Url:https://127.0.0.1:1/api/auth."), std::string::npos) << log;
}

TEST_F(DeviceAuthRun, PlainHttpIsRefused)
{
    WriteAuthConf("http://127.0.0.1:1/api/auth", "ca");
    EXPECT_EQ(QN_Auth(result_.get()), 3);
}

std::vector<uint32_t> s_Sleeps;

TEST_F(DeviceAuthRun, TimeoutsAreRetriedABoundedNumberOfTimes)
{
    StandinServer srv(pki_->file("srv.pem"), pki_->file("srv.key"), work_.file("requests.log"), "stall");
    ASSERT_GT(srv.port(), 0);
    WriteAuthConf(Url(srv.port()), "ca");
    g_QnAuthRequestTimeoutMs = 300;
    s_Sleeps.clear();
    g_QnAuthSleepFn = [](uint32_t s) { s_Sleeps.push_back(s); };
    EXPECT_EQ(QN_Auth(result_.get()), 3);
    EXPECT_EQ(s_Sleeps, (std::vector<uint32_t>{1, 2, 4, 8, 16, 32, 64, 128}));
}

TEST_F(DeviceAuthRun, TerminalWaitsForTheSipAccount)
{
    StandinServer srv(pki_->file("srv.pem"), pki_->file("srv.key"), work_.file("requests.log"), "ok");
    ASSERT_GT(srv.port(), 0);
    WriteFile(work_.file("product.conf"), "SN=SN-77\nDevMode=desktop\nIsNeedSipMonitor=TRUE\n");
    WriteAuthConf(Url(srv.port()), "ca", "Sip=\n");

    auto done = std::make_shared<std::promise<int>>();
    std::future<int> result = done->get_future();
    QN_AUTH_RESULT *out = result_.get();
    std::thread worker([done, out] { done->set_value(QN_Auth(out)); });

    // An empty account keeps the step waiting; modifications without one are seen and passed.
    bool waiting = WaitUntil([&] {
        AppendFile(work_.file("auth.conf"), "# touched\n");
        return ServiceLog().find("This modification dose not capture sip") != std::string::npos;
    });
    EXPECT_TRUE(waiting) << ServiceLog();
    EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    AppendFile(work_.file("auth.conf"), "Sip=acct-9\n");
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        worker.detach();
        FAIL() << "still waiting: " << ServiceLog();
    }
    worker.join();
    EXPECT_EQ(result.get(), 0) << ServiceLog();
    std::string requests = ReadFile(work_.file("requests.log"));
    EXPECT_NE(requests.find("&sip=acct-9\n"), std::string::npos) << requests;
    EXPECT_NE(requests.find(std::string("secretkey: ") + kSecret), std::string::npos) << requests;
}

TEST_F(DeviceAuthRun, GatheringFailuresGiveTwoAndNothingIsSent)
{
    WriteFile(work_.file("product.conf"), "DevMode=desktop\n");
    WriteAuthConf("https://127.0.0.1:1/api/auth", "ca");
    EXPECT_EQ(QN_Auth(result_.get()), 2);
    std::string log = ServiceLog();
    EXPECT_NE(log.find("<Error>conf is loss isSN:0 isDevMode: 1."), std::string::npos) << log;
    EXPECT_EQ(log.find("auth url"), std::string::npos) << log;
}

TEST_F(DeviceAuthRun, SavingWithoutServersFails)
{
    memset(result_.get(), 0, sizeof(*result_));
    EXPECT_EQ(_QN_SaveBaseConf(result_.get(), 7), -22);
    result_->CommuServerCnt = 16;
    for (auto &addr : result_->CommuServerAddr)
        snprintf(addr, sizeof(addr), "%0200d:1", 0);
    EXPECT_EQ(_QN_SaveBaseConf(result_.get(), 7), -75);
    EXPECT_NE(access(work_.file("zovorivu.conf").c_str(), F_OK), 0);
}

} // namespace
