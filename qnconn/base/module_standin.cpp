// Bookkeeping shared by the least module stand-ins: they start and stop nothing but a record,
// so that the module start-up can be driven through every failure.
#include <mutex>

#include "qnconn/base/module_standin.h"

namespace {

std::mutex s_Lock;
std::vector<std::string> s_Started;
std::string s_FailName;
int s_FailCode = 0;

} // namespace

void QN_ModuleStandinFailSet(const char *Name, int Code)
{
    std::lock_guard<std::mutex> guard(s_Lock);
    s_FailName = Name != nullptr ? Name : "";
    s_FailCode = Code;
}

std::vector<std::string> QN_ModuleStandinStarted(void)
{
    std::lock_guard<std::mutex> guard(s_Lock);
    return s_Started;
}

int QN_ModuleStandinStart(const char *Name)
{
    std::lock_guard<std::mutex> guard(s_Lock);
    if (s_FailCode != 0 && s_FailName == Name)
        return s_FailCode;
    s_Started.push_back(Name);
    return 0;
}

void QN_ModuleStandinStop(const char *Name)
{
    std::lock_guard<std::mutex> guard(s_Lock);
    for (auto it = s_Started.begin(); it != s_Started.end(); ++it) {
        if (*it == Name) {
            s_Started.erase(it);
            return;
        }
    }
}
