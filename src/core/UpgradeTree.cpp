#include "UpgradeTree.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace UpgradeTree {

const QString placeholderName = QStringLiteral("kbd_upgrade_abcdefghigklmnopqrstuvwxyz.txt");

QByteArray placeholderContent()
{
    return placeholderName.chopped(4).toUtf8();
}

QString missingEntry(const QString &path)
{
    QDir cursor(path);
    if (!cursor.exists())
        return path;

    // A required directory that is a link would be missing from the package,
    // which never enters links; so it is missing here too.
    const auto isRealDirectory = [&cursor](const QString &name) {
        const QFileInfo entry(cursor, name);
        return entry.isDir() && !entry.isSymLink();
    };
    // Each step names a directory to enter from where the cursor stands and how
    // many levels to climb afterwards; the order is the order of the report.
    struct Step
    {
        const char *name;
        int climb;
    };
    static const Step steps[] = {
        {"add", 1},   {"db", 0},          {"db_after", 1},     {"db_before", 2}, {"delete", 1},
        {"shell", 0}, {"shell_after", 1}, {"shell_before", 2}, {"update", 1},
    };
    for (const Step &step : steps) {
        const QString name = QString::fromLatin1(step.name);
        if (!isRealDirectory(name) || !cursor.cd(name))
            return name;
        for (int i = 0; i < step.climb; ++i)
            cursor.cdUp();
    }

    // Compared by exact name, so a readme in other letter case is missing even
    // where the file system ignores case.
    const QStringList files = cursor.entryList(QDir::Files | QDir::NoSymLinks, QDir::NoSort);
    for (const QString &required :
         {QStringLiteral("readme.txt"), QStringLiteral("upgrade_config.xml")}) {
        if (!files.contains(required, Qt::CaseSensitive))
            return required;
    }
    return QString();
}

namespace {

void walkDirectory(const QString &dir, const QString &relative, Listing &listing)
{
    // A directory that can be entered but not listed would otherwise look
    // empty, and its files would silently be missing from the package.
    const QFileInfo self(dir);
    if (!self.isReadable() || !self.isExecutable()) {
        listing.unreadableDirectory = dir;
        return;
    }

    // Without QDir::Hidden and QDir::System, hidden entries and special files
    // are left out; without following links the walk can neither leave the
    // tree nor run in a circle. The entry type comes from the listing itself,
    // so only regular files cost a look of their own.
    QDirIterator it(dir, QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    QStringList subdirectories;
    bool listedFile = false;
    while (it.hasNext()) {
        const QString filePath = it.next();
        const QFileInfo info = it.fileInfo();
        const QString name = it.fileName();
        if (info.isDir()) {
            subdirectories.append(name);
            continue;
        }
        if (!info.isReadable()) {
            listing.unreadableFile = filePath;
            return;
        }
        listedFile = true;
        const qint64 size = info.size();
        listing.files.append(relative + name);
        listing.sizes.append(size);
        listing.bytes += size;
        if (name == placeholderName)
            listing.placeholders.append(filePath);
    }
    if (!listedFile && subdirectories.isEmpty())
        listing.emptyDirectories.append(dir);

    for (const QString &subdirectory : qAsConst(subdirectories)) {
        walkDirectory(dir + QLatin1Char('/') + subdirectory,
                      relative + subdirectory + QLatin1Char('/'), listing);
        if (!listing.isComplete())
            return;
    }
}

} // namespace

Listing walk(const QString &path)
{
    Listing listing;
    const QDir dir(path);
    listing.root = dir.absolutePath();
    listing.parent = QFileInfo(listing.root).absolutePath();
    walkDirectory(listing.root, dir.dirName() + QLatin1Char('/'), listing);
    return listing;
}

bool writePlaceholders(Listing &listing, QString *failedFile)
{
    const QByteArray content = placeholderContent();
    const QString rootName = QFileInfo(listing.root).fileName();
    QStringList written;
    for (const QString &dir : qAsConst(listing.emptyDirectories)) {
        qDebug() << dir;
        // Addressed by its full path, so the placeholder can only ever land in
        // this directory, whatever the process's current directory is.
        const QString placeholder = dir + QLatin1Char('/') + placeholderName;
        QFile file(placeholder);
        const bool opened = file.open(QIODevice::WriteOnly | QIODevice::Text);
        const bool ok = opened && file.write(content) == content.size() && file.flush();
        file.close();
        if (!ok || file.error() != QFileDevice::NoError) {
            // Without its placeholder the directory would silently be missing
            // from the package; with only some of them the tree would be left
            // holding files the user never put there.
            if (opened)
                QFile::remove(placeholder);
            for (const QString &done : qAsConst(written))
                QFile::remove(done);
            if (failedFile)
                *failedFile = placeholder;
            return false;
        }
        written.append(placeholder);
    }
    for (const QString &placeholder : qAsConst(written)) {
        listing.files.append(rootName + placeholder.mid(listing.root.size()));
        listing.sizes.append(content.size());
        listing.bytes += content.size();
        listing.placeholders.append(placeholder);
    }
    listing.emptyDirectories.clear();
    return true;
}

void removePlaceholders(const Listing &listing)
{
    for (const QString &placeholder : listing.placeholders)
        QFile::remove(placeholder);
}

} // namespace UpgradeTree
