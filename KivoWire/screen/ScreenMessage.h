#pragma once

#include "KivoWire/coding/JsonCoder.h"

#include <QHashFunctions>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace KivoWire {

// What a screen stream captures.
struct ScreenSource {
    struct display { std::uint32_t id; KIVO_CASE(display, id) };
    struct window { std::uint32_t id; KIVO_CASE(window, id) };
    struct app { std::string bundleID; KIVO_CASE(app, bundleID) };
    KIVO_CASES(ScreenSource, display, window, app)
};

// The hash of a source: its case number, then its identifier or bundle identifier.
std::size_t hashValue(const ScreenSource& source, std::size_t seed = 0);
inline std::size_t qHash(const ScreenSource& source, std::size_t seed = 0) { return hashValue(source, seed); }

// One display offered for sharing; sizes are in points.
struct DisplayInfo {
    std::uint32_t id = 0;
    std::string name;
    double width = 0;
    double height = 0;
    bool isMain = false;
    KIVO_FIELDS(DisplayInfo, id, name, width, height, isMain)
};

// One window offered for sharing; text fields are empty when unknown, sizes are in points.
struct WindowInfo {
    std::uint32_t id = 0;
    std::string title;
    std::string appName;
    std::string bundleID;
    double width = 0;
    double height = 0;
    KIVO_FIELDS(WindowInfo, id, title, appName, bundleID, width, height)
};

// The messages of the screen channel, in both directions.
struct ScreenMessage {
    // phone to agent
    struct listSources { KIVO_CASE(listSources) };
    struct start {
        ScreenSource source;
        std::int64_t maxWidth;
        std::int64_t maxHeight;
        std::int64_t fps;
        KIVO_CASE(start, source, maxWidth, maxHeight, fps)
    };
    struct stop { KIVO_CASE(stop) };
    struct requestKeyframe { KIVO_CASE(requestKeyframe) };
    struct shareClipboard { bool _0; KIVO_CASE(shareClipboard, _0) };
    struct setClipboard { std::string text; KIVO_CASE(setClipboard, text) };
    // agent to phone
    struct sources {
        std::vector<DisplayInfo> displays;
        std::vector<WindowInfo> windows;
        KIVO_CASE(sources, displays, windows)
    };
    struct started {
        ScreenSource source;
        std::int64_t width;  // the encoded picture size in pixels
        std::int64_t height;
        KIVO_CASE(started, source, width, height)
    };
    struct stopped { std::optional<std::string> reason; KIVO_CASE(stopped, reason) };
    struct needsPermission { std::string message; KIVO_CASE(needsPermission, message) };
    struct clipboard { std::string text; KIVO_CASE(clipboard, text) };
    struct textFocus { bool _0; KIVO_CASE(textFocus, _0) };
    KIVO_CASES(ScreenMessage, listSources, start, stop, requestKeyframe, shareClipboard, setClipboard, sources,
               started, stopped, needsPermission, clipboard, textFocus)
};

} // namespace KivoWire

template <>
struct std::hash<KivoWire::ScreenSource> {
    std::size_t operator()(const KivoWire::ScreenSource& source) const noexcept { return KivoWire::hashValue(source); }
};
