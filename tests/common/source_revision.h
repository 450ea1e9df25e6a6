// The revision a source tree is at, as git tells it now: "<branch>:<short commit>" (the branch
// "HEAD" when detached, cut to 32 characters), or "" for a folder that is not the top of a git
// checkout. What every version banner of a build from that tree must carry.
#ifndef QN_TEST_SOURCE_REVISION_H
#define QN_TEST_SOURCE_REVISION_H

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/common/run_process.h"

namespace qntest {

// The git program found on PATH, or "git" (which then fails to start).
inline std::string GitProgram()
{
    const char *path = getenv("PATH");
    std::string rest = path != nullptr ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string dir = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        const std::string p = (dir.empty() ? "." : dir) + "/git";
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return "git";
}

inline std::string GitLine(const std::string &Dir, const std::vector<std::string> &Args)
{
    std::vector<std::string> argv = {GitProgram(), "-c", "safe.directory=*", "-C", Dir};
    argv.insert(argv.end(), Args.begin(), Args.end());
    std::string out;
    if (QnTestRun(argv, "", &out) != 0)
        return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

inline std::string SourceRevision(const std::string &Dir)
{
    char top[PATH_MAX], dir[PATH_MAX];
    const std::string shown = GitLine(Dir, {"rev-parse", "--show-toplevel"});
    if (shown.empty() || realpath(shown.c_str(), top) == nullptr || realpath(Dir.c_str(), dir) == nullptr ||
        std::string(top) != dir)
        return "";
    const std::string commit = GitLine(Dir, {"rev-parse", "--short=7", "HEAD"});
    std::string branch = GitLine(Dir, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (commit.empty() || branch.empty())
        return "";
    if (branch.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._/+-") !=
        std::string::npos)
        branch = "HEAD";
    return branch.substr(0, 32) + ":" + commit;
}

} // namespace qntest

#endif
