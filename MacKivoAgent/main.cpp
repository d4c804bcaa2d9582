#include "MacKivoAgent/Version.h"

#include <cstdio>

int main()
{
    std::puts(MacKivo::versionLine().c_str());
    return 0;
}
