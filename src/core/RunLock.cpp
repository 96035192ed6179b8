#include "RunLock.h"
#include "FileIdentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {

const QString lockSuffix = QStringLiteral(".rcc.lock");

#ifdef Q_OS_UNIX
QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// An exclusive lock, without waiting. It belongs to the open file, not to the
// process: two runs in one process exclude each other too, and closing the
// descriptor, or the end of the process, gives it up.
bool tryLock(int fd)
{
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

QByteArray contentsOf(int fd)
{
    QByteArray bytes(4096, Qt::Uninitialized);
    const ssize_t got = ::pread(fd, bytes.data(), size_t(bytes.size()), 0);
    bytes.resize(got > 0 ? int(got) : 0);
    return bytes;
}
#endif

} // namespace

RunLock::RunLock() = default;

RunLock::~RunLock()
{
    release();
}

QString RunLock::lockFileName(const QString &name)
{
    return QLatin1Char('.') + name + lockSuffix;
}

QString RunLock::temporaryPackageName(const QString &name)
{
    return QLatin1Char('.') + name + QStringLiteral(".rcc.part");
}

#ifdef Q_OS_UNIX

RunLock::State RunLock::lockTree(const QString &root)
{
    release();
    const int fd = ::open(encoded(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return State::Failed;
    if (!tryLock(fd)) {
        const bool busy = errno == EWOULDBLOCK;
        ::close(fd);
        return busy ? State::TreeBusy : State::Failed;
    }
    m_treeFd = fd;
    m_root = root;
    return State::Free;
}

RunLock::State RunLock::lockPackage(const QString &parent, const QString &name)
{
    const QByteArray path = encoded(parent + QLatin1Char('/') + lockFileName(name));
    // A few rounds: each lost one means another run ended in between.
    for (int round = 0; round < 8; ++round) {
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return State::Failed;
        if (!tryLock(fd)) {
            const bool busy = errno == EWOULDBLOCK;
            ::close(fd);
            return busy ? State::PackageBusy : State::Failed;
        }
        // Its last holder may have removed it between our open() and our lock.
        if (!stillNamed(fd, path)) {
            ::close(fd);
            continue;
        }
        // Whose it is, for whoever finds it after this run was killed.
        const QByteArray record = encoded(m_root);
        if (::ftruncate(fd, 0) != 0 ||
            ::pwrite(fd, record.constData(), size_t(record.size()), 0) != record.size()) {
            ::unlink(path.constData());
            ::close(fd);
            return State::Failed;
        }
        m_packageFd = fd;
        m_parent = parent;
        m_name = name;
        return State::Free;
    }
    return State::Failed;
}

void RunLock::release()
{
    if (m_packageFd >= 0) {
        const QByteArray path = encoded(m_parent + QLatin1Char('/') + lockFileName(m_name));
        // Removed while still held, so that nobody takes a lock on a file
        // that is on its way out without noticing (see lockPackage()).
        if (stillNamed(m_packageFd, path))
            ::unlink(path.constData());
        ::close(m_packageFd);
        m_packageFd = -1;
    }
    if (m_treeFd >= 0) {
        ::close(m_treeFd);
        m_treeFd = -1;
    }
}

bool RunLock::holdsTree() const
{
    return m_treeFd >= 0;
}

bool RunLock::holdsPackage() const
{
    return m_packageFd >= 0;
}

RunLock::State RunLock::probe(const QString &root, const QString &parent, const QString &name)
{
    // Taken and given back at once; nothing is created.
    const int tree = ::open(encoded(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tree >= 0) {
        const bool free = tryLock(tree);
        ::close(tree);
        if (!free)
            return State::TreeBusy;
    }
    const QByteArray path = encoded(parent + QLatin1Char('/') + lockFileName(name));
    const int package = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (package >= 0) {
        const bool free = tryLock(package);
        ::close(package);
        if (!free)
            return State::PackageBusy;
    }
    return State::Free;
}

void RunLock::removeLeftovers() const
{
    if (m_treeFd < 0 || m_packageFd < 0)
        return;
    const QByteArray root = encoded(m_root);
    const QDir parent(m_parent);
    const QStringList locks = parent.entryList({QStringLiteral(".*") + lockSuffix},
                                               QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &lock : locks) {
        if (lock == lockFileName(m_name))
            continue;
        const QByteArray path = encoded(parent.absoluteFilePath(lock));
        const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        // Held: a live run, on whatever directory. Free and naming this
        // directory: a run on it that never ended.
        if (tryLock(fd) && contentsOf(fd) == root && stillNamed(fd, path)) {
            const QString name = lock.mid(1).chopped(lockSuffix.size());
            QFile::remove(parent.absoluteFilePath(name + QStringLiteral(".qrc")));
            QFile::remove(parent.absoluteFilePath(temporaryPackageName(name)));
            ::unlink(path.constData());
        }
        ::close(fd);
    }
}

#else

// Elsewhere Qt's lock files stand in, in the parent: a lock whose process is
// gone counts as stale and is taken over.
namespace {

std::unique_ptr<QLockFile> tryLockFile(const QString &path)
{
    auto lock = std::make_unique<QLockFile>(path);
    lock->setStaleLockTime(0);
    return lock->tryLock(0) ? std::move(lock) : nullptr;
}

QString treeLockPath(const QString &root)
{
    const QFileInfo info(root);
    return info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".lock");
}

} // namespace

RunLock::State RunLock::lockTree(const QString &root)
{
    release();
    m_treeLock = tryLockFile(treeLockPath(root));
    if (!m_treeLock)
        return State::TreeBusy;
    m_root = root;
    return State::Free;
}

RunLock::State RunLock::lockPackage(const QString &parent, const QString &name)
{
    m_packageLock = tryLockFile(parent + QLatin1Char('/') + lockFileName(name));
    if (!m_packageLock)
        return State::PackageBusy;
    m_parent = parent;
    m_name = name;
    return State::Free;
}

void RunLock::release()
{
    m_packageLock.reset();
    m_treeLock.reset();
}

bool RunLock::holdsTree() const
{
    return bool(m_treeLock);
}

bool RunLock::holdsPackage() const
{
    return bool(m_packageLock);
}

RunLock::State RunLock::probe(const QString &root, const QString &parent, const QString &name)
{
    const auto busy = [](const QString &path) {
        qint64 pid = 0;
        QString host, application;
        return QFile::exists(path) && QLockFile(path).getLockInfo(&pid, &host, &application) &&
               !tryLockFile(path);
    };
    if (busy(treeLockPath(root)))
        return State::TreeBusy;
    if (busy(parent + QLatin1Char('/') + lockFileName(name)))
        return State::PackageBusy;
    return State::Free;
}

void RunLock::removeLeftovers() const {}

#endif
