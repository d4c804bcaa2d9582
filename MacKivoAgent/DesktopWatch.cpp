/*
 * Polls on a timer for a desktop the agent could take up and emits its display variables. Each
 * look() gathers the answer on a worker thread and judges it back on the main thread. m_looking
 * keeps timer ticks from starting overlapping looks, and stopping the timer ends the watch.
 */
#include "MacKivoAgent/DesktopWatch.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <algorithm>

namespace MacKivo {

DesktopWatch::DesktopWatch(Options options, QObject* parent) : QObject(parent), m_options(std::move(options))
{
    m_timer.setInterval(m_options.interval);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (!m_looking)
            look();
    });
    m_timer.start();
}

QStringList DesktopWatch::displayPart(const QStringList& environment)
{
    QStringList part;
    // Going through displayVariables first gives a fixed order, which look() needs to compare this
    // with ownDisplayPart(). "DISPLAY=" has 8 characters, not more than 7 + 1, so an empty value
    // is left out as it is there.
    for (const QString& name : displayVariables)
        for (const QString& variable : environment)
            if (variable.startsWith(name + u'=') && variable.size() > name.size() + 1)
                part << variable;
    return part;
}

QStringList DesktopWatch::ownDisplayPart()
{
    QStringList own;
    for (const QString& name : displayVariables)
        if (const QString value = qEnvironmentVariable(name.toLocal8Bit().constData()); !value.isEmpty())
            own << name + u'=' + value;
    return own;
}

QCoro::Task<> DesktopWatch::look()
{
    // The watch may be destroyed while the worker runs, so the lambda copies the callbacks it
    // needs and self is checked before members are touched again.
    QPointer self(this);
    m_looking = true;
    // Off the main thread: a D-Bus round trip, and a connection to a display that may be far away.
    const auto asking = [managerEnvironment = m_options.managerEnvironment, displayAnswers = m_options.displayAnswers]()
        -> std::optional<QStringList> {
        const auto environment = managerEnvironment();
        if (!environment)
            return std::nullopt;
        const QStringList desktop = displayPart(*environment);
        const bool hasDisplay = std::ranges::any_of(desktop, [](const QString& variable) {
            return variable.startsWith(QLatin1String("DISPLAY=")) || variable.startsWith(QLatin1String("WAYLAND_DISPLAY="));
        });
        if (!hasDisplay)
            return std::nullopt;
        // A display the agent already had (and that did not answer when it started) counts once it answers.
        if (desktop == ownDisplayPart() && !displayAnswers())
            return std::nullopt;
        return desktop;
    };
    const std::optional<QStringList> desktop = co_await QtConcurrent::run(asking);
    if (!self)
        co_return;
    m_looking = false;
    if (!desktop)
        co_return;
    // The timer keeps running here, so a later tick asks again; m_toldBusy limits the message to
    // one.
    if (m_options.busy()) {
        if (!std::exchange(m_toldBusy, true))
            m_options.log(KivoWire::Text::LogLine("A desktop session started: the agent takes it up once no terminal or build is running"));
        co_return;
    }
    m_timer.stop();
    m_options.log(KivoWire::Text::LogLine("A desktop session started: the agent starts again on its display"));
    emit desktopAppeared(*desktop);
}

} // namespace MacKivo
