// Helpers of the channel tests: free loopback ports, raw loopback connections, child processes
// on pipes, and the datapath stand-in (tests/stubs) run as a process of its own.
#ifndef QN_CHANNEL_TEST_UTIL_H
#define QN_CHANNEL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/tessel/test_util.h"
#include "test_tessel_paths.h"

extern char **environ;

namespace qntest {

// Polls Pred until it holds or TimeoutMs have passed.
template <class Pred>
bool WaitFor(Pred pred, int TimeoutMs)
{
    return WaitUntil(pred, std::chrono::milliseconds(TimeoutMs));
}

inline int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Threads whose name begins with Prefix.
inline int CountThreads(const std::string &Prefix)
{
    int n = 0;
    for (const auto &name : ThreadNames())
        n += name.compare(0, Prefix.size(), Prefix) == 0;
    return n;
}

// A socket bound to 127.0.0.1 and a port the kernel picks (stored in Port); -1 on failure.
inline int BindLoopback(uint16_t *Port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *Port = ntohs(addr.sin_port);
    return fd;
}

inline int ConnectLoopback(uint16_t Port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(Port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(int Fd, const void *Data, size_t Len)
{
    const char *p = static_cast<const char *>(Data);
    while (Len > 0) {
        ssize_t n = send(Fd, p, Len, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        Len -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly Len bytes within TimeoutMs.
inline bool RecvAll(int Fd, void *Data, size_t Len, int TimeoutMs)
{
    char *p = static_cast<char *>(Data);
    int64_t end = NowMs() + TimeoutMs;
    while (Len > 0) {
        struct pollfd pfd = {Fd, POLLIN, 0};
        int left = static_cast<int>(end - NowMs());
        if (left <= 0 || poll(&pfd, 1, left) <= 0)
            return false;
        ssize_t n = recv(Fd, p, Len, 0);
        if (n <= 0)
            return false;
        p += n;
        Len -= static_cast<size_t>(n);
    }
    return true;
}

// The peer ends the connection within TimeoutMs and sends nothing before it does.
inline bool ClosedWithoutReply(int Fd, int TimeoutMs)
{
    struct pollfd pfd = {Fd, POLLIN, 0};
    if (poll(&pfd, 1, TimeoutMs) <= 0)
        return false;
    char c;
    ssize_t n = recv(Fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Nothing arrives within TimeoutMs and the connection stays open.
inline bool Silent(int Fd, int TimeoutMs)
{
    struct pollfd pfd = {Fd, POLLIN, 0};
    return poll(&pfd, 1, TimeoutMs) == 0;
}

// A channel port serves Slots clients at a time: that many clients are served, one more is
// closed unanswered, the others are still served, and once one leaves the next client is served.
// FirstWaitMs: how long each of the first clients may wait for a slot that an earlier client's
// ending thread still holds (0: each must be served at its first connect).
inline void ExpectClientsPerPort(uint16_t Port, int Slots, const std::function<bool(int)> &Served, int FirstWaitMs = 0)
{
    auto connectServed = [&](int *Fd) {
        *Fd = ConnectLoopback(Port);
        if (Served(*Fd))
            return true;
        close(*Fd);
        return false;
    };
    std::vector<int> fds(static_cast<size_t>(Slots));
    for (int &fd : fds) {
        if (FirstWaitMs == 0)
            ASSERT_TRUE(connectServed(&fd));
        else
            ASSERT_TRUE(WaitFor([&] { return connectServed(&fd); }, FirstWaitMs));
    }
    int extra = ConnectLoopback(Port);
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(ClosedWithoutReply(extra, 20000));
    close(extra);
    for (int fd : fds)
        EXPECT_TRUE(Served(fd));

    close(fds[1]);
    EXPECT_TRUE(WaitFor(
        [&] {
            int fd = ConnectLoopback(Port);
            bool ok = Served(fd);
            close(fd);
            return ok;
        },
        5000));
    for (size_t i = 0; i < fds.size(); i++)
        if (i != 1)
            close(fds[i]);
}

// A listening socket on 127.0.0.1 and a port the kernel picks (stored in Port); -1 on failure.
inline int ListenLoopback(uint16_t *Port)
{
    int fd = BindLoopback(Port);
    if (fd >= 0 && listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A loopback server of this process's user that takes connections (clients check who accepted
// theirs) and then never reads nor answers. The connections it took are kept until it ends.
class SilentServer {
public:
    SilentServer()
    {
        fd_ = ListenLoopback(&port_);
        if (fd_ < 0)
            return;
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    return;
                std::lock_guard<std::mutex> guard(mutex_);
                if (done_) {
                    close(c);
                    return;
                }
                taken_.push_back(c);
            }
        });
    }
    ~SilentServer()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            done_ = true;
        }
        if (fd_ >= 0)
            shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
        for (int c : taken_)
            close(c);
    }
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;
    uint16_t port() const { return port_; }
    // The first connection taken, or -1 when none came within TimeoutMs.
    int First(int TimeoutMs)
    {
        int fd = -1;
        WaitFor(
            [&] {
                std::lock_guard<std::mutex> guard(mutex_);
                fd = taken_.empty() ? -1 : taken_.front();
                return fd >= 0;
            },
            TimeoutMs);
        return fd;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    bool done_ = false;
    std::vector<int> taken_;
};

// A program with its standard input and output on pipes.
class Child {
public:
    Child() = default;
    ~Child() { Stop(2000); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool Start(const std::vector<std::string> &Argv)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        std::vector<char *> args;
        for (const auto &a : Argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        int ret = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        if (ret != 0) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    // Waits for a whole output line equal to Want.
    bool WaitLine(const std::string &Want, int TimeoutMs)
    {
        int64_t end = NowMs() + TimeoutMs;
        for (;;) {
            size_t nl;
            while ((nl = buffer_.find('\n')) != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line == Want)
                    return true;
            }
            if (!ReadSome(static_cast<int>(end - NowMs())))
                return false;
        }
    }

    // Everything the program writes until it ends its output.
    std::string ReadAll(int TimeoutMs)
    {
        int64_t end = NowMs() + TimeoutMs;
        while (ReadSome(static_cast<int>(end - NowMs()))) {
        }
        std::string all = buffer_;
        buffer_.clear();
        return all;
    }

    // Closes its input without waiting for the program to end.
    void CloseInput()
    {
        if (in_ >= 0) {
            close(in_);
            in_ = -1;
        }
    }

    // Closes its input (the stand-in's signal to stop) and waits; kills it after TimeoutMs.
    // The exit status, or -1 when it had to be killed or was not running.
    int Stop(int TimeoutMs)
    {
        if (in_ >= 0) {
            close(in_);
            in_ = -1;
        }
        int status = -1;
        if (pid_ > 0) {
            int st = 0;
            bool done = WaitFor([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, TimeoutMs);
            if (!done) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
            } else if (WIFEXITED(st)) {
                status = WEXITSTATUS(st);
            }
            pid_ = -1;
        }
        if (out_ >= 0) {
            close(out_);
            out_ = -1;
        }
        return status;
    }

    bool Running() const { return pid_ > 0; }

private:
    bool ReadSome(int TimeoutMs)
    {
        if (out_ < 0 || TimeoutMs <= 0)
            return false;
        struct pollfd pfd = {out_, POLLIN, 0};
        if (poll(&pfd, 1, TimeoutMs) <= 0)
            return false;
        char buf[512];
        ssize_t n = read(out_, buf, sizeof(buf));
        if (n <= 0)
            return false;
        buffer_.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// The datapath's stand-in with both servers.
class DpStub {
public:
    // Starts it on fresh ports (a few tries, in case another test took a port meanwhile).
    bool Start(uid_t Owner = getuid())
    {
        owner_ = Owner;
        for (int attempt = 0; attempt < 3; attempt++) {
            std::vector<uint16_t> ports = FreePorts(2);
            dispatchPort_ = ports[0];
            imcPort_ = ports[1];
            if (Run())
                return true;
        }
        return false;
    }
    // Starts it again on the same ports (a datapath restart).
    bool Restart()
    {
        Stop();
        return WaitFor([&] { return Run(); }, 5000);
    }
    // 0 when it stopped cleanly.
    int Stop()
    {
        int status = child_.Stop(10000);
        return status;
    }

    uint16_t dispatchPort() const { return dispatchPort_; }
    uint16_t notifyPort() const { return static_cast<uint16_t>(dispatchPort_ + 1); }
    uint16_t imcPort() const { return imcPort_; }
    std::string Log() const { return ReadFile(dir_.file("stub.log")); }
    Child &child() { return child_; }

private:
    bool Run()
    {
        child_.Stop(2000);
        if (!child_.Start({QN_DP_STUB_PATH, "serve", "--dispatch-port", std::to_string(dispatchPort_), "--notify-port",
                           std::to_string(notifyPort()), "--imc-port", std::to_string(imcPort_), "--owner",
                           std::to_string(owner_), "--log", dir_.file("stub.log")}))
            return false;
        if (child_.WaitLine("ready", 10000))
            return true;
        child_.Stop(2000);
        return false;
    }

    TempDir dir_;
    Child child_;
    uid_t owner_ = 0;
    uint16_t dispatchPort_ = 0;
    uint16_t imcPort_ = 0;
};

} // namespace qntest

#endif
