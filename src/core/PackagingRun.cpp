#include "PackagingRun.h"
#include "FileIdentity.h"
#include "PackageCheck.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>

#ifdef Q_OS_UNIX
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif
#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#endif

namespace {

// The compiler must not outlive the tool: a killed tool would otherwise leave
// it finishing a package nobody checks.
class CompilerProcess : public QProcess
{
public:
    using QProcess::QProcess;

protected:
    // Runs in the child, between fork and exec.
    void setupChildProcess() override
    {
#ifdef Q_OS_UNIX
        // The tool ignores a broken pipe for itself; an ignored signal
        // would pass on to the compiler through exec.
        ::signal(SIGPIPE, SIG_DFL);
#endif
#ifdef Q_OS_LINUX
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The tool may have died before the line above took effect.
        if (::getppid() != m_tool)
            ::_exit(1);
#endif
    }

private:
#ifdef Q_OS_LINUX
    const pid_t m_tool = ::getpid();
#endif
};

const qint64 diagnosticsLimit = 64 * 1024;

// The path as XML character data, in UTF-8. A carriage return is written as a
// reference: a parser would read it as a line feed. Most names need no
// escaping, and a large tree has tens of thousands of them.
QByteArray xmlEscaped(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    if (bytes.contains('&') || bytes.contains('<') || bytes.contains('>') || bytes.contains('\r'))
        bytes.replace('&', "&amp;")
            .replace('<', "&lt;")
            .replace('>', "&gt;")
            .replace('\r', "&#13;");
    return bytes;
}

// A name that begins with "-" would be read by the compiler as an option.
QString compilerArgument(const QString &fileName)
{
    return fileName.startsWith(QLatin1Char('-')) ? QStringLiteral("./") + fileName : fileName;
}

// Without a UTF-8 locale the compiler cannot open a file whose name is not
// ASCII; pipelines often run with LANG=C or no environment at all.
QProcessEnvironment compilerEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
#ifdef Q_OS_UNIX
    QString locale = environment.value(QStringLiteral("LC_ALL"));
    if (locale.isEmpty())
        locale = environment.value(QStringLiteral("LC_CTYPE"));
    if (locale.isEmpty())
        locale = environment.value(QStringLiteral("LANG"));
    const QString normalized = locale.toLower().remove(QLatin1Char('-'));
    if (!normalized.contains(QLatin1String("utf8"))) {
        for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"})
            environment.insert(QLatin1String(name), QStringLiteral("C.UTF-8"));
    }
#endif
    return environment;
}

bool writeWhole(QFile &file, const QByteArray &bytes)
{
    const bool written = file.write(bytes) == bytes.size() && file.flush();
    file.close();
    return written && file.error() == QFileDevice::NoError;
}

} // namespace

namespace {

QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

bool writableDirectory(const QString &dir)
{
#ifdef Q_OS_UNIX
    // The system's answer, for this user, access lists and read-only mounts
    // included.
    return ::access(QFile::encodeName(dir).constData(), W_OK | X_OK) == 0;
#else
    return QFileInfo(dir).isWritable();
#endif
}

bool writableFile(const QString &file)
{
#ifdef Q_OS_UNIX
    return ::access(QFile::encodeName(file).constData(), W_OK) == 0;
#else
    return QFileInfo(file).isWritable();
#endif
}

// The longest file name the file system takes in the directory, in bytes.
int nameLimit(const QString &dir)
{
#ifdef Q_OS_UNIX
    const long limit = ::pathconf(QFile::encodeName(dir).constData(), _PC_NAME_MAX);
    if (limit > 0)
        return int(qMin<long>(limit, 1 << 20));
#else
    Q_UNUSED(dir);
#endif
    return 255;
}

// Flushes what was written to the file, or to a directory's entries, to the
// disk.
bool syncToDisk(int fd)
{
#ifdef Q_OS_UNIX
    return ::fsync(fd) == 0;
#elif defined(Q_OS_WIN)
    return FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
#else
    Q_UNUSED(fd);
    return true;
#endif
}

bool syncDirectory(const QString &dir)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
#else
    // Elsewhere a rename is on the disk once the call returns.
    Q_UNUSED(dir);
    return true;
#endif
}

