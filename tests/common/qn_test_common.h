// Helpers every test executable shares: private folders, whole-file reads and writes, waiting
// for a condition with a deadline, the names of the process's threads, its open descriptors and
// free loopback ports.
#ifndef QN_TEST_COMMON_H
#define QN_TEST_COMMON_H

#include <arpa/inet.h>
#include <dirent.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qntest {

// A private folder, removed with its content at the end of the scope.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/qn_test.XXXXXX";
        const char *p = mkdtemp(tmpl);
        path_ = p != nullptr ? p : "";
    }
    ~TempDir()
    {
        if (!path_.empty())
            nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    static int RemoveEntry(const char *p, const struct stat *, int, struct FTW *) { return remove(p); }
    std::string path_;
};

inline bool FileExists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline void AppendFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << content;
}

// Polls the condition every millisecond until it holds or the deadline passes; the last answer.
inline bool WaitUntil(const std::function<bool()> &cond, std::chrono::milliseconds deadline = std::chrono::seconds(10))
{
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Names of the process's threads, as the system shows them.
inline std::vector<std::string> ThreadNames()
{
    std::vector<std::string> names;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return names;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::string comm = ReadFile(std::string("/proc/self/task/") + e->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        names.push_back(comm);
    }
    closedir(dir);
    return names;
}

// Times the threads called Name (with Prefix: whose names begin with it) have been put on a CPU
// so far (the third figure of each thread's schedstat): a thread that sleeps until it is woken
// adds nothing while idle.
inline uint64_t ThreadRuns(const std::string &Name, bool Prefix = false)
{
    uint64_t runs = 0;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return 0;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm = ReadFile(base + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        unsigned long long ran = 0, waited = 0, slices = 0;
        if ((Prefix ? comm.rfind(Name, 0) == 0 : comm == Name) &&
            sscanf(ReadFile(base + "/schedstat").c_str(), "%llu %llu %llu", &ran, &waited, &slices) == 3)
            runs += slices;
    }
    closedir(dir);
    return runs;
}

// How often the threads called Name run during Span while nobody asks anything of them.
inline uint64_t IdleRuns(const std::string &Name, std::chrono::milliseconds Span)
{
    uint64_t before = ThreadRuns(Name);
    std::this_thread::sleep_for(Span);
    return ThreadRuns(Name) - before;
}

// What descriptor Fd refers to as the system shows it ("socket:[4711]", a path), empty when it is
// closed. Taken before and after, it tells a socket or file of one's own closed from its number
// handed to something else meanwhile (descriptors are opened close-on-exec, so the flags cannot).
inline std::string DescriptorTarget(int Fd)
{
    char target[PATH_MAX];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(Fd)).c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The process's open descriptors, each with what it refers to as the system shows it (a path,
// "socket:[4711]", "anon_inode:[eventfd]"); the one that reads the list is left out. Two lists
// compared tell which descriptors a subject opened or closed, also where a count would not (one
// closed that was not its own and one of its own left open).
inline std::map<int, std::string> OpenDescriptors()
{
    std::map<int, std::string> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    const int self = dirfd(dir);
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == self)
            continue;
        char target[PATH_MAX];
        ssize_t n = readlinkat(self, e->d_name, target, sizeof(target) - 1);
        fds[atoi(e->d_name)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
    }
    closedir(dir);
    return fds;
}

// The kernel's lines for a socket of this process ("socket:[4711]"): its addresses and state as
// /proc/self/net lists them, so that a socket left open can be told from another.
inline std::string SocketLines(const std::string &Target)
{
    if (Target.rfind("socket:[", 0) != 0 || Target.back() != ']')
        return "";
    const std::string inode = " " + Target.substr(8, Target.size() - 9) + " ";
    std::string out;
    for (const char *table : {"tcp", "tcp6", "udp", "udp6", "raw", "raw6", "unix", "netlink", "packet"}) {
        const std::string text = ReadFile(std::string("/proc/self/net/") + table);
        for (size_t at = text.find(inode); at != std::string::npos; at = text.find(inode, at + 1)) {
            const size_t begin = text.rfind('\n', at) + 1; // npos + 1 is the first line
            const size_t end = text.find('\n', at);
            out += std::string("  ") + table + ":" + text.substr(begin, end - begin) + "\n";
        }
    }
    return out;
}

// What changed between two lists of OpenDescriptors, one descriptor a line ("opened 9 ->
// socket:[4711]" with the socket's kernel lines, "closed 5 -> ..."); empty when nothing did.
inline std::string DescriptorChanges(const std::map<int, std::string> &Before, const std::map<int, std::string> &After)
{
    std::string out;
    for (const auto &b : Before) {
        auto a = After.find(b.first);
        if (a == After.end() || a->second != b.second)
            out += "closed " + std::to_string(b.first) + " -> " + b.second + "\n";
    }
    for (const auto &a : After) {
        auto b = Before.find(a.first);
        if (b == Before.end() || b->second != a.second)
            out += "opened " + std::to_string(a.first) + " -> " + a.second + "\n" + SocketLines(a.second);
    }
    return out;
}

// A socket bound to 127.0.0.1:Port; -1 when the port is taken.
inline int BindLoopbackPort(uint16_t Port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(Port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Distinct loopback ports that were free a moment ago, each with port + 1 free as well (the
// channels listen on a pair). They are drawn at random below the kernel's ephemeral range: a port
// that bind(0) hands out can be handed to the next outgoing connection of any test running beside
// this one, before the caller binds it.
inline std::vector<uint16_t> FreePorts(int Count)
{
    unsigned low = 32768, high = 60999;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
        if (fscanf(f, "%u %u", &low, &high) != 2)
            low = 32768;
        fclose(f);
    }
    const unsigned first = 10000, last = low > first + 2000 ? low - 2 : 30000;
    static std::mt19937 random(static_cast<unsigned>(getpid()) ^
                               static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<unsigned> pick(first, last);
    std::vector<uint16_t> ports;
    std::vector<int> held;
    while (static_cast<int>(ports.size()) < Count) {
        const uint16_t port = static_cast<uint16_t>(pick(random));
        bool near = false;
        for (uint16_t p : ports)
            near = near || p == port || p + 1 == port || port + 1 == p;
        if (near)
            continue;
        int a = BindLoopbackPort(port), b = BindLoopbackPort(static_cast<uint16_t>(port + 1));
        if (a >= 0 && b >= 0) {
            held.push_back(a);
            held.push_back(b);
            ports.push_back(port);
            continue;
        }
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
    }
    for (int fd : held)
        close(fd);
    return ports;
}

} // namespace qntest

#endif
