#include "PackageCheck.h"

#include <QAtomicInteger>
#include <QFile>
#include <QFileInfo>
#include <QResource>
#include <QThread>
#include <QtConcurrent/QtConcurrentMap>
#include <QtEndian>
#include <cstring>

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

// Compares the file with `size` bytes at `data`, a read at a time, so a large
// file is never held whole.
bool fileHolds(QFile &file, const uchar *data, qint64 size)
{
    if (file.size() != size)
        return false;
    const qint64 chunk = qMin<qint64>(size, 1 << 20);
    QByteArray buffer(int(qMax<qint64>(chunk, 1)), Qt::Uninitialized);
    qint64 offset = 0;
    while (offset < size) {
        const qint64 got = file.read(buffer.data(), qMin(chunk, size - offset));
        if (got <= 0 || std::memcmp(buffer.constData(), data + offset, size_t(got)) != 0)
            return false;
        offset += got;
    }
    // Nothing more than the package carries.
    char extra;
    return file.read(&extra, 1) == 0;
}

bool entryMatches(const QString &resourcePath, const QString &filePath)
{
    const QResource entry(resourcePath);
    if (!entry.isValid())
        return false;
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly) || file.size() != entry.uncompressedSize())
        return false;
    // Entries stored as they are are compared where the package maps them;
    // the others are decompressed exactly as a consumer's read would.
    if (entry.compressionAlgorithm() == QResource::NoCompression)
        return fileHolds(file, entry.data(), entry.size());
    const QByteArray data = entry.uncompressedData();
    return fileHolds(file, reinterpret_cast<const uchar *>(data.constData()), data.size());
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
    static QAtomicInteger<quint64> registrations;
    const QString mapRoot = QStringLiteral("/upgrade-packager-check-%1").arg(++registrations);
    if (!QResource::registerResource(packageFile, mapRoot)) {
        *problem = packageName;
        return false;
    }
    const QString prefix = QLatin1Char(':') + mapRoot + QLatin1Char('/');
    const QString base = listing.parent + QLatin1Char('/');

    // The compiler works on one core; the check spreads over all of them in a
    // few ranges per thread, so one slow large file does not hold the rest.
    const int count = listing.files.size();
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
            const QString &file = listing.files.at(i);
            if (!entryMatches(prefix + file, base + file)) {
                int seen = firstBad.loadRelaxed();
                while (i < seen && !firstBad.testAndSetOrdered(seen, i, seen)) {
                }
                return;
            }
        }
    });
    QResource::unregisterResource(packageFile, mapRoot);

    const int bad = firstBad.loadRelaxed();
    if (bad < count) {
        *problem = listing.files.at(bad);
        return false;
    }
    return true;
}

} // namespace PackageCheck