// Why the description cannot be used; empty when it can.
QString descriptionProblem(PackageDescription::Status status, const QString &file,
                           PackagingRun::Failure *failure)
{
    const QString shown = native(file);
    switch (status) {
    case PackageDescription::Status::Ok:
        break;
    case PackageDescription::Status::Unreadable:
        *failure = PackagingRun::Failure::Unreadable;
        return PackagingRun::text("无法读取文件:%1").arg(shown);
    case PackageDescription::Status::FormatError:
        *failure = PackagingRun::Failure::DescriptionFormat;
        return PackagingRun::text("配置文件格式错误:%1").arg(shown);
    case PackageDescription::Status::WriteError:
        *failure = PackagingRun::Failure::WriteFailed;
        return PackagingRun::text("无法写入文件:%1").arg(shown);
    }
    return QString();
}

// The longest name of a file a run writes next to the upgrade directory, in
// the file system's bytes: the temporary package and the lock file, the
// package's name and ten bytes more.
int longestFileName(const QString &name)
{
    return QFile::encodeName(RunLock::temporaryPackageName(name)).size();
}

// The description is rewritten after the walk; the listing takes its new size
// so that the tree, looked at again later, is found unchanged.
void updateSize(UpgradeTree::Listing &listing, const QString &file)
{
    const QString relative =
        QFileInfo(listing.root).fileName() + QLatin1Char('/') + QFileInfo(file).fileName();
    const int index = listing.files.indexOf(relative);
    if (index < 0)
        return;
    const qint64 size = QFileInfo(file).size();
    listing.bytes += size - listing.sizes.at(index);
    listing.sizes[index] = size;
}

} // namespace

PackagingRun::PackagingRun(QObject *parent) : QObject(parent) {}

PackagingRun::~PackagingRun()
{
    abort();
}

QString PackagingRun::text(const char *source)
{
    return QCoreApplication::translate("MainWindow", source);
}

QString PackagingRun::missingMessage(const QString &entry)
{
    return text("目标路径:%1不存在").arg(entry);
}

QString PackagingRun::refusal(const Settings &settings)
{
    if (settings.values.product == 40)
        return text("请选择一个产品线补丁");
    const QString path = settings.path.trimmed();
    const QString name = settings.name.trimmed();
    if (path.isEmpty())
        return text("目标路径不能为空");
    if (!path.endsWith(QLatin1String("upgrade"), Qt::CaseSensitive))
        return text("请选择目录名为upgrade的目录");
    if (name.isEmpty())
        return text("升级包名不得为空");
    // The name becomes two file names in the parent directory: it must not
    // lead anywhere else.
    const bool control = std::any_of(name.cbegin(), name.cend(),
                                     [](QChar c) { return c.category() == QChar::Other_Control; });
    if (control || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        name == QLatin1String(".") || name == QLatin1String(".."))
        return text("升级包名不合法:%1").arg(name);
    return QString();
}

QString PackagingRun::walkProblem(const UpgradeTree::Listing &listing, Failure *failure)
{
    if (!listing.unreadableDirectory.isEmpty()) {
        *failure = Failure::Unreadable;
        return text("无法读取目录:%1").arg(native(listing.unreadableDirectory));
    }
    if (!listing.unreadableFile.isEmpty()) {
        *failure = Failure::Unreadable;
        return text("无法读取文件:%1").arg(native(listing.unreadableFile));
    }
    if (!listing.unpackableName.isEmpty()) {
        *failure = Failure::UnpackableName;
        return text("无法打包的文件名:%1").arg(native(listing.unpackableName));
    }
    return QString();
}

bool PackagingRun::describe(const QString &path, const PackageDescription::Values &values,
                            QString *problem, Failure *failure)
{
    const QString file = PackageDescription::filePath(path);
    Failure kind = Failure::None;
    *problem = descriptionProblem(PackageDescription::write(file, values), file, &kind);
    if (failure)
        *failure = kind;
    return problem->isEmpty();
}

bool PackagingRun::place(const QString &path, UpgradeTree::Listing *listing, QString *problem)
{
    if (!QFileInfo(path).isDir()) {
        *problem = missingMessage(path);
        return false;
    }
    *listing = UpgradeTree::walk(path);
    Failure failure = Failure::None;
    *problem = walkProblem(*listing, &failure);
    if (!problem->isEmpty())
        return false;
    QString failed;
    if (!UpgradeTree::writePlaceholders(*listing, &failed)) {
        *problem = text("无法写入文件:%1").arg(native(failed));
        return false;
    }
    return true;
}

