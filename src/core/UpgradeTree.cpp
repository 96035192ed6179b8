#include "UpgradeTree.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QtConcurrent/QtConcurrentMap>
#include <cstring>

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

// The length of the well-formed UTF-8 sequence at `p`, and its code point;
// 0 for a byte that begins none (overlong forms and surrogates included).
int sequenceAt(const uchar *p, int available, uint *codePoint)
{
    const uchar lead = p[0];
    int length = 0;
    uint code = 0;
    uint least = 0;
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (available < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    *codePoint = code;
    return length;
}

// What an XML document, and so the collection file, can hold; the compiler
// reads the names from there.
bool xmlCharacter(uint code)
{
    return code >= 0x20 ? code != 0xFFFE && code != 0xFFFF
                        : code == '\t' || code == '\n' || code == '\r';
}

} // namespace

QString unpackable(const QByteArray &encodedName)
{
    const uchar *p = reinterpret_cast<const uchar *>(encodedName.constData());
    const int size = encodedName.size();
    // Nearly every name is plain ASCII without control characters.
    if (std::all_of(p, p + size, [](uchar c) { return c >= 0x20 && c < 0x80; }))
        return QString();
    QString shown;
    bool bad = false;
    const auto escape = [&shown](uint value) {
        shown += value > 0xFF ? QStringLiteral("\\u%1").arg(value, 4, 16, QLatin1Char('0'))
                              : QStringLiteral("\\x%1").arg(value, 2, 16, QLatin1Char('0'));
    };
    for (int i = 0; i < size;) {
        uint code = 0;
        const int length = sequenceAt(p + i, size - i, &code);
        if (length == 0) {
            escape(p[i]);
            bad = true;
            ++i;
            continue;
        }
        if (!xmlCharacter(code)) {
            escape(code);
            bad = true;
        } else {
            shown += QString::fromUtf8(encodedName.constData() + i, length);
        }
        i += length;
    }
    return bad ? shown : QString();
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
    listing.unpackableName = part.unpackableName;
}

void addFile(Listing &listing, const QString &relative, const QString &name, qint64 size)
{
    listing.files.append(relative + name);
    listing.sizes.append(size);
    listing.bytes += size;
}

#ifdef Q_OS_UNIX
// Whether the mode lets the tool read a file.
bool permitted(const struct stat &status)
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

// Whether the tool may read a file. The mode answers for nearly every file,
// and asking the system about each file of a large tree would cost as much as
// looking at it; so the system is asked only where the mode says no, since an
// access list may still let the user read.
bool readable(int directory, const char *name, const struct stat &status)
{
    return permitted(status) || ::faccessat(directory, name, R_OK, 0) == 0;
}

