#ifndef TESTUTIL_H
#define TESTUTIL_H

#include "MainWindow.h"

#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QtTest>

namespace TestUtil {

template <class T> T *child(const MainWindow &window, const char *name)
{
    T *found = window.findChild<T *>(QLatin1String(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

inline QLineEdit *lineEdit(const MainWindow &w, const char *name)
{
    return child<QLineEdit>(w, name);
}
inline QComboBox *combo(const MainWindow &w, const char *name)
{
    return child<QComboBox>(w, name);
}
inline QPushButton *button(const MainWindow &w, const char *name)
{
    return child<QPushButton>(w, name);
}

// One entry per appended message.
inline QStringList logLines(const MainWindow &window)
{
    const QString text = child<QTextEdit>(window, "textEdit")->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

inline bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

inline const QStringList &requiredDirectories()
{
    static const QStringList dirs = {QStringLiteral("add"),
                                     QStringLiteral("db/db_after"),
                                     QStringLiteral("db/db_before"),
                                     QStringLiteral("delete"),
                                     QStringLiteral("shell/shell_after"),
                                     QStringLiteral("shell/shell_before"),
                                     QStringLiteral("update")};
    return dirs;
}

inline QByteArray sampleConfig()
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<root>\n"
           "  <module>\n"
           "    <item key=\"upgrade_type\" value=\"0\"/>\n"
           "    <item key=\"software_product_id\" value=\"40\"/>\n"
           "    <item key=\"software_version_from\" value=\"\"/>\n"
           "    <item key=\"software_version_to\" value=\"\"/>\n"
           "    <item key=\"if_upgrade_db\" value=\"0\"/>\n"
           "    <item key=\"exe_path\" value=\"\"/>\n"
           "  </module>\n"
           "</root>\n";
}

// A complete upgrade directory with every required directory empty.
inline bool makeUpgradeTree(const QString &root)
{
    for (const QString &dir : requiredDirectories()) {
        if (!QDir().mkpath(root + QLatin1Char('/') + dir))
            return false;
    }
    return writeFile(root + QStringLiteral("/readme.txt"), "readme\n") &&
           writeFile(root + QStringLiteral("/upgrade_config.xml"), sampleConfig());
}

// Every file below root, relative to it, sorted.
inline QStringList filesBelow(const QString &root, QDir::Filters extra = QDir::Hidden)
{
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::NoDotAndDotDot | extra, QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext())
        files << base.relativeFilePath(it.next());
    files.sort();
    return files;
}

// Builds a small tree from lines such as "mkdir a/b", "touch a/f g.txt",
// "rm f.txt", "rmdir a", "mv from to" and "link TARGET NAME" (a symbolic link
// NAME pointing at TARGET, relative to NAME's directory), all below root.
// Only the two-path operations split their argument at a space.
inline bool applyOps(const QString &root, const QStringList &ops)
{
    for (const QString &op : ops) {
        const QString command = op.section(QLatin1Char(' '), 0, 0);
        const bool twoPaths = command == QLatin1String("mv") || command == QLatin1String("link");
        const QStringList w = {command,
                               twoPaths ? op.section(QLatin1Char(' '), 1, 1)
                                        : op.section(QLatin1Char(' '), 1),
                               op.section(QLatin1Char(' '), 2)};
        const QString a = root + QLatin1Char('/') + w.value(1);
        const QString b = root + QLatin1Char('/') + w.value(2);
        bool ok = false;
        if (w[0] == QLatin1String("mkdir"))
            ok = QDir().mkpath(a);
        else if (w[0] == QLatin1String("touch"))
            ok = writeFile(a, "x");
        else if (w[0] == QLatin1String("rm"))
            ok = QFile::remove(a);
        else if (w[0] == QLatin1String("rmdir"))
            ok = QDir(a).removeRecursively();
        else if (w[0] == QLatin1String("mv"))
            ok = QFile::rename(a, b);
        else if (w[0] == QLatin1String("link"))
            ok = QDir().mkpath(QFileInfo(b).path()) && QFile::link(w.value(1), b);
        if (!ok) {
            qWarning("tree operation failed: %s", qPrintable(op));
            return false;
        }
    }
    return true;
}

} // namespace TestUtil

#endif // TESTUTIL_H
