#include "tests/common/run_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>

extern char **environ;

int QnTestRun(const std::vector<std::string> &argv, const std::string &input, std::string *output)
{
    // Standard input comes from an anonymous memory file, so a large input cannot block
    // while the output pipe fills.
    int in = memfd_create("qn-test-stdin", MFD_CLOEXEC);
    if (in < 0)
        return -1;
    if (write(in, input.data(), input.size()) != ssize_t(input.size()) || lseek(in, 0, SEEK_SET) != 0) {
        close(in);
        return -1;
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return -1;
    }
    output->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n > 0)
            output->append(buf, size_t(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

namespace {

// The copies of this process, removed with their folder at exit.
struct OtherUserCopies {
    std::string Dir;
    std::map<std::string, std::string> Paths;
    ~OtherUserCopies()
    {
        for (const auto &p : Paths)
            unlink(p.second.c_str());
        if (!Dir.empty())
            rmdir(Dir.c_str());
    }
};

} // namespace

std::string QnTestCopyForOtherUser(const std::string &Path)
{
    static OtherUserCopies copies;
    auto found = copies.Paths.find(Path);
    if (found != copies.Paths.end())
        return found->second;
    if (copies.Dir.empty()) {
        char dir[] = "/tmp/qn_test_bin.XXXXXX";
        if (mkdtemp(dir) == nullptr || chmod(dir, 0711) != 0)
            return "";
        copies.Dir = dir;
    }
    std::string copy = copies.Dir + "/" + std::to_string(copies.Paths.size());
    {
        std::ifstream in(Path, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        if (!in || !out || !(out << in.rdbuf()))
            return "";
    }
    if (chmod(copy.c_str(), 0755) != 0)
        return "";
    copies.Paths[Path] = copy;
    return copy;
}
