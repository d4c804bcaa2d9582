// A small Qt window for the remote-input tests: a text field, a push button and a pad, telling on
// standard output what an application sees of the input, one line each:
//   geometry <name> <x> <y> <width> <height>   where a part is in root coordinates (at start)
//   ready                                      shown, active and the field focused
//   press|release|double <button> <x> <y>       the pad's mouse buttons, Qt's own double clicks
//   drag <buttons> <x> <y>                     the pointer moving over the pad with buttons held
//   key <qt key> <modifiers>                   a key other than a modifier pressed in the window
//                                              (modifiers as Qt's bits)
//   text <utf-8 in hex>                        the field's whole text after a change
//   focus <name>                               a part took the keyboard focus
// Lines on standard input: "focus field", "focus button", "clear".
// With --fullscreen the window fills the screen (on Wayland, where a window cannot place itself, this
// puts it at the screen's origin) and the text cursor does not blink.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

namespace {

void say(const QString& line)
{
    std::fputs(qPrintable(line + '\n'), stdout);
    std::fflush(stdout);
}

class Pad : public QWidget {
public:
    Pad()
    {
        setObjectName("pad");
        setMinimumSize(300, 200);
        setAutoFillBackground(true);
        QPalette colours = palette();
        colours.setColor(QPalette::Window, QColor(0x20, 0x40, 0xc0));
        setPalette(colours);
    }

protected:
    void report(const char* what, QMouseEvent* event)
    {
        const QPoint at = event->globalPosition().toPoint();
        say(QStringLiteral("%1 %2 %3 %4").arg(what).arg(int(event->button())).arg(at.x()).arg(at.y()));
    }
    void mousePressEvent(QMouseEvent* event) override { report("press", event); }
    void mouseReleaseEvent(QMouseEvent* event) override { report("release", event); }
    void mouseDoubleClickEvent(QMouseEvent* event) override { report("double", event); }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        const QPoint at = event->globalPosition().toPoint();
        say(QStringLiteral("drag %1 %2 %3").arg(int(event->buttons())).arg(at.x()).arg(at.y()));
    }
};

bool isModifier(int key)
{
    return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Meta || key == Qt::Key_Alt
        || key == Qt::Key_AltGr || key == Qt::Key_Super_L || key == Qt::Key_Super_R;
}

// Keys other than modifiers pressed in the window.
class KeyLog : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress && watched->isWidgetType() && static_cast<QWidget*>(watched)->hasFocus()) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (isModifier(key->key()))
                return false;
            say(QStringLiteral("key %1 %2").arg(key->key()).arg(int(key->modifiers())));
        }
        return false;
    }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("input probe");
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit;
    field->setObjectName("field");
    field->setAccessibleName("field");
    auto* button = new QPushButton("Button");
    button->setObjectName("button");
    auto* pad = new Pad;
    layout->addWidget(field);
    layout->addWidget(button);
    layout->addWidget(pad);
    window.move(60, 40);
    window.resize(400, 320);

    KeyLog keys;
    app.installEventFilter(&keys);
    QObject::connect(field, &QLineEdit::textChanged, [](const QString& text) { say("text " + QString::fromLatin1(text.toUtf8().toHex())); });
    QObject::connect(&app, &QApplication::focusChanged, [](QWidget*, QWidget* now) {
        if (now)
            say("focus " + now->objectName());
    });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            app.quit();
            return;
        }
        for (const QByteArray& command : QByteArray(buffer, int(n)).split('\n')) {
            if (command == "focus field")
                field->setFocus();
            else if (command == "focus button")
                button->setFocus();
            else if (command == "clear")
                field->clear();
        }
    });

    // Full screen, still: no blinking text cursor changes the picture.
    if (app.arguments().contains(QStringLiteral("--fullscreen"))) {
        QApplication::setCursorFlashTime(0);
        window.showFullScreen();
    }
    else
        window.show();
    window.activateWindow();
    field->setFocus();
    // Ready once the window manager has placed and activated the window.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!window.isActiveWindow() || !field->hasFocus())
            return;
        poll.stop();
        for (QWidget* part : {static_cast<QWidget*>(field), static_cast<QWidget*>(button), static_cast<QWidget*>(pad)}) {
            const QPoint at = part->mapToGlobal(QPoint(0, 0));
            say(QStringLiteral("geometry %1 %2 %3 %4 %5").arg(part->objectName()).arg(at.x()).arg(at.y()).arg(part->width()).arg(part->height()));
        }
        say("ready");
    });
    poll.start(20);
    return app.exec();
}