bool PackagingRun::report(Failure failure, const QString &text)
{
    m_failure = failure;
    emit message(text);
    return false;
}

bool PackagingRun::admit(const Settings &settings, bool holding)
{
    m_stageTimes.clear();
    m_failure = Failure::None;
    m_walked = false;
    const QString refused = refusal(settings);
    if (!refused.isEmpty())
        return report(Failure::Refused, refused);
    enterStage(Stage::Checking);
    const QString path = settings.path.trimmed();
    const QString name = settings.name.trimmed();
    const QString missing = UpgradeTree::missingEntry(path);
    if (!missing.isEmpty())
        return report(Failure::TreeIncomplete, missingMessage(missing));

    const QString root = QDir(path).absolutePath();
    const QString parent = QFileInfo(root).absolutePath();
    const QString packageFile = parent + QLatin1Char('/') + name + QStringLiteral(".rcc");
    // Before the walk: a run that holds the directory may be writing into it.
    const RunLock::State probed =
        holding ? RunLock::State::Free : RunLock::probe(root, parent, name);
    if (holding ? !lockTree(root) : !treeFree(probed, root))
        return false;

    const QString key = PackageDescription::unstorable(settings.values);
    if (!key.isEmpty())
        return report(Failure::BadValue, text("配置项的值不合法:%1").arg(key));
    if (longestFileName(name) > nameLimit(parent))
        return report(Failure::NameTooLong, text("升级包名过长:%1").arg(name));
    const QString rootName = UpgradeTree::unpackable(QFile::encodeName(QFileInfo(root).fileName()));
    if (!rootName.isEmpty())
        return report(
            Failure::UnpackableName,
            text("无法打包的文件名:%1").arg(native(parent + QLatin1Char('/') + rootName)));

    m_listing = UpgradeTree::walk(root);
    Failure failure = Failure::None;
    const QString unusable = walkProblem(m_listing, &failure);
    if (!unusable.isEmpty())
        return report(failure, unusable);
    if (!writableDirectory(parent))
        return report(Failure::NotWritable, text("无法写入目录:%1").arg(native(parent)));
    for (const QString &dir : qAsConst(m_listing.emptyDirectories)) {
        if (!writableDirectory(dir))
            return report(Failure::NotWritable, text("无法写入目录:%1").arg(native(dir)));
    }

    const QString description = PackageDescription::filePath(path);
    QByteArray original;
    QByteArray rewritten;
    const QString problem = descriptionProblem(
        PackageDescription::prepare(description, settings.values, &original, &rewritten),
        description, &failure);
    if (!problem.isEmpty())
        return report(failure, problem);
    if (!writableFile(description) && !writableDirectory(root))
        return report(Failure::WriteFailed, text("无法写入文件:%1").arg(native(description)));
    // Looked for as the start will look for it, so that a missing compiler
    // is known before anything is written.
    if (QStandardPaths::findExecutable(QStringLiteral("rcc")).isEmpty())
        return report(Failure::CompilerMissing, text("无法启动资源编译器rcc"));

    if (!holding) {
        if (probed == RunLock::State::PackageBusy)
            return report(Failure::Busy, text("升级包正在生成中:%1").arg(native(packageFile)));
        return true;
    }
    m_walked = true;
    return lockPackage(parent, name);
}

bool PackagingRun::treeFree(RunLock::State state, const QString &root)
{
    if (state == RunLock::State::TreeBusy)
        return report(Failure::Busy, text("升级目录正在打包中:%1").arg(native(root)));
    if (state == RunLock::State::Failed)
        return report(Failure::Unreadable, text("无法读取目录:%1").arg(native(root)));
    return true;
}

bool PackagingRun::lockTree(const QString &root)
{
    return treeFree(m_lock.lockTree(root), root);
}

