// The GUI's local socket for C++ tests: a UNIX stream server that records every connection's
// bytes as one message (quiltnet writes one text per connection and reads nothing back).
#ifndef QN_TEST_GUI_SOCKET_STANDIN_H
#define QN_TEST_GUI_SOCKET_STANDIN_H

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qntest {

// Collects what clients write to a UNIX stream socket, so that a test can check it. The
// constructor binds the path and starts one thread, which takes connections one after another and
// stores each one's bytes as an entry of messages_. Wait reads that list from the test's thread,
// and lock_ guards it on both sides. Check ok() first: after a failed setup no thread runs and
// Wait can only time out.
class GuiSocket {
public:
    explicit GuiSocket(const std::string &Path) : path_(Path)
    {
        sock_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        // The path must leave room for its terminating NUL, so with Linux's 108-byte sun_path the
        // longest accepted is 107 bytes.
        if (sock_ < 0 || Path.size() >= sizeof(addr.sun_path))
            return;
        memcpy(addr.sun_path, Path.c_str(), Path.size());
        // A socket file left at this path would make bind fail with EADDRINUSE.
        unlink(Path.c_str());
        if (bind(sock_, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 || listen(sock_, 16) != 0)
            return;
        ok_ = true;
        thread_ = std::thread([this] { Serve(); });
    }
    ~GuiSocket()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        // Closed only after the join, so Serve never polls a descriptor that is gone or reused.
        if (sock_ >= 0)
            close(sock_);
        unlink(path_.c_str());
    }
    bool ok() const { return ok_; }

    // The messages so far, once at least Count arrived or 5 s passed.
    std::vector<std::string> Wait(size_t Count)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> g(lock_);
                if (messages_.size() >= Count)
                    return messages_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // On a time-out the list may hold fewer than Count entries, so callers check its size.
        std::lock_guard<std::mutex> g(lock_);
        return messages_;
    }

private:
    void Serve()
    {
        while (!stop_) {
            struct pollfd p = {sock_, POLLIN, 0};
            // The 50 ms limit lets the loop notice stop_ while no client connects.
            if (poll(&p, 1, 50) <= 0)
                continue;
            int c = accept4(sock_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string data;
            char buf[4096];
            // A client that stays connected but silent for 2 s ends its message, so it cannot hold
            // up the thread for good.
            struct timeval tv = {2, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            ssize_t n;
            while ((n = recv(c, buf, sizeof(buf), 0)) > 0)
                data.append(buf, static_cast<size_t>(n));
            close(c);
            std::lock_guard<std::mutex> g(lock_);
            messages_.push_back(data);
        }
    }

    std::string path_;
    int sock_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> messages_;
};

} // namespace qntest

#endif
