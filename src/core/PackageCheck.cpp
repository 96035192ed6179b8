#include "PackageCheck.h"

#include <QAtomicInteger>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QQueue>
#include <QResource>
#include <QSemaphore>
#include <QSet>
#include <QThread>
#include <QThreadPool>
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
#include <cerrno>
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

enum class Comparison : char
{
    Same,
    Different, // the package's entry is not the file
    Changed,   // the file is gone, or is not the size the run listed
};

// Reads the tree's files for one thread of the comparison. Files of one
// directory follow each other in a listing; the directory is opened once for
// them, so the system resolves a long path once, not for every file.
class TreeReader
{
public:
    TreeReader() = default;
    TreeReader(const TreeReader &) = delete;
    TreeReader &operator=(const TreeReader &) = delete;
    ~TreeReader()
    {
#ifdef Q_OS_UNIX
        if (m_directory >= 0)
            ::close(m_directory);
#endif
    }

    // Opens the file at `relative` below `base`, with the `size` bytes the run
    // listed.
    bool open(const QString &base, const QString &relative, qint64 size)
    {
        m_size = size;
#ifdef Q_OS_UNIX
        const int slash = relative.lastIndexOf(QLatin1Char('/'));
        const QStringRef directory = relative.leftRef(slash);
        if (m_directory < 0 || directory != m_directoryName) {
            if (m_directory >= 0)
                ::close(m_directory);
            m_directoryName = directory.toString();
            m_directory = ::open(QFile::encodeName(base + m_directoryName).constData(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        // Not blocking: something that took the file's place may be a FIFO.
        m_file = m_directory < 0
                     ? -1
                     : ::openat(m_directory, QFile::encodeName(relative.mid(slash + 1)).constData(),
                                O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        return m_file >= 0;
#else
        m_qfile.setFileName(base + relative);
        if (m_qfile.open(QIODevice::ReadOnly | QIODevice::Unbuffered) && m_qfile.size() == size)
            return true;
        m_qfile.close();
        return false;
#endif
    }

    // Compares the open file with `size` bytes at `data`, a read at a time,
    // so a large file is never held whole; then closes it. A file that is not
    // of the listed size is Changed: each read asks for a byte more than is
    // left, so the last one tells where the file ends, and no status is
    // needed.
    Comparison compare(const uchar *data, qint64 size)
    {
        static const qint64 chunk = 1 << 20;
        thread_local QByteArray buffer(int(chunk) + 1, Qt::Uninitialized);
        Comparison result = size == m_size ? Comparison::Same : Comparison::Different;
        for (qint64 offset = 0;;) {
            const qint64 left = m_size - offset;
            const qint64 wanted = left < chunk ? left + 1 : chunk;
#ifdef Q_OS_UNIX
            qint64 got;
            do {
                got = ::read(m_file, buffer.data(), size_t(wanted));
            } while (got < 0 && errno == EINTR);
#else
            const qint64 got = m_qfile.read(buffer.data(), wanted);
#endif
            if (got < 0 || got > left || (got == 0 && left > 0)) {
                result = Comparison::Changed;
                break;
            }
            if (result == Comparison::Same && got > 0 &&
                std::memcmp(buffer.constData(), data + offset, size_t(got)) != 0)
                result = Comparison::Different;
            offset += got;
            // Asked for more than was left and got just that: the end.
            if (offset == m_size && wanted > left)
                break;
        }
#ifdef Q_OS_UNIX
        ::close(m_file);
        m_file = -1;
#else
        m_qfile.close();
#endif
        return result;
    }

private:
    qint64 m_size = 0;
#ifdef Q_OS_UNIX
    QString m_directoryName;
    int m_directory = -1;
    int m_file = -1;
#else
    QFile m_qfile;
#endif
};

// The entry's bytes as its consumer reads them compared with the `size`
// bytes the run listed: `expected` ones, or the file at `relative` below
// `base`.
Comparison compareEntry(const QResource &entry, qint64 size, const QString &base,
                        const QString &relative, const QByteArray &expected, TreeReader &tree)
{
    // The file first: one that changed since the walk is the tree's doing,
    // whatever the package holds.
    if (expected.isNull() && !tree.open(base, relative, size))
        return Comparison::Changed;
    const auto compare = [&](const uchar *data, qint64 length) {
        if (!expected.isNull())
            return length == size && std::memcmp(expected.constData(), data, size_t(length)) == 0
                       ? Comparison::Same
                       : Comparison::Different;
        return tree.compare(data, length);
    };
    // A directory has no data; every file has, an empty one too.
    if (!entry.isValid() || !entry.data())
        return compare(nullptr, -1);
    // Entries stored as they are are compared where the package maps them.
    if (entry.compressionAlgorithm() == QResource::NoCompression)
        return compare(entry.data(), entry.size());
    // The others are decompressed exactly as a consumer's read would, once
    // the size they claim is known to be the file's: a lying size must not
    // make the check allocate what it says.
    if (entry.uncompressedSize() != size)
        return compare(nullptr, -1);
    const QByteArray data = entry.uncompressedData();
    return compare(reinterpret_cast<const uchar *>(data.constData()), data.size());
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

QString Package::registerRoot() const
{
    // Under a root of its own, so it can neither shadow nor be shadowed by
    // the application's resources or another check. Short, because every
    // lookup compares it with every registered root.
    static QAtomicInteger<quint64> registrations;
    const QString root = QStringLiteral("/%1").arg(++registrations, 0, 36);
    return QResource::registerResource(m_data, root) ? root : QString();
}

void Package::unregisterRoot(const QString &root) const
{
    QResource::unregisterResource(m_data, root);
}

bool Package::matches(const UpgradeTree::Listing &listing, QString *difference, QByteArray *sha256,
                      bool *treeChanged)
{
    if (treeChanged)
        *treeChanged = false;
    if (!m_data) {
        *difference = QFileInfo(m_fileName).fileName();
        return false;
    }
    const int count = listing.files.size();
    // The digest reads the whole file once, beside the comparison.
    QFuture<QByteArray> digest;
    if (sha256)
        digest = QtConcurrent::run([this] { return PackageCheck::sha256(m_data, m_size); });
    const auto fail = [&](const QString &path) {
        *difference = path.isEmpty() ? QFileInfo(m_fileName).fileName() : path;
        if (sha256)
            digest.waitForFinished();
        return false;
    };

    // Nothing the listing lacks: as many files, and no directory without
    // one (the listing has none, its placeholders fill them). Every listed
    // path found below then means the same set of paths.
    if (m_contents.files.size() != count || !m_contents.emptyDirectories.isEmpty()) {
        QString extra = firstExtra(m_contents.files, listing.files);
        if (extra.isEmpty())
            extra = m_contents.emptyDirectories.value(0);
        if (extra.isEmpty())
            extra = firstExtra(listing.files, m_contents.files);
        return fail(extra);
    }

    const QString root = registerRoot();
    if (root.isEmpty())
        return fail(QString());
    const QString prefix = QLatin1Char(':') + root + QLatin1Char('/');
    const QString base = listing.parent + QLatin1Char('/');
    const QString placeholderSuffix = QLatin1Char('/') + UpgradeTree::placeholderName;
    const QByteArray placeholder = UpgradeTree::placeholderContent();

    // Every lookup holds the resource system's one lock, so the entries are
    // looked up here, one after the other, a batch at a time; reading the
    // files, decompressing and comparing, which take no lock, go on meanwhile
    // on every core (the compiler used one), batch by batch as their entries
    // are ready, this thread joining in once it has looked up the last.
    const int batch = 256;
    const int batches = (count + batch - 1) / batch;
    std::vector<std::unique_ptr<QResource>> entries(size_t(qMax(0, count)));
    std::vector<Comparison> results(size_t(qMax(0, count)), Comparison::Same);
    QSemaphore ready;
    QAtomicInt next(0);
    QAtomicInt firstBad(count);
    const auto compareBatches = [&] {
        TreeReader tree;
        for (;;) {
            ready.acquire();
            const int taken = next.fetchAndAddOrdered(1);
            if (taken >= batches)
                return;
            const int end = qMin(count, (taken + 1) * batch);
            for (int i = taken * batch; i < end && i < firstBad.loadRelaxed(); ++i) {
                const QString &file = listing.files.at(i);
                // A placeholder that is not on the disk has its own bytes.
                const bool isPlaceholder =
                    listing.virtualPlaceholders && file.endsWith(placeholderSuffix);
                results[size_t(i)] =
                    compareEntry(*entries[size_t(i)], listing.sizes.at(i), base, file,
                                 isPlaceholder ? placeholder : QByteArray(), tree);
                if (results[size_t(i)] != Comparison::Same) {
                    int seen = firstBad.loadRelaxed();
                    while (i < seen && !firstBad.testAndSetOrdered(seen, i, seen))
                        seen = firstBad.loadRelaxed();
                    break;
                }
            }
        }
    };
    QThreadPool workers;
    const int threads = qMax(1, QThread::idealThreadCount());
    workers.setMaxThreadCount(threads);
    QVector<QFuture<void>> running;
    for (int i = 0; i < threads; ++i)
        running.append(QtConcurrent::run(&workers, compareBatches));
    for (int b = 0; b < batches; ++b) {
        if (firstBad.loadRelaxed() < b * batch) {
            // Found already: the rest need no lookup, only to be let through.
            ready.release(batches - b);
            break;
        }
        for (int i = b * batch; i < qMin(count, (b + 1) * batch); ++i) {
            entries[size_t(i)].reset(new QResource(prefix + listing.files.at(i)));
            entries[size_t(i)]->isValid();
        }
        ready.release();
    }
    // One more for each thread to find that nothing is left.
    ready.release(threads + 1);
    compareBatches();
    for (QFuture<void> &future : running)
        future.waitForFinished();
    entries.clear();
    unregisterRoot(root);
    if (sha256)
        *sha256 = digest.result();

    const auto bad = std::find_if(results.cbegin(), results.cend(),
                                  [](Comparison c) { return c != Comparison::Same; });
    if (bad == results.cend())
        return true;
    const int index = int(bad - results.cbegin());
    if (*bad == Comparison::Changed && treeChanged) {
        *treeChanged = true;
        *difference = base + listing.files.at(index);
    } else {
        *difference = listing.files.at(index);
    }
    if (sha256)
        sha256->clear();
    return false;
}

QByteArray Package::fileData(const QString &path, qint64 limit) const
{
    if (!m_data || !m_contents.files.contains(path))
        return QByteArray();
    const QString root = registerRoot();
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
    unregisterRoot(root);
    return data;
}

qint64 Package::contentBytes() const
{
    if (!m_data)
        return 0;
    const QString root = registerRoot();
    if (root.isEmpty())
        return 0;
    qint64 bytes = 0;
    for (const QString &path : m_contents.files)
        bytes += qMax<qint64>(
            0, QResource(QLatin1Char(':') + root + QLatin1Char('/') + path).uncompressedSize());
    unregisterRoot(root);
    return bytes;
}

QByteArray Package::sha256() const
{
    return m_data ? PackageCheck::sha256(m_data, m_size) : QByteArray();
}

} // namespace PackageCheck
