#include "UpgradeTree.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentMap>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

void append(Listing &listing, const Listing &part)
{
    listing.files += part.files;
    listing.sizes += part.sizes;
    listing.bytes += part.bytes;
    listing.emptyDirectories += part.emptyDirectories;
    listing.placeholders += part.placeholders;
    listing.unreadableDirectory = part.unreadableDirectory;
    listing.unreadableFile = part.unreadableFile;
}

void addFile(Listing &listing, const QString &dir, const QString &relative, const QString &name,
             qint64 size)
{
    listing.files.append(relative + name);
    listing.sizes.append(size);
    listing.bytes += size;
    if (name == placeholderName)
        listing.placeholders.append(dir + QLatin1Char('/') + name);
}

#ifdef Q_OS_UNIX
// Whether the tool may read a file, from its status alone: asking the system
// for every file of a large tree would cost as much as looking at it. A file
// an access list closes is still caught: the compiler cannot read it then.
bool readable(const struct stat &status)
{
    static const uid_t user = ::geteuid();
    static const QVector<gid_t> groups = [] {
        QVector<gid_t> list(::getgroups(0, nullptr));
        list.resize(qMax(0, ::getgroups(list.size(), list.data())));
        list.append(::getegid());
        return list;
    }();
    if (user == 0)
        return true;
    if (status.st_uid == user)
        return status.st_mode & S_IRUSR;
    if (groups.contains(status.st_gid))
        return status.st_mode & S_IRGRP;
    return status.st_mode & S_IROTH;
}

// The walk reads each directory once and looks at each regular file once
// (its size, and whether it can be read); on a tree of tens of thousands of
// files Qt's per-entry file information would cost the walk several times
// over. Hidden entries (a leading dot, as Qt has it on Unix), links and
// special files are left out.
void walkDirectory(const QString &dir, const QString &relative, Listing &listing, int depth)
{
    // A directory that can be entered but not listed would otherwise look
    // empty, and its files would silently be missing from the package.
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *stream = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!stream) {
        if (fd >= 0)
            ::close(fd);
        listing.unreadableDirectory = dir;
        return;
    }

    QStringList subdirectories;
    bool listedFile = false;
    bool failed = false;
    for (;;) {
        // Only an end of the listing with errno set is a failed listing.
        errno = 0;
        const dirent *entry = ::readdir(stream);
        if (!entry) {
            failed = errno != 0;
            break;
        }
        if (entry->d_name[0] == '.')
            continue;
        unsigned char type = entry->d_type;
        struct stat status;
        bool haveStatus = false;
        if (type == DT_UNKNOWN || type == DT_REG) {
            if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                failed = true;
                break;
            }
            haveStatus = true;
            type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
        }
        const QString name = QFile::decodeName(entry->d_name);
        if (type == DT_DIR) {
            subdirectories.append(name);
        } else if (type == DT_REG && haveStatus) {
            if (!readable(status)) {
                listing.unreadableFile = dir + QLatin1Char('/') + name;
                break;
            }
            listedFile = true;
            addFile(listing, dir, relative, name, qint64(status.st_size));
        }
    }
    ::closedir(stream);
    if (failed) {
        listing.unreadableDirectory = dir;
        return;
    }
    if (!listing.isComplete())
        return;
#else
void walkDirectory(const QString &dir, const QString &relative, Listing &listing, int depth)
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
    // tree nor run in a circle.
    QDirIterator it(dir, QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    QStringList subdirectories;
    bool listedFile = false;
    while (it.hasNext()) {
        const QString filePath = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isDir()) {
            subdirectories.append(it.fileName());
            continue;
        }
        if (!info.isReadable()) {
            listing.unreadableFile = filePath;
            return;
        }
        listedFile = true;
        addFile(listing, dir, relative, it.fileName(), info.size());
    }
#endif
    if (!listedFile && subdirectories.isEmpty())
        listing.emptyDirectories.append(dir);

    // The top's subtrees are walked side by side: the walk waits on the
    // system for every file, and the other cores have nothing else to do.
    // Their listings are joined in the order a single walk would give. Only
    // one level: a parallel walk inside a parallel walk would wait on itself.
    struct Subtree
    {
        QString name;
        Listing listing;
    };
    QVector<Subtree> subtrees;
    for (const QString &subdirectory : qAsConst(subdirectories))
        subtrees.append({subdirectory, Listing()});
    const auto walkSubtree = [&](Subtree &subtree) {
        walkDirectory(dir + QLatin1Char('/') + subtree.name,
                      relative + subtree.name + QLatin1Char('/'), subtree.listing, depth + 1);
    };
    const bool parallel = depth == 0 && subtrees.size() > 1;
    if (parallel)
        QtConcurrent::blockingMap(subtrees, walkSubtree);
    for (Subtree &subtree : subtrees) {
        if (!parallel)
            walkSubtree(subtree);
        append(listing, subtree.listing);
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
    walkDirectory(listing.root, dir.dirName() + QLatin1Char('/'), listing, 0);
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
