// The revision a source tree is at, as git tells it now: "<branch>:<short commit>" (the branch
// "HEAD" when detached, cut to 32 characters), or "" for a folder that is not the top of a git
// checkout. What every version banner of a build from that tree must carry.
#ifndef QN_TEST_SOURCE_REVISION_H
#define QN_TEST_SOURCE_REVISION_H

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// The revision text of a banner "... git: <revision>, build: ..." (or "... g<revision>\n" with
// Lead "g"), or "?" when the banner holds none.
inline std::string BannerRevision(const std::string &Banner,
                                  const std::string &Lead = "git: ", const std::string &Tail = ", build: ")
{
    const size_t at = Banner.find(Lead);
    const size_t end = at == std::string::npos ? at : Banner.find(Tail, at + Lead.size());
    return end == std::string::npos ? "?" : Banner.substr(at + Lead.size(), end - at - Lead.size());
}

// Whether Revision is one that a build of the tree at Dir may name: "" for a tree that is not a
// git checkout of its own, else "<branch>:<commit>" with a commit that the checkout holds (the
// checkout may have moved on since the build).
inline ::testing::AssertionResult NamesACommitOf(const std::string &Dir, const std::string &Revision)
{
    if (SourceRevision(Dir).empty()) {
        if (Revision.empty())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "'" << Revision << "' from a tree without git";
    }
    const size_t colon = Revision.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return ::testing::AssertionFailure() << "'" << Revision << "' is not <branch>:<commit>";
    const std::string commit = Revision.substr(colon + 1);
    if (commit.size() < 7 || commit.find_first_not_of("0123456789abcdef") != std::string::npos)
        return ::testing::AssertionFailure() << "'" << Revision << "' names no commit";
    if (GitLine(Dir, {"cat-file", "-t", commit + "^{commit}"}) != "commit")
        return ::testing::AssertionFailure() << "'" << Revision << "' names a commit the tree does not hold";
    return ::testing::AssertionSuccess();
}

} // namespace qntest

#endif
