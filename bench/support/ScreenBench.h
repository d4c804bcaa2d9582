#pragma once
// What the screen benchmarks share: the screen they capture, the rate they ask for, and how long a
// measured phase runs (20 s; NIMBREL_SCREEN_BENCH_SECONDS shortens it for a quick look).

#include <QtGlobal>

namespace BenchRun {

constexpr int screenWidth = 1920;
constexpr int screenHeight = 1080;
constexpr int screenFps = 30;

inline int phaseSeconds()
{
    const int seconds = qEnvironmentVariableIntValue("NIMBREL_SCREEN_BENCH_SECONDS");
    return seconds > 0 ? seconds : 20;
}

} // namespace BenchRun
