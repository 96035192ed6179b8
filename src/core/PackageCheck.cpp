#include "PackageCheck.h"

#include <QAtomicInteger>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QHash>
#include <QQueue>
#include <QResource>
#include <QSet>
#include <QThread>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>
#include <QtEndian>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#ifdef UPGRADE_PACKAGER_OPENSSL
#include <openssl/evp.h>
#endif

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace PackageCheck {

namespace {

// The flags of a node, as the resource system reads them.
const quint16 zlibCompressed = 0x01;
const quint16 directoryFlag = 0x02;
const quint16 zstdCompressed = 0x04;

quint32 be32(const uchar *p)
{
    return qFromBigEndian<quint32>(p);
}

quint16 be16(const uchar *p)
{
    return qFromBigEndian<quint16>(p);
}

} // namespace

bool readStructure(const uchar *data, qint64 size, Contents *contents)
{
    *contents = Contents();
    // The resource system holds offsets in signed 32 bits.
    if (!data || size < 20 || size > std::numeric_limits<qint32>::max())
        return false;
    if (std::memcmp(data, "qres", 4) != 0)
        return false;
    const quint32 version = be32(data + 4);
    if (version < 1 || version > 3)
        return false;
    const qint64 header = version >= 3 ? 24 : 20;
    if (size < header)
        return false;
    const qint64 treeAt = qint32(be32(data + 8));
    const qint64 dataAt = qint32(be32(data + 12));
    const qint64 namesAt = qint32(be32(data + 16));
    for (qint64 at : {treeAt, dataAt, namesAt}) {
        if (at < header || at >= size)
            return false;
    }
    if (version >= 3 && (be32(data + 20) & ~quint32(zlibCompressed | zstdCompressed)))
        return false;

    const qint64 nodeSize = version >= 2 ? 22 : 14;
    const qint64 capacity = (size - treeAt) / nodeSize;
    if (capacity < 1)
        return false;
    const auto node = [&](qint64 index) { return data + treeAt + index * nodeSize; };
    const auto nameOf = [&](qint64 index, QString *name) {
        const qint64 offset = qint32(be32(node(index)));
        const qint64 at = namesAt + offset;
        if (offset < 0 || at + 6 > size)
            return false;
        // The resource system reads the length as signed.
        const qint64 length = be16(data + at);
        if (length == 0 || length > 0x7fff || at + 6 + 2 * length > size)
            return false;
        name->resize(int(length));
        qFromBigEndian<ushort>(data + at + 6, length, name->data());
        // A name the resource system cannot look up by path.
        return !name->contains(QLatin1Char('/')) && *name != QLatin1String(".") &&
               *name != QLatin1String("..");
    };

    // The root is read as a directory whatever its flags say.
    if (!(be16(node(0) + 4) & directoryFlag))
        return false;
    contents->formatVersion = int(version);
    std::vector<bool> reached(size_t(capacity), false);
    reached[0] = true;
    QQueue<QPair<qint64, QString>> directories;
    directories.enqueue({0, QString()});
    while (!directories.isEmpty()) {
        const QPair<qint64, QString> directory = directories.dequeue();
        const uchar *self = node(directory.first);
        const qint64 count = qint32(be32(self + 6));
        const qint64 first = qint32(be32(self + 10));
        if (count < 0)
            return false;
        if (count == 0) {
            if (directory.first != 0)
                contents->emptyDirectories.append(directory.second);
            continue;
        }
        // Children lie after their parent and are reached once: a tree, which
        // every walk through it leaves.
        if (first <= directory.first || first > capacity - count)
            return false;
        for (qint64 child = first; child < first + count; ++child) {
            if (reached[size_t(child)])
                return false;
            reached[size_t(child)] = true;
            const uchar *entry = node(child);
            const quint16 flags = be16(entry + 4);
            QString name;
            if ((flags & ~(zlibCompressed | directoryFlag | zstdCompressed)) ||
                !nameOf(child, &name))
                return false;
            const QString path =
                directory.second.isEmpty() ? name : directory.second + QLatin1Char('/') + name;
            if (flags & directoryFlag) {
                if (flags & (zlibCompressed | zstdCompressed))
                    return false;
                contents->directories.append(path);
                directories.enqueue({child, path});
                continue;
            }
            if ((flags & zlibCompressed) && (flags & zstdCompressed))
                return false;
            const qint64 offset = qint32(be32(entry + 10));
            const qint64 at = dataAt + offset;
            if (offset < 0 || at + 4 > size)
                return false;
            const qint64 length = be32(data + at);
            // zlib's data begins with the uncompressed size.
            if (at + 4 + length > size || ((flags & zlibCompressed) && length < 4))
                return false;
            contents->files.append(path);
        }
    }
    return true;
}

QByteArray sha256(const uchar *data, qint64 size)
{
#ifdef UPGRADE_PACKAGER_OPENSSL
    // The system's library uses the processor's instructions for it, several
    // times faster than a portable implementation on a large package.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size_t(size), digest, &length, EVP_sha256(), nullptr) == 1)
        return QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
    return QByteArray();
#else
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (qint64 done = 0; done < size;) {
        const int chunk = int(qMin<qint64>(size - done, 1 << 30));
        hash.addData(reinterpret_cast<const char *>(data + done), chunk);
        done += chunk;
    }
    return hash.result().toHex();
#endif
}

namespace {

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

// The entry's bytes as its consumer reads them compared with `expected`
// bytes, or with the file at `filePath` when there are none.
bool entryMatches(const QResource &entry, qint64 size, const QString &filePath,
                  const QByteArray &expected)
{
    // A directory has no data; every file has, an empty one too.
    if (!entry.isValid() || !entry.data())
        return false;
    const auto holds = [&](const uchar *data, qint64 length) {
        if (length != size)
            return false;
        if (!expected.isNull())
            return std::memcmp(expected.constData(), data, size_t(length)) == 0;
        return fileHolds(filePath, data, length);
    };
    // Entries stored as they are are compared where the package maps them.
    if (entry.compressionAlgorithm() == QResource::NoCompression)
        return holds(entry.data(), entry.size());
    // The others are decompressed exactly as a consumer's read would, once
    // the size they claim is known to be the file's: a lying size must not
    // make the check allocate what it says.
    if (entry.uncompressedSize() != size)
        return false;
    const QByteArray data = entry.uncompressedData();
    return holds(reinterpret_cast<const uchar *>(data.constData()), data.size());
}

// The first path of `package` missing from `expected`, in the package's order.
QString firstExtra(const QStringList &package, const QStringList &expected)
{
    const QSet<QString> known(expected.cbegin(), expected.cend());
    for (const QString &path : package) {
        if (!known.contains(path))
            return path;
    }
    return QString();
}

} // namespace

Package::Package(const QString &fileName) : m_fileName(fileName) {}

Package::~Package()
{
    if (m_data && m_file)
        m_file->unmap(const_cast<uchar *>(m_data));
}

bool Package::open(QString *problem)
{
    m_ownFile.setFileName(m_fileName);
    // A FIFO or a device would block or never end.
    if (!QFileInfo(m_fileName).isFile() || !m_ownFile.open(QIODevice::ReadOnly)) {
        *problem = QFileInfo(m_fileName).fileName();
        return false;
    }
    return map(&m_ownFile, problem);
}

bool Package::map(QFile *file, QString *problem)
{
    m_file = file;
    m_size = file->size();
    *problem = QFileInfo(m_fileName).fileName();
    if (m_size <= 0 || m_size > std::numeric_limits<qint32>::max())
        return false;
    m_data = file->map(0, m_size);
    if (!m_data || !readStructure(m_data, m_size, &m_contents))
        return false;
    problem->clear();
    return true;
}

QString Package::registerRoot()
{
    // Under a root of its own, so it can neither shadow nor be shadowed by
    // the application's resources or another check. Short, because every
    // lookup compares it with every registered root.
    static QAtomicInteger<quint64> registrations;
    const QString root = QStringLiteral("/%1").arg(++registrations, 0, 36);
    return QResource::registerResource(m_data, root) ? root : QString();
}

void Package::unregisterRoot(const QString &root)
{
    QResource::unregisterResource(m_data, root);
}

bool Package::matches(const UpgradeTree::Listing &listing, QString *difference, QByteArray *sha256)
{
    if (!m_data) {
        *difference = QFileInfo(m_fileName).fileName();
        return false;
    }
    const int count = listing.files.size();
    // The digest reads the whole file once, beside the comparison.
    QFuture<QByteArray> digest;
    if (sha256)
        digest = QtConcurrent::run([this] { return PackageCheck::sha256(m_data, m_size); });

    // Nothing the listing lacks: as many files, and no directory without
    // one (the listing has none, its placeholders fill them). Every listed
    // path found below then means the same set of paths.
    if (m_contents.files.size() != count || !m_contents.emptyDirectories.isEmpty()) {
        QString extra = firstExtra(m_contents.files, listing.files);
        if (extra.isEmpty())
            extra = m_contents.emptyDirectories.value(0);
        if (extra.isEmpty())
            extra = firstExtra(listing.files, m_contents.files);
        *difference = extra.isEmpty() ? QFileInfo(m_fileName).fileName() : extra;
        if (sha256)
            digest.waitForFinished();
        return false;
    }

    const QString root = registerRoot();
    if (root.isEmpty()) {
        *difference = QFileInfo(m_fileName).fileName();
        if (sha256)
            digest.waitForFinished();
        return false;
    }
    const QString prefix = QLatin1Char(':') + root + QLatin1Char('/');
    const QString base = listing.parent + QLatin1Char('/');
    const QString placeholderSuffix = QLatin1Char('/') + UpgradeTree::placeholderName;
    const QByteArray placeholder = UpgradeTree::placeholderContent();

    // Every lookup holds the resource system's one lock, so the entries are
    // looked up here, one after the other; reading the files, decompressing
    // and comparing, which take no lock, then spread over every core (the
    // compiler used one), a few ranges per thread so that one slow large file
    // does not hold the rest.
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
            const QString &file = listing.files.at(i);
            // A placeholder carries its own bytes, whoever wrote the file.
            const bool isPlaceholder = file.endsWith(placeholderSuffix);
            if (!entryMatches(*entries[size_t(i)], listing.sizes.at(i), base + file,
                              isPlaceholder ? placeholder : QByteArray())) {
                int seen = firstBad.loadRelaxed();
                while (i < seen && !firstBad.testAndSetOrdered(seen, i, seen)) {
                }
                return;
            }
        }
    });
    entries.clear();
    unregisterRoot(root);
    if (sha256)
        *sha256 = digest.result();

    const int bad = firstBad.loadRelaxed();
    if (bad < count) {
        *difference = listing.files.at(bad);
        return false;
    }
    return true;
}