bool PackagingRun::lockPackage(const QString &parent, const QString &name)
{
    const QString packageFile = parent + QLatin1Char('/') + name + QStringLiteral(".rcc");
    switch (m_lock.lockPackage(parent, name)) {
    case RunLock::State::Free:
        return true;
    case RunLock::State::PackageBusy:
    case RunLock::State::TreeBusy:
        return report(Failure::Busy, text("升级包正在生成中:%1").arg(native(packageFile)));
    case RunLock::State::Failed:
        break;
    }
    return report(Failure::WriteFailed,
                  text("无法写入文件:%1")
                      .arg(native(parent + QLatin1Char('/') + RunLock::lockFileName(name))));
}

bool PackagingRun::start(const Settings &settings)
{
    if (m_active)
        return false;
    m_sha256.clear();
    m_diagnostics.clear();
    if (!admit(settings, true)) {
        m_lock.release();
        // A refusal is the whole answer; anything found later ends a run.
        if (m_inStage)
            fail();
        return false;
    }
    const QString path = settings.path.trimmed();
    const QString name = settings.name.trimmed();

    // Holding the directory and the name: whatever a run that never ended
    // left is debris now, its placeholders included.
    m_lock.removeLeftovers();
    UpgradeTree::removePlaceholders(m_listing);
    m_listing.placeholders.clear();

    // Before anything is added to the tree: a run whose description cannot
    // carry the form's values must leave the tree as it found it.
    enterStage(Stage::Describing);
    QString problem;
    if (!describe(path, settings.values, &problem, &m_failure)) {
        emit message(problem);
        m_lock.release();
        fail();
        return false;
    }
    updateSize(m_listing, PackageDescription::filePath(path));

    enterStage(Stage::Placing);
    QString failed;
    if (!UpgradeTree::writePlaceholders(m_listing, &failed)) {
        report(Failure::WriteFailed, text("无法写入文件:%1").arg(native(failed)));
        m_lock.release();
        fail();
        return false;
    }

    if (!startCompiler(path, name)) {
        UpgradeTree::removePlaceholders(m_listing);
        m_lock.release();
        fail();
        return false;
    }
    return true;
}

bool PackagingRun::inspect(const Settings &settings)
{
    const bool ok = admit(settings, false);
    closeStage();
    return ok;
}

