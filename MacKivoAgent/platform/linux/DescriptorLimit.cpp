#include "MacKivoAgent/platform/DescriptorLimit.h"

#include <algorithm>

#include <sys/resource.h>

namespace MacKivo::DescriptorLimit {

namespace {

// Written once by raise(), before there are threads or children; only read afterwards.
bool changed = false;
rlimit original{};

} // namespace

void raise()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 1 << 20);
    if (limit.rlim_cur >= wanted)
        return;
    const rlimit before = limit;
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
        original = before;
        changed = true;
    }
}

void restoreInChild()
{
    if (changed)
        ::setrlimit(RLIMIT_NOFILE, &original);
}

} // namespace MacKivo::DescriptorLimit