QByteArray Package::fileData(const QString &path, qint64 limit) const
{
    if (!m_data || !m_contents.files.contains(path))
        return QByteArray();
    Package *self = const_cast<Package *>(this);
    const QString root = self->registerRoot();
    if (root.isEmpty())
        return QByteArray();
    QByteArray data;
    {
        const QResource entry(QLatin1Char(':') + root + QLatin1Char('/') + path);
        const qint64 size = entry.uncompressedSize();
        if (entry.isValid() && entry.data() && size >= 0 && size <= limit) {
            data = entry.uncompressedData();
            if (entry.compressionAlgorithm() == QResource::NoCompression)
                data = QByteArray(data.constData(), data.size()); // not tied to the mapping
            if (data.size() != size)
                data = QByteArray();
        }
    }
    self->unregisterRoot(root);
    return data;
}

qint64 Package::contentBytes() const
{
    if (!m_data)
        return 0;
    Package *self = const_cast<Package *>(this);
    const QString root = self->registerRoot();
    if (root.isEmpty())
        return 0;
    qint64 bytes = 0;
    for (const QString &path : m_contents.files)
        bytes += qMax<qint64>(
            0, QResource(QLatin1Char(':') + root + QLatin1Char('/') + path).uncompressedSize());
    self->unregisterRoot(root);
    return bytes;
}

QByteArray Package::sha256() const
{
    return m_data ? PackageCheck::sha256(m_data, m_size) : QByteArray();
}

} // namespace PackageCheck
