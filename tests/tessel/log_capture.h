// Captures the statements of the datapath's log sink during a test, with the log modules the
// test needs registered, and puts everything back afterwards.
#ifndef QN_TEST_LOG_CAPTURE_H
#define QN_TEST_LOG_CAPTURE_H

#include <stdarg.h>
#include <stdio.h>

#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "tessel/common/qn_log.h"

namespace qntest {

// Only one capture may live at a time: the sink functions are static and find their object through
// the single pointer in Current(), which the destructor sets to null.
class LogCapture {
public:
    explicit LogCapture(std::initializer_list<uint8_t> Modules)
    {
        saved_ = g_QNLogImpl[QN_LOG_IMP_DATAPATH];
        // Set before the sink goes in, so that a statement arriving right after QN_LogImplInit
        // already finds this object.
        Current() = this;
        QN_LogImplInit(QN_LOG_IMP_DATAPATH, Log, LogValist, QN_LogLevelStr);
        // A module that is registered already is refused, stays out of registered_ and so outlives
        // the capture.
        for (uint8_t m : Modules)
            if (QN_LogModuleRegister(m, m == QN_LOG_MOD_DEFAULT ? "Default" : "Test", QN_LOG_LEVEL_TRACE, 0, 0) == 0)
                registered_.push_back(m);
    }
    ~LogCapture()
    {
        for (uint8_t m : registered_)
            QN_LogModuleUnregister(m);
        g_QNLogImpl[QN_LOG_IMP_DATAPATH] = saved_;
        Current() = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> g(mutex_);
        return lines_;
    }
    // Lines that contain Text.
    int Count(const std::string &Text)
    {
        // Searches the copy made by Lines(), so mutex_ is not held meanwhile; a line counts once
        // however often it holds Text.
        int n = 0;
        for (const auto &l : Lines())
            n += l.find(Text) != std::string::npos;
        return n;
    }
    // Lines of the given level that contain Text.
    int CountAt(uint8_t Level, const std::string &Text)
    {
        // Locked here directly, since the two vectors are read by one index and must not grow in
        // between.
        std::lock_guard<std::mutex> g(mutex_);
        int n = 0;
        for (size_t i = 0; i < lines_.size(); i++)
            n += levels_[i] == Level && lines_[i].find(Text) != std::string::npos;
        return n;
    }

private:
    static LogCapture *&Current()
    {
        static LogCapture *current = nullptr;
        return current;
    }
    static void LogValist(const char *, uint8_t Level, const char *Format, va_list Args)
    {
        // Longer statements are cut to 2047 characters.
        char buf[2048];
        vsnprintf(buf, sizeof(buf), Format, Args);
        LogCapture *c = Current();
        if (c != nullptr) {
            std::lock_guard<std::mutex> g(c->mutex_);
            c->lines_.push_back(buf);
            c->levels_.push_back(Level);
        }
    }
    static void Log(const char *Tag, uint8_t Level, const char *Format, ...)
    {
        va_list ap;
        va_start(ap, Format);
        LogValist(Tag, Level, Format, ap);
        va_end(ap);
    }

    QN_LOG_IMPL_S saved_;
    std::vector<uint8_t> registered_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    // levels_[i] belongs to lines_[i]; LogValist adds to both under one lock.
    std::vector<uint8_t> levels_;
};

} // namespace qntest

#endif