bool PackagingRun::startCompiler(const QString &path, const QString &name)
{
    if (m_active)
        return false;
    QDir dir(path);
    if (!dir.exists())
        return false;
    const QString upgradeDir = dir.absolutePath();
    if (!dir.cdUp())
        return false;
    const QString parent = dir.absolutePath();
    // Called on its own, the compiler's stage takes the locks and walks the
    // tree itself.
    if (!m_lock.holdsTree()) {
        m_failure = Failure::None;
        if (!lockTree(upgradeDir))
            return false;
    }
    if (!m_lock.holdsPackage() && !lockPackage(parent, name)) {
        m_lock.release();
        return false;
    }
    if (!m_walked || m_listing.root != upgradeDir) {
        m_listing = UpgradeTree::walk(upgradeDir);
        const QString problem = walkProblem(m_listing, &m_failure);
        if (!problem.isEmpty()) {
            emit message(problem);
            m_lock.release();
            return false;
        }
        // Placed by hand beforehand, the placeholders are files like any
        // other; their directories are carried by them.
        for (const QString &placeholder : qAsConst(m_listing.placeholders))
            UpgradeTree::listFile(m_listing, placeholder, QFileInfo(placeholder).size());
    }
    m_walked = false;

    enterStage(Stage::Collecting);
    m_collectionFile = dir.absoluteFilePath(name + QStringLiteral(".qrc"));
    m_packageFile = dir.absoluteFilePath(name + QStringLiteral(".rcc"));
    const QString temporary = dir.absoluteFilePath(RunLock::temporaryPackageName(name));

    QByteArray collection = "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource>\n";
    collection.reserve(collection.size() + m_listing.files.size() * 64);
    for (const QString &file : qAsConst(m_listing.files)) {
        collection += "<file>";
        collection += xmlEscaped(file);
        collection += "</file>\n";
    }
    collection += "</qresource>\n</RCC>\n";
    QFile out(m_collectionFile);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate) ||
        !writeWhole(out, collection)) {
        QFile::remove(m_collectionFile);
        report(Failure::WriteFailed, text("无法写入文件:%1").arg(native(m_collectionFile)));
        m_lock.release();
        closeStage();
        return false;
    }

    // From here on no file bears the package's name until a checked package
    // does. The compiler writes into a file this run made, which nobody else
    // can have put there.
    QFile::remove(m_packageFile);
    QFile::remove(temporary);
    m_temporary.setFileName(temporary);
    const QFileInfo old(m_packageFile);
    const QString unwritable = old.exists() || old.isSymLink() ? m_packageFile
                               : !m_temporary.open(QIODevice::ReadWrite | QIODevice::NewOnly)
                                   ? temporary
                                   : QString();
    if (!unwritable.isEmpty()) {
        QFile::remove(m_collectionFile);
        report(Failure::WriteFailed, text("无法写入文件:%1").arg(native(unwritable)));
        m_lock.release();
        closeStage();
        return false;
    }

    enterStage(Stage::Compiling);
    auto *process = new CompilerProcess(this);
    // The compiler gets the parent directory as its own working directory;
    // switching the process-wide one would move every relative path the tool
    // holds.
    process->setWorkingDirectory(parent);
    process->setProcessEnvironment(compilerEnvironment());
    process->setStandardOutputFile(QProcess::nullDevice());
    connect(process, &QProcess::readyReadStandardError, this, [this, process] {
        const QByteArray chunk = process->readAllStandardError();
        m_diagnostics += chunk.left(diagnosticsLimit - m_diagnostics.size());
    });
    const quint64 serial = ++m_serial;
    // Queued, so the end is always handled in a later pass of the event loop,
    // never inside start() or the signal's emission. A crash is a failure
    // whatever exit code it leaves.
    connect(
        process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
        [this, serial](int exitCode, QProcess::ExitStatus status) {
            if (serial == m_serial)
                end(status == QProcess::NormalExit ? exitCode : -1);
        },
        Qt::QueuedConnection);
    // A start that fails only after the wait below gave up has no finished
    // signal; this ends such a run all the same.
    connect(
        process, &QProcess::errorOccurred, this,
        [this, serial](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart && serial == m_serial) {
                report(Failure::CompilerMissing, text("无法启动资源编译器rcc"));
                end(-1);
            }
        },
        Qt::QueuedConnection);

    m_process = process;
    m_active = true;
    m_diagnostics.clear();

    const QStringList arguments = {QStringLiteral("-binary"),
                                   compilerArgument(name + QStringLiteral(".qrc")),
                                   QStringLiteral("-o"), RunLock::temporaryPackageName(name)};
    process->start(QStringLiteral("rcc"), arguments, QIODevice::ReadWrite);
    if (!process->waitForStarted(30000) && process->error() == QProcess::FailedToStart) {
        report(Failure::CompilerMissing, text("无法启动资源编译器rcc"));
        // A new serial leaves the queued error above without a run.
        ++m_serial;
        m_active = false;
        process->deleteLater();
        closeStage();
        cleanUp(false);
        return false;
    }
    // A compiler (or a wrapper around it) that reads its input would wait for
    // ever on an open channel.
    process->closeWriteChannel();
    return true;
}

void PackagingRun::end(int exitCode)
{
    if (!m_active)
        return;
    m_active = false;
    ++m_serial;
    if (m_process) {
        // Ended by hand or by a late start failure, it may still be working.
        if (m_process->state() != QProcess::NotRunning) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
        m_process->deleteLater();
    }

    bool success = false;
    if (exitCode == 0)
        success = publish();
    else if (m_failure == Failure::None)
        m_failure = Failure::CompilerFailed;
    closeStage();
    cleanUp(success);
    if (!success && exitCode != 0 && !m_diagnostics.isEmpty())
        emit compilerDiagnostics(m_diagnostics);
    emit message(text(success ? "升级包生成成功" : "升级包生成失败"));
    emit finished(success);
}

