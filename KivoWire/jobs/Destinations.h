#pragma once

#include <QByteArrayView>

#include <string>
#include <vector>

namespace KivoWire {

// The destination specifiers offered for a build, from the JSON that lists the simulator devices
// ("simctl list devices available -j"): every available iOS simulator as
// "platform=iOS Simulator,name=NAME,OS=VERSION", newest OS first and by name within one OS, then
// "platform=macOS". Output that cannot be read gives "platform=macOS" alone.
std::vector<std::string> parseDestinations(QByteArrayView data);

} // namespace KivoWire
