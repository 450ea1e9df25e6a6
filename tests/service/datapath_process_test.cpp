// The datapath process's host-side run (_QNEnv_RunDatapath) in a network namespace of its own: how
// its end leaves the TUN device to the packet threads that still run beside it.
#include "service/datapath_process.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/ctrl_sock.h"
#include "service/datapath_base.h"
#include "service/service_args.h"
#include "service/tun_coalesce.h"
#include "service/tun_device.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/service/netns_util.h"
#include "tests/service/tun_test_packet.h"

namespace {

// The run raises the inotify instance limit, which is the host's and not the namespace's: in a
// mount namespace of the child's own, that setting is a file of the test.
bool ShieldHostInotifyLimit()
{
    const char *limit = "/proc/sys/fs/inotify/max_user_instances";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    char path[] = "/tmp/qn-dp-inotify-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    const std::string now = qntest::ReadText(limit);
    bool ok = write(fd, now.data(), now.size()) == static_cast<ssize_t>(now.size());
    close(fd);
    ok = ok && mount(path, limit, nullptr, MS_BIND, nullptr) == 0;
    unlink(path);
    return ok;
}

std::string LinkOf(int Fd)
{
    char buf[256] = {};
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(Fd)).c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Packet threads still send through the TUN device while the run ends on "quit", one of them with
// the descriptor it read just before: the device stays open until the packet threads have
// stopped, so no packet lands in a file opened right after the run; closing it in the run's own
// cleanup handed the descriptor's number to the next file opened, and the late write went there.
TEST(DatapathRun, TunDeviceOutlivesTheRunUntilThePacketThreadsStop)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        ASSERT_TRUE(ShieldHostInotifyLimit());
        ASSERT_EQ(0, QN_TimerModuleInit(nullptr));
        ASSERT_EQ(0, QN_BaseCfgSockServerCreate(QN_UDS_ID_DATAPATH));
        QN_SERVICE_ARGS args;
        QN_ServiceArgsInit(&args, nullptr);
        args.WanIfByConf = 1;
        std::atomic<int> ret{1};
        std::thread run([&] { ret = _QNEnv_RunDatapath(&args); });
        const char *quit[] = {"quit"};
        if (!qntest::WaitFor([] { return QN_TunFd() >= 0; }, 10000)) {
            QN_BaseCfgSockCommand(QN_UDS_ID_DATAPATH, 1, quit, 500, -1, nullptr);
            run.join();
            FAIL() << "the run published no TUN device (" << ret.load() << ")";
        }

        // Stand-ins for the packet threads, sending until the datapath is released.
        std::atomic<bool> released{false};
        const std::vector<uint8_t> pkt = qntest::Ipv4Udp(0x0a4e0002, 0x0a4e0001, 5000, 4000, "late packet");
        std::vector<std::thread> senders;
        for (int i = 0; i < 3; i++)
            senders.emplace_back([&] {
                while (!released)
                    QNEnv_TunSend(1, pkt.data(), static_cast<uint32_t>(pkt.size()), 0);
            });
        const int held = QN_TunFd(); // read by a packet thread that writes after the run ended

        QN_BaseCfgSockCommand(QN_UDS_ID_DATAPATH, 1, quit, 500, -1, nullptr);
        run.join();
        EXPECT_EQ(QN_DATAPATH_RESULT_QUIT, ret.load());
        std::vector<int> files;
        for (int i = 0; i < 32; i++)
            files.push_back(memfd_create("opened-after-the-run", MFD_CLOEXEC));

        EXPECT_EQ("/dev/net/tun", LinkOf(held)) << "the packet thread's descriptor is no longer the device";
        QNENV_VNET_HDR hdr = {};
        struct iovec iov[2] = {{&hdr, sizeof(hdr)}, {const_cast<uint8_t *>(pkt.data()), pkt.size()}};
        (void)writev(held, iov, 2);
        usleep(100 * 1000);

        // The datapath released, then the device goes, as at the end of the datapath process.
        released = true;
        for (std::thread &t : senders)
            t.join();
        QN_TunFdSet(nullptr);
        QNEnv_TunDestroy(sg_QNBase.Tun);
        sg_QNBase.Tun = nullptr;

        for (int f : files) {
            struct stat st = {};
            ASSERT_EQ(0, fstat(f, &st));
            EXPECT_EQ(0, st.st_size) << "a packet landed in a file opened after the run (" << LinkOf(f) << ", " << f
                                     << ")";
            close(f);
        }
        QN_BaseCfgSockServerDestroy();
        QN_TimerModuleExit();
    });
}

} // namespace
