#include "PackageCheck.h"

#include <QAtomicInteger>
#include <QFile>
#include <QFileInfo>
#include <QResource>
#include <QThread>
#include <QtConcurrent/QtConcurrentMap>
#include <QtEndian>
#include <cstring>
#include <memory>
#include <vector>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace PackageCheck {

namespace {

// Reading a package whose tree was cut off would make the resource system read
// past the end of the file, so the tree, which comes last, is walked first:
// every node that a directory names must lie within the file.
bool treeComplete(const QString &packageFile)
{
    QFile file(packageFile);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray header = file.read(20);
    if (header.size() != 20 || !header.startsWith("qres"))
        return false;
    const auto be32 = [](const char *p) { return qFromBigEndian<quint32>(p); };
    const quint32 version = be32(header.constData() + 4);
    const qint64 treeOffset = be32(header.constData() + 8);
    if (version < 1 || version > 3 || treeOffset < 20 || treeOffset >= file.size())
        return false;
    file.seek(treeOffset);
    const QByteArray tree = file.readAll();

    const qint64 nodeSize = version >= 2 ? 22 : 14;
    const qint64 available = tree.size() / nodeSize;
    const quint16 directoryFlag = 0x02;
    qint64 nodes = 1;
    for (qint64 i = 0; i < nodes; ++i) {
        if (i >= available)
            return false;
        const char *node = tree.constData() + i * nodeSize;
        if (qFromBigEndian<quint16>(node + 4) & directoryFlag)
            nodes = qMax(nodes, qint64(be32(node + 10)) + be32(node + 6));
    }
    return true;
}

// Compares the file with `size` bytes at `data`, a read at a time into a
// buffer of the thread's own, so a large file is never held whole.
bool fileHolds(const QString &path, const uchar *data, qint64 size)
{
    static const qint64 chunk = 1 << 20;
    thread_local QByteArray buffer(int(chunk), Qt::Uninitialized);
#ifdef Q_OS_UNIX
    // Straight to the system: tens of thousands of small files make a file
    // object's own work show.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status;
    bool same = ::fstat(fd, &status) == 0 && status.st_size == size;
    for (qint64 offset = 0; same && offset < size;) {
        const ssize_t got = ::read(fd, buffer.data(), size_t(qMin(chunk, size - offset)));
        same = got > 0 && std::memcmp(buffer.constData(), data + offset, size_t(got)) == 0;
        offset += got;
    }
    ::close(fd);
    return same;
#else
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || file.size() != size)
        return false;
    for (qint64 offset = 0; offset < size;) {
        const qint64 got = file.read(buffer.data(), qMin(chunk, size - offset));
        if (got <= 0 || std::memcmp(buffer.constData(), data + offset, size_t(got)) != 0)
            return false;
        offset += got;
    }
    return true;
#endif
}

bool entryMatches(const QResource &entry, const QString &filePath)
{
    if (!entry.isValid())
        return false;
    // Entries stored as they are are compared where the package maps them;
    // the others are decompressed exactly as a consumer's read would.
    if (entry.compressionAlgorithm() == QResource::NoCompression)
        return fileHolds(filePath, entry.data(), entry.size());
    const QByteArray data = entry.uncompressedData();
    return data.size() == entry.uncompressedSize() &&
           fileHolds(filePath, reinterpret_cast<const uchar *>(data.constData()), data.size());
}

} // namespace

bool verify(const QString &packageFile, const UpgradeTree::Listing &listing, QString *problem)
{
    const QString packageName = QFileInfo(packageFile).fileName();
    if (!treeComplete(packageFile)) {
        *problem = packageName;
        return false;
    }
    // Under a root of its own, so it can neither shadow nor be shadowed by
    // the application's resources or another check.
    // Short, because every lookup hashes it against every registered root.
    static QAtomicInteger<quint64> registrations;
    const QString mapRoot = QStringLiteral("/%1").arg(++registrations, 0, 36);
    if (!QResource::registerResource(packageFile, mapRoot)) {
        *problem = packageName;
        return false;
    }
    const QString prefix = QLatin1Char(':') + mapRoot + QLatin1Char('/');
    const QString base = listing.parent + QLatin1Char('/');

    // Every lookup holds the resource system's one lock, so the entries are
    // looked up here, one after the other; reading the files, decompressing
    // and comparing, which take no lock, then spread over every core (the
    // compiler used one), a few ranges per thread so that one slow large file
    // does not hold the rest.
    const int count = listing.files.size();
    std::vector<std::unique_ptr<QResource>> entries(size_t(qMax(0, count)));
    for (int i = 0; i < count; ++i) {
        entries[size_t(i)].reset(new QResource(prefix + listing.files.at(i)));
        entries[size_t(i)]->isValid();
    }
    const int threads = qMax(1, QThread::idealThreadCount());
    const int ranges = qMin(count, threads * 4);
    QVector<QPair<int, int>> work;
    for (int i = 0; i < ranges; ++i)
        work.append({int(qint64(count) * i / ranges), int(qint64(count) * (i + 1) / ranges)});
    // The first mismatch in listing order is the one reported, whichever
    // thread finds it.
    QAtomicInt firstBad(count);
    QtConcurrent::blockingMap(work, [&](const QPair<int, int> &range) {
        for (int i = range.first; i < range.second && i < firstBad.loadRelaxed(); ++i) {
            if (!entryMatches(*entries[size_t(i)], base + listing.files.at(i))) {
                int seen = firstBad.loadRelaxed();
                while (i < seen && !firstBad.testAndSetOrdered(seen, i, seen)) {
                }
                return;
            }
        }
    });
    entries.clear();
    QResource::unregisterResource(packageFile, mapRoot);

    const int bad = firstBad.loadRelaxed();
    if (bad < count) {
        *problem = listing.files.at(bad);
        return false;
    }
    return true;
}

} // namespace PackageCheck
