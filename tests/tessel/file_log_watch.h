// Sends the process log (QN_FileLog, where the memory guards report a block released twice or
// written past its end) to a file in a private folder while the object lives, so that a test
// can fail on those lines instead of leaving them on its output; everything goes back afterwards.
#ifndef QN_TEST_FILE_LOG_WATCH_H
#define QN_TEST_FILE_LOG_WATCH_H

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "tessel/linux-uspace/qn_log_file.h"

namespace qntest {

class FileLogWatch {
public:
    FileLogWatch()
    {
        char dir[] = "/tmp/qn_file_log_XXXXXX";
        if (mkdtemp(dir) == nullptr)
            return;
        dir_ = dir;
        path_ = dir_ + "/process.log";
        if (QN_FileLogInit(path_.c_str(), static_cast<uint32_t>(path_.size()), 0, 0) == 0)
            open_ = true;
    }
    ~FileLogWatch()
    {
        if (open_)
            QN_FileLogRelease();
        if (!path_.empty())
            unlink(path_.c_str());
        if (!dir_.empty())
            rmdir(dir_.c_str());
    }
    FileLogWatch(const FileLogWatch &) = delete;
    FileLogWatch &operator=(const FileLogWatch &) = delete;

    bool Open() const { return open_; }
    // The lines written so far that hold one of the texts.
    std::vector<std::string> Lines(std::initializer_list<const char *> Texts) const
    {
        std::vector<std::string> out;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);)
            for (const char *t : Texts)
                if (line.find(t) != std::string::npos) {
                    out.push_back(line);
                    break;
                }
        return out;
    }
    // What the memory guards report: a release of a released block, a write past a block.
    std::vector<std::string> MemoryFaults() const
    {
        return Lines({"is already freed", "memory was overflowed", "overflow other memory"});
    }

private:
    std::string dir_, path_;
    bool open_ = false;
};

} // namespace qntest

#endif
