#pragma once

#include <QDateTime>

#include <chrono>
#include <compare>

namespace KivoWire {

// A point in time as the wire carries it: seconds, with fraction, since 2001-01-01T00:00:00Z.
// Keeping the seconds as they came means a date read from JSON and written again is unchanged.
struct Date {
    // Seconds between the Unix epoch and 2001-01-01T00:00:00Z.
    static constexpr double referenceOffset = 978307200.0;

    double secondsSinceReference = 0;

    static Date now()
    {
        const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
        return fromUnixSeconds(std::chrono::duration<double>(sinceEpoch).count());
    }
    static constexpr Date fromUnixSeconds(double seconds) { return Date{seconds - referenceOffset}; }
    static Date fromDateTime(const QDateTime& time) { return fromUnixSeconds(time.toMSecsSinceEpoch() / 1000.0); }

    constexpr double unixSeconds() const { return secondsSinceReference + referenceOffset; }
    QDateTime toDateTime() const { return QDateTime::fromMSecsSinceEpoch(qint64(unixSeconds() * 1000.0 + (unixSeconds() >= 0 ? 0.5 : -0.5))); }

    // Seconds from `other` to this date (negative when this one is earlier).
    constexpr double secondsSince(Date other) const { return secondsSinceReference - other.secondsSinceReference; }
    constexpr Date addingSeconds(double seconds) const { return Date{secondsSinceReference + seconds}; }

    auto operator<=>(const Date&) const = default;
};

} // namespace KivoWire
