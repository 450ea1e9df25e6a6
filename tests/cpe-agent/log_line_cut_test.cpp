// Agent log lines built in fixed buffers say when they were cut: a line that did not fit ends in
// "...", one that fits is whole.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeClient.h"
#include "cpe-agent/src/services/tunnel_service.h"
#include "librtc/agent_log.h"

namespace {

std::mutex g_Lock;
std::vector<std::string> g_Lines;

void CaptureValist(const char *, uint8_t, const char *Format, va_list Args)
{
    va_list copy;
    va_copy(copy, Args);
    const int n = vsnprintf(nullptr, 0, Format, copy);
    va_end(copy);
    std::string line(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(&line[0], line.size() + 1, Format, Args);
    std::lock_guard<std::mutex> g(g_Lock);
    g_Lines.push_back(line);
}

void Capture(const char *Tag, uint8_t Level, const char *Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    CaptureValist(Tag, Level, Format, ap);
    va_end(ap);
}

bool EndsWith(const std::string &Text, const std::string &End)
{
    return Text.size() >= End.size() && Text.compare(Text.size() - End.size(), End.size(), End) == 0;
}

// The captured line that holds Marker.
std::string LineWith(const std::string &Marker)
{
    std::lock_guard<std::mutex> g(g_Lock);
    for (const std::string &l : g_Lines)
        if (l.find(Marker) != std::string::npos)
            return l;
    return "";
}

class LogLineCut : public ::testing::Test {
protected:
    void SetUp() override
    {
        QN_AgentLogDtor();
        ASSERT_EQ(QN_AgentCustomLogCtor(Capture, CaptureValist, nullptr), 0);
        QN_AgentLogSetLevel(QN_LOG_LEVEL_DEBUG);
        std::lock_guard<std::mutex> g(g_Lock);
        g_Lines.clear();
    }
    void TearDown() override { QN_AgentLogDtor(); }
};

TEST_F(LogLineCut, TrafficSettingSummary)
{
    const struct {
        size_t Dns;
        bool Cut;
    } cases[] = {{3, false}, {500, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Dns);
        {
            std::lock_guard<std::mutex> g(g_Lock);
            g_Lines.clear();
        }
        std::vector<uint32_t> dns(c.Dns, 0xffffffffU);
        MobileTrafficObject t = MOBILE_TRAFFIC_OBJECT__INIT;
        t.n_dns = dns.size();
        t.dns = dns.data();
        EXPECT_EQ(QN_ConfigClientTrafficSetting(&t), -EINVAL); // more servers than the client takes
        const std::string line = LineWith("MobileTrafficObject Msg:");
        ASSERT_FALSE(line.empty());
        if (c.Cut) {
            EXPECT_TRUE(EndsWith(line, "...\n")) << line.substr(line.size() - 40);
        } else {
            EXPECT_TRUE(EndsWith(line, "n_dns = 3 dns[0] = 0xffffffff dns[1] = 0xffffffff dns[2] = 0xffffffff \n"))
                << line;
        }
    }
}

TEST_F(LogLineCut, ProbeTraceTask)
{
    const struct {
        uint32_t Hops;
        uint32_t Rtts;
        bool Cut;
    } cases[] = {{2, 3, false}, {QN_PROBE_TRACE_HOP_MAX, QN_PROBE_TRACE_RTT_MAX, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Hops);
        {
            std::lock_guard<std::mutex> g(g_Lock);
            g_Lines.clear();
        }
        std::unique_ptr<QN_PROBE_PROTOCOL_LIST_NODE> t(new QN_PROBE_PROTOCOL_LIST_NODE());
        t->Protocol = QN_PROBE_PROTO_TRACE_RT;
        t->TxTotalPktNum = c.Rtts;
        t->TraceResult.IpNum = c.Hops;
        for (uint32_t i = 0; i < c.Hops; i++) {
            t->TraceResult.Path[i].Ip = 0x0a000001 + i;
            for (uint32_t j = 0; j < c.Rtts; j++)
                t->TraceResult.Path[i].Rtt[j] = 4000000000u;
        }
        _QN_PrintProbeTask(t.get());
        const std::string line = LineWith("Probe Task :");
        ASSERT_FALSE(line.empty());
        if (c.Cut) {
            EXPECT_TRUE(EndsWith(line, "...\n")) << line.substr(line.size() - 40);
        } else {
            EXPECT_TRUE(EndsWith(line, "ip=10.0.0.1: [4000000000 4000000000 4000000000 ] ip=10.0.0.2: [4000000000 "
                                       "4000000000 4000000000 ] \n"))
                << line;
        }
    }
}

} // namespace
