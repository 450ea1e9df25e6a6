#include "imc_client_standin.h"

#include <atomic>

namespace {

std::atomic<int32_t> s_Open{0};
std::atomic<int> s_InitResult{0};

} // namespace

__attribute__((weak)) int QN_ImcConfClientInit(void)
{
    int rc = s_InitResult.load();
    if (rc == 0)
        s_Open++;
    return rc;
}

__attribute__((weak)) void QN_ImcConfClientRelease(void)
{
    s_Open--;
}

int32_t QN_ImcStandinOpenCount(void)
{
    return s_Open.load();
}

void QN_ImcStandinSetInitResult(int Result)
{
    s_InitResult.store(Result);
}
