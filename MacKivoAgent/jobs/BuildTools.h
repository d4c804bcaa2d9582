#pragma once

#include <QString>

namespace MacKivo {

// Where the build jobs find their tools: the one place that names them, so a test (or another
// system) can put others in their stead. On Linux none of them exists, and the features that need
// them report that the tool could not be started.
struct BuildTools {
    QString xcodebuild = QStringLiteral("/usr/bin/xcodebuild");
    QString xcrun = QStringLiteral("/usr/bin/xcrun");
    QString xed = QStringLiteral("/usr/bin/xed");
    QString open = QStringLiteral("/usr/bin/open");
};

} // namespace MacKivo