// The walk reads each directory once and looks at each regular file once
// (its size, and whether it can be read); on a tree of tens of thousands of
// files Qt's per-entry file information would cost the walk several times
// over. Hidden entries (a leading dot, as Qt has it on Unix), links and
// special files are left out.
void walkDirectory(const QString &dir, const QString &relative, Listing &listing, int depth,
                   bool namesOnly)
{
    static const QByteArray placeholder = QFile::encodeName(placeholderName);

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
        if (type == DT_UNKNOWN || (type == DT_REG && !namesOnly)) {
            if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                failed = true;
                break;
            }
            haveStatus = true;
            type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
        }
        if (type != DT_DIR && !(type == DT_REG && (haveStatus || namesOnly)))
            continue;
        // The compiler finds a file by the name the collection gives; a name
        // it cannot be given would be missing from the package.
        const QString shown =
            unpackable(QByteArray::fromRawData(entry->d_name, int(std::strlen(entry->d_name))));
        if (!shown.isEmpty()) {
            listing.unpackableName = dir + QLatin1Char('/') + shown;
            break;
        }
        const QString name = QFile::decodeName(entry->d_name);
        if (type == DT_DIR) {
            subdirectories.append(name);
        } else if (placeholder == entry->d_name) {
            listing.placeholders.append(dir + QLatin1Char('/') + name);
        } else if (namesOnly) {
            listedFile = true;
            addFile(listing, relative, name, -1);
        } else {
            if (!readable(fd, entry->d_name, status)) {
                listing.unreadableFile = dir + QLatin1Char('/') + name;
                break;
            }
            listedFile = true;
            addFile(listing, relative, name, qint64(status.st_size));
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
void walkDirectory(const QString &dir, const QString &relative, Listing &listing, int depth,
                   bool namesOnly)
{
    Q_UNUSED(namesOnly);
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
        const QString shown = unpackable(it.fileName().toUtf8());
        if (!shown.isEmpty()) {
            listing.unpackableName = dir + QLatin1Char('/') + shown;
            return;
        }
        if (info.isDir()) {
            subdirectories.append(it.fileName());
            continue;
        }
        if (it.fileName() == placeholderName) {
            listing.placeholders.append(filePath);
            continue;
        }
        if (!info.isReadable()) {
            listing.unreadableFile = filePath;
            return;
        }
        listedFile = true;
        addFile(listing, relative, it.fileName(), info.size());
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
                      relative + subtree.name + QLatin1Char('/'), subtree.listing, depth + 1,
                      namesOnly);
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

Listing walk(const QString &path, Walk kind)
{
    Listing listing;
    const QDir dir(path);
    listing.root = dir.absolutePath();
    listing.parent = QFileInfo(listing.root).absolutePath();
    walkDirectory(listing.root, dir.dirName() + QLatin1Char('/'), listing, 0, kind == Walk::Names);
    return listing;
}

void listFile(Listing &listing, const QString &path, qint64 size)
{
    addFile(listing, QFileInfo(listing.root).fileName(), path.mid(listing.root.size()), size);
}

void listVirtualPlaceholders(Listing &listing)
{
    const qint64 size = placeholderContent().size();
    for (const QString &dir : qAsConst(listing.emptyDirectories))
        listFile(listing, dir + QLatin1Char('/') + placeholderName, size);
    listing.virtualPlaceholders = true;
}

bool writePlaceholders(Listing &listing, QString *failedFile)
{
    const QByteArray content = placeholderContent();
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
        listFile(listing, placeholder, content.size());
        listing.placeholders.append(placeholder);
    }
    return true;
}

void removePlaceholders(const Listing &listing)
{
    for (const QString &placeholder : listing.placeholders)
        QFile::remove(placeholder);
}

QString firstChange(const Listing &packed, const Listing &now)
{
    if (!now.unreadableDirectory.isEmpty())
        return now.unreadableDirectory;
    if (!now.unreadableFile.isEmpty())
        return now.unreadableFile;
    if (!now.unpackableName.isEmpty())
        return now.unpackableName;

    // The walk does not list placeholders, and the packed listing's are the
    // run's own: they are left out, and the directories they carry must be
    // the ones that are empty now.
    const QString suffix = QLatin1Char('/') + placeholderName;
    const QString base = packed.parent + QLatin1Char('/');
    QHash<QString, qint64> files;
    files.reserve(packed.files.size());
    for (int i = 0; i < packed.files.size(); ++i) {
        if (!packed.files.at(i).endsWith(suffix))
            files.insert(packed.files.at(i), packed.sizes.at(i));
    }
    for (int i = 0; i < now.files.size(); ++i) {
        const auto it = files.find(now.files.at(i));
        const qint64 size = now.sizes.at(i);
        if (it == files.end() || (size >= 0 && it.value() != size))
            return base + now.files.at(i);
        files.erase(it);
    }
    if (!files.isEmpty()) {
        for (const QString &file : packed.files) {
            if (files.contains(file))
                return base + file;
        }
    }
    QSet<QString> carried(packed.emptyDirectories.cbegin(), packed.emptyDirectories.cend());
    for (const QString &dir : now.emptyDirectories) {
        if (!carried.remove(dir))
            return dir;
    }
    // A carried directory that is gone, or holds a subdirectory now.
    for (const QString &dir : packed.emptyDirectories) {
        if (carried.contains(dir))
            return dir;
    }
    return QString();
}

} // namespace UpgradeTree