bool PackagingRun::publish()
{
    const QString temporary = m_temporary.fileName();
    const QString packageName = QFileInfo(m_packageFile).fileName();
#ifdef Q_OS_LINUX
    // The disk starts writing the package now, while it is checked; the
    // sync before it is published then waits for what is left.
    ::sync_file_range(m_temporary.handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif

    // The placeholders are still there: the tree looks as the compiler saw
    // it unless something changed it meanwhile. The directories are read
    // again for what was added or removed; whether a file kept its size is
    // seen by the check, which opens each one anyway.
    enterStage(Stage::Relisting);
    const QString changed = UpgradeTree::firstChange(
        m_listing, UpgradeTree::walk(m_listing.root, UpgradeTree::Walk::Names));
    if (!changed.isEmpty())
        return report(Failure::TreeChanged,
                      text("升级目录在打包期间被修改:%1").arg(native(changed)));

    enterStage(Stage::Verifying);
    {
        // What is checked is the file this run made and keeps open, the one
        // the compiler wrote into; a compiler that put a new file in its place
        // has that one checked, and it is that one that must still bear the
        // name when it is published.
        if (!stillNamed(m_temporary.handle(), QFile::encodeName(temporary))) {
            m_temporary.close();
            if (QFileInfo(temporary).isSymLink() || !m_temporary.open(QIODevice::ReadOnly))
                return report(Failure::PackageMismatch, text("升级包校验失败:%1").arg(packageName));
        }
        PackageCheck::Package package(m_packageFile);
        QString problem;
        bool treeChanged = false;
        if (!package.map(&m_temporary, &problem) ||
            !package.matches(m_listing, &problem, &m_sha256, &treeChanged)) {
            m_sha256.clear();
            if (treeChanged)
                return report(Failure::TreeChanged,
                              text("升级目录在打包期间被修改:%1").arg(native(problem)));
            return report(Failure::PackageMismatch,
                          text("升级包校验失败:%1").arg(problem.isEmpty() ? packageName : problem));
        }
    }

    // On the disk before it bears the name, and the name on the disk before
    // the run says so: after a crash the name holds a whole package or none.
    enterStage(Stage::Publishing);
    const bool synced = syncToDisk(m_temporary.handle());
    if (!stillNamed(m_temporary.handle(), QFile::encodeName(temporary))) {
        m_sha256.clear();
        return report(Failure::PackageMismatch, text("升级包校验失败:%1").arg(packageName));
    }
    m_temporary.close();
#ifdef Q_OS_UNIX
    const bool renamed = synced && ::rename(QFile::encodeName(temporary).constData(),
                                            QFile::encodeName(m_packageFile).constData()) == 0;
#else
    QFile::remove(m_packageFile);
    const bool renamed = synced && QFile::rename(temporary, m_packageFile);
#endif
    if (!renamed || !syncDirectory(QFileInfo(m_packageFile).absolutePath())) {
        m_sha256.clear();
        return report(Failure::WriteFailed, text("无法写入文件:%1").arg(native(m_packageFile)));
    }
    return true;
}

void PackagingRun::cleanUp(bool success)
{
    UpgradeTree::removePlaceholders(m_listing);
    QFile::remove(m_collectionFile);
    if (m_temporary.isOpen())
        m_temporary.close();
    if (!m_temporary.fileName().isEmpty())
        QFile::remove(m_temporary.fileName());
    // Whatever the compiler or a failed publication left is no package.
    if (!success && !m_packageFile.isEmpty())
        QFile::remove(m_packageFile);
    m_lock.release();
}

void PackagingRun::abort()
{
    if (!m_active)
        return;
    if (m_process) {
        m_process->disconnect(this);
        m_process->kill();
        m_process->waitForFinished(5000);
        // Killing a compiler that had already exited changes nothing: its good
        // package is checked and kept, not thrown away.
        if (m_process->state() == QProcess::NotRunning &&
            m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0) {
            end(0);
            return;
        }
        delete m_process;
    }
    m_active = false;
    ++m_serial;
    m_failure = Failure::Interrupted;
    closeStage();
    cleanUp(false);
}

void PackagingRun::enterStage(Stage stage)
{
    closeStage();
    m_stageTimes.append({stage, 0.0});
    m_inStage = true;
    m_stageClock.start();
    emit stageStarted(stage);
}

void PackagingRun::closeStage()
{
    if (!m_inStage)
        return;
    m_inStage = false;
    m_stageTimes.last().second = m_stageClock.nsecsElapsed() / 1e6;
}

void PackagingRun::fail()
{
    closeStage();
    emit message(text("升级包生成失败"));
}
