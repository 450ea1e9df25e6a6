// The JSON text buffer: its growth steps, its limit, and a real download through libcurl from a
// local HTTP server.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "cpe-agent/src/base/json_str_buf.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace {

// Checks the growable text buffer behind libcurl's write callback, first by direct calls to
// QN_WriteJsonfunc and then through a real transfer. The callback returns the number of bytes it
// took, and 0 makes libcurl abort the transfer. A buffer goes through init, writes and free, and a
// refused write already frees it, so init must run again before the next use. The last test forks
// a Python web server as the peer.
TEST(JsonStrBuf, GrowsByAPageOrByTheChunk)
{
    struct Case {
        std::vector<size_t> Chunks;
        // Expected capacity, starting from 4096. One more page is added if that is enough, else
        // the chunk's length: 5000 fits in 4096 + 4096 = 8192, but 10000 does not, giving 4096 +
        // 10000 = 14096.
        size_t Size;
    } cases[] = {
        {{4096}, 4096}, {{4096, 1}, 8192}, {{5000}, 8192}, {{10000}, 14096}, {{0}, 4096},
    };
    for (const Case &c : cases) {
        QN_JSONSTR_BUF b;
        ASSERT_EQ(QN_InitJsonStrBuf(&b), 0);
        std::string want;
        for (size_t n : c.Chunks) {
            std::string chunk(n, static_cast<char>('a' + want.size() % 26));
            EXPECT_EQ(QN_WriteJsonfunc(&chunk[0], 1, n, &b), n);
            want += chunk;
        }
        EXPECT_EQ(b.Size, c.Size);
        EXPECT_EQ(b.StrLen, want.size());
        EXPECT_EQ(std::string(b.JsonStrPtr), want);
        QN_FreeJsonStr(&b);
        EXPECT_EQ(b.JsonStrPtr, nullptr);
        QN_FreeJsonStr(&b);
    }
}

TEST(JsonStrBuf, RefusesWhatWouldPassTheLimitOrWrap)
{
    QN_JSONSTR_BUF b;
    ASSERT_EQ(QN_InitJsonStrBuf(&b), 0);
    // One real byte stands behind both oversized lengths below, so the refusal has to come before
    // any copying. With a 64-bit size_t, (SIZE_MAX / 2 + 2) x 2 is 2^64 + 2, which wraps to 2.
    char byte = 'x';
    EXPECT_EQ(QN_WriteJsonfunc(&byte, 1, 1, &b), 1U);
    // Size x Nmemb that wraps to a small number must not be taken as that number.
    EXPECT_EQ(QN_WriteJsonfunc(&byte, SIZE_MAX / 2 + 2, 2, &b), 0U);
    EXPECT_EQ(b.JsonStrPtr, nullptr);
    EXPECT_EQ(b.StrLen, 0U);
    ASSERT_EQ(QN_InitJsonStrBuf(&b), 0);
    EXPECT_EQ(QN_WriteJsonfunc(&byte, 1, QN_JSON_STR_BUF_MAX_SIZE - 4096, &b), 0U) << "capacity would reach 200 MiB";
    EXPECT_EQ(b.JsonStrPtr, nullptr);
}

TEST(JsonStrBuf, FilledByLibcurlFromALocalServer)
{
    qnagenttest::TempDir d;
    std::string body = "{\"AcsName\":\"a\",\"pad\":\"" + std::string(20000, 'p') + "\"}";
    qnagenttest::WriteFile(d.file("units.json"), body);
    const int port = qnagenttest::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    pid_t server = fork();
    if (server == 0) {
        if (chdir(d.path().c_str()) != 0)
            _exit(2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl("/usr/bin/python3", "python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port).c_str(),
              static_cast<char *>(nullptr));
        _exit(3);
    }
    ASSERT_GT(server, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/units.json";
    QN_JSONSTR_BUF b = {};
    CURLcode rc = CURLE_COULDNT_CONNECT;
    // The server needs time to start listening, so the transfer is retried, each time into a new
    // buffer without bytes of a failed attempt.
    bool got = qnagenttest::WaitUntil([&] {
        QN_FreeJsonStr(&b);
        if (QN_InitJsonStrBuf(&b) != 0)
            return false;
        CURL *c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, QN_WriteJsonfunc);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &b);
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        rc = curl_easy_perform(c);
        curl_easy_cleanup(c);
        return rc == CURLE_OK;
    });
    // The child is stopped and reaped before the assertions, since a failed ASSERT returns at
    // once.
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    ASSERT_TRUE(got) << curl_easy_strerror(rc);
    EXPECT_EQ(b.StrLen, body.size());
    EXPECT_EQ(std::string(b.JsonStrPtr), body);
    QN_FreeJsonStr(&b);
}

} // namespace
