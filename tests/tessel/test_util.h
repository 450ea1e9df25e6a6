// Helpers shared by the base runtime's tests.
#ifndef QN_TEST_UTIL_H
#define QN_TEST_UTIL_H

#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tests/common/qn_test_common.h"

namespace qntest {

// Whether the whole text matches a POSIX extended regular expression.
inline bool Matches(const std::string &text, const std::string &pattern)
{
    regex_t re;
    if (regcomp(&re, ("^" + pattern + "$").c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        return false;
    bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return ok;
}

// Lines of a log file with the time stamp "[yyyy/mm/dd_hh:mm:ss.mmm]" cut off each line.
inline std::vector<std::string> LogLines(const std::string &path)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() >= 25 && line[0] == '[' && line[24] == ']')
            line = line.substr(25);
        lines.push_back(line);
    }
    return lines;
}

inline bool HasLine(const std::vector<std::string> &lines, const std::string &want)
{
    for (const auto &l : lines)
        if (l == want)
            return true;
    return false;
}

// The process log opened on a file of a private folder for the length of a test.
class ProcessLog {
public:
    ProcessLog() : path_(dir_.file("process.log")) { ok_ = QN_FileLogInit(path_.c_str(), path_.size(), 0, 0) == 0; }
    ~ProcessLog() { QN_FileLogRelease(); }
    bool ok() const { return ok_; }
    std::vector<std::string> Lines() const { return LogLines(path_); }
    std::string Text() const { return ReadFile(path_); }
    const std::string &path() const { return path_; }

private:
    TempDir dir_;
    std::string path_;
    bool ok_ = false;
};

// A flexible message of its own for each test, with the "FlexMsg" module held around it.
class FlexMsgFixture : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        msg_ = QN_FlexMsgAlloc();
        ASSERT_NE(msg_, nullptr);
    }
    void TearDown() override
    {
        QN_FlexMsgFree(msg_);
        QN_FlexMsgRelease();
    }
    QN_FLEXIBLE_MSG *msg_ = nullptr;
};

} // namespace qntest

#endif
