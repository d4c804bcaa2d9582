#pragma once
// A home of its own for an in-process test: HOME and the XDG folders point into a temporary folder
// for as long as the object lives, so nothing reaches the user's real files.

#include <QTemporaryDir>
#include <QtGlobal>

class TestHome {
public:
    TestHome()
    {
        qputenv("HOME", m_dir.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (m_dir.path() + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (m_dir.path() + "/data").toUtf8());
    }

    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString& name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
};
