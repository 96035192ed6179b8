#ifndef TREEUTIL_H
#define TREEUTIL_H

// Helpers for tests that work on real directory trees, with no window.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QResource>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace TestUtil {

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

// Every file below root, hidden ones too, with its bytes and modification time.
inline QMap<QString, QPair<QByteArray, QDateTime>> snapshot(const QString &root)
{
    QMap<QString, QPair<QByteArray, QDateTime>> files;
    for (const QString &file : filesBelow(root)) {
        const QString path = root + QLatin1Char('/') + file;
        files.insert(file, {readFile(path), QFileInfo(path).lastModified()});
    }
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

// What a consumer of the package sees: every file with its bytes, by path.
inline QMap<QString, QByteArray> packageContents(const QString &package)
{
    QMap<QString, QByteArray> contents;
    const QString root = QStringLiteral("/tst-package");
    if (!QResource::registerResource(package, root))
        return {{QStringLiteral("<not a package>"), QByteArray()}};
    QDirIterator it(QLatin1Char(':') + root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        contents.insert(path.mid(root.size() + 2), file.readAll());
    }
    QResource::unregisterResource(package, root);
    return contents;
}

// The tree's files as its package should carry them: every visible regular
// file below `root`, keyed as the package names it (beginning with the
// directory's own name).
inline QMap<QString, QByteArray> treeContents(const QString &root)
{
    QMap<QString, QByteArray> contents;
    const QString name = QDir(root).dirName();
    QDirIterator it(root, QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        contents.insert(name + QLatin1Char('/') + QDir(root).relativeFilePath(path),
                        readFile(path));
    }
    return contents;
}

// Puts an executable "rcc" with a shell body of the test's first on PATH, for
// as long as it lives; the body finds the real compiler in $REAL_RCC.
class StandInCompiler
{
public:
    StandInCompiler() : m_path(qgetenv("PATH")) {}
    ~StandInCompiler() { qputenv("PATH", m_path); }

    static QString realCompiler() { return QStandardPaths::findExecutable(QStringLiteral("rcc")); }

    // A stand-in that is not executable must be the only "rcc" on PATH, or
    // the search for the program goes on to the real one.
    bool install(const QByteArray &body, bool executable = true)
    {
        const QString script = m_dir.path() + QStringLiteral("/rcc");
        if (!writeFile(script,
                       "#!/bin/sh\nREAL_RCC='" + realCompiler().toUtf8() + "'\n" + body + "\n"))
            return false;
        QFile::Permissions perms = QFile::ReadOwner | QFile::WriteOwner;
        if (executable)
            perms |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
        qputenv("PATH",
                QFile::encodeName(m_dir.path()) + (executable ? ':' + m_path : QByteArray()));
        return QFile::setPermissions(script, perms);
    }

    // No compiler anywhere on PATH.
    void hideAll() { qputenv("PATH", QFile::encodeName(m_dir.path())); }

private:
    QByteArray m_path;
    QTemporaryDir m_dir;
};

#ifdef Q_OS_UNIX
// Files this process and its children write may not grow past `bytes` while
// it lives (no limit for 0): what a full disk does, and it holds for root.
// SIGXFSZ is ignored meanwhile (the compiler inherits that too), so a write
// past the limit fails instead of ending the process.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(qint64 bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        if (bytes > 0) {
            struct rlimit limit = m_saved;
            limit.rlim_cur = rlim_t(bytes);
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_signal);
    }

private:
    struct rlimit m_saved;
    void (*m_signal)(int);
};
#endif

inline bool runningAsRoot()
{
#ifdef Q_OS_UNIX
    return ::geteuid() == 0;
#else
    return false;
#endif
}

} // namespace TestUtil

#endif // TREEUTIL_H
