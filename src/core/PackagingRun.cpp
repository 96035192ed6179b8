#include "PackagingRun.h"
#include "PackageCheck.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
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

// The path as XML character data, in UTF-8. Most names need no escaping, and
// a large tree has tens of thousands of them.
QByteArray xmlEscaped(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    if (bytes.contains('&') || bytes.contains('<') || bytes.contains('>'))
        bytes.replace('&', "&amp;").replace('<', "&lt;").replace('>', "&gt;");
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

namespace {

// Why the description cannot be used; empty when it can.
QString descriptionProblem(PackageDescription::Status status, const QString &file)
{
    const QString shown = QDir::toNativeSeparators(file);
    switch (status) {
    case PackageDescription::Status::Ok:
        break;
    case PackageDescription::Status::Unreadable:
        return PackagingRun::text("无法读取文件:%1").arg(shown);
    case PackageDescription::Status::FormatError:
        return PackagingRun::text("配置文件格式错误:%1").arg(shown);
    case PackageDescription::Status::WriteError:
        return PackagingRun::text("无法写入文件:%1").arg(shown);
    }
    return QString();
}

// What the walk could not read; empty when it read everything.
QString walkProblem(const UpgradeTree::Listing &listing)
{
    if (!listing.unreadableDirectory.isEmpty())
        return PackagingRun::text("无法读取目录:%1")
            .arg(QDir::toNativeSeparators(listing.unreadableDirectory));
    if (!listing.unreadableFile.isEmpty())
        return PackagingRun::text("无法读取文件:%1")
            .arg(QDir::toNativeSeparators(listing.unreadableFile));
    return QString();
}

} // namespace

bool PackagingRun::describe(const QString &path, const PackageDescription::Values &values,
                            QString *problem)
{
    const QString file = PackageDescription::filePath(path);
    *problem = descriptionProblem(PackageDescription::write(file, values), file);
    return problem->isEmpty();
}

bool PackagingRun::place(const QString &path, UpgradeTree::Listing *listing, QString *problem)
{
    if (!QFileInfo(path).isDir()) {
        *problem = missingMessage(path);
        return false;
    }
    *listing = UpgradeTree::walk(path);
    *problem = walkProblem(*listing);
    if (!problem->isEmpty())
        return false;
    QString failed;
    if (!UpgradeTree::writePlaceholders(*listing, &failed)) {
        *problem = text("无法写入文件:%1").arg(QDir::toNativeSeparators(failed));
        return false;
    }
    return true;
}

bool PackagingRun::start(const Settings &settings)
{
    if (m_active)
        return false;
    m_walked = false;
    if (!admitted(settings)) {
        // A refusal is the whole answer; a tree found lacking ends a run.
        if (m_inStage)
            fail();
        return false;
    }
    const QString path = settings.path.trimmed();
    const QString name = settings.name.trimmed();

    // Before anything is added to the tree: a run whose description cannot
    // carry the form's values must leave the tree as it found it.
    enterStage(Stage::Describing);
    QString problem;
    if (!describe(path, settings.values, &problem)) {
        emit message(problem);
        fail();
        return false;
    }

    enterStage(Stage::Placing);
    if (!place(path, &m_listing, &problem)) {
        emit message(problem);
        fail();
        return false;
    }
    m_walked = true;

    if (!startCompiler(path, name)) {
        UpgradeTree::removePlaceholders(m_listing);
        fail();
        return false;
    }
    return true;
}

bool PackagingRun::admitted(const Settings &settings)
{
    m_stageTimes.clear();
    const QString refused = refusal(settings);
    if (!refused.isEmpty()) {
        emit message(refused);
        return false;
    }
    enterStage(Stage::Checking);
    const QString missing = UpgradeTree::missingEntry(settings.path.trimmed());
    if (missing.isEmpty())
        return true;
    emit message(missingMessage(missing));
    return false;
}

bool PackagingRun::inspect(const Settings &settings)
{
    if (!admitted(settings)) {
        closeStage();
        return false;
    }
    const QString path = settings.path.trimmed();
    const QString file = PackageDescription::filePath(path);
    PackageDescription::Entries entries;
    QString problem = descriptionProblem(PackageDescription::read(file, &entries), file);
    m_listing = UpgradeTree::walk(path);
    if (problem.isEmpty())
        problem = walkProblem(m_listing);
    closeStage();
    if (!problem.isEmpty()) {
        emit message(problem);
        return false;
    }
    return true;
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
    if (!m_walked || m_listing.root != upgradeDir) {
        // Called on its own, the compiler's stage walks the tree itself.
        m_listing = UpgradeTree::walk(upgradeDir);
        const QString problem = walkProblem(m_listing);
        if (!problem.isEmpty()) {
            emit message(problem);
            return false;
        }
    }
    m_walked = false;

    enterStage(Stage::Collecting);
    m_collectionFile = dir.absoluteFilePath(name + QStringLiteral(".qrc"));
    m_packageFile = dir.absoluteFilePath(name + QStringLiteral(".rcc"));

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
        emit message(text("无法写入文件:%1").arg(QDir::toNativeSeparators(m_collectionFile)));
        closeStage();
        return false;
    }

    enterStage(Stage::Compiling);
    auto *process = new CompilerProcess(this);
    // The compiler gets the parent directory as its own working directory;
    // switching the process-wide one would move every relative path the tool
    // holds.
    process->setWorkingDirectory(dir.absolutePath());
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
                emit message(text("无法启动资源编译器rcc"));
                end(-1);
            }
        },
        Qt::QueuedConnection);

    m_process = process;
    m_active = true;
    m_diagnostics.clear();

    const QStringList arguments = {
        QStringLiteral("-binary"), compilerArgument(name + QStringLiteral(".qrc")),
        QStringLiteral("-o"), compilerArgument(name + QStringLiteral(".rcc"))};
    process->start(QStringLiteral("rcc"), arguments, QIODevice::ReadWrite);
    if (!process->waitForStarted(30000) && process->error() == QProcess::FailedToStart) {
        emit message(text("无法启动资源编译器rcc"));
        // A new serial leaves the queued error above without a run.
        ++m_serial;
        m_active = false;
        process->deleteLater();
        QFile::remove(m_collectionFile);
        QFile::remove(m_packageFile);
        closeStage();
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

    // Checked before the placeholders go: they are part of what the package
    // must carry.
    bool success = false;
    if (exitCode == 0) {
        enterStage(Stage::Verifying);
        success = verifyPackage();
    }
    closeStage();
    UpgradeTree::removePlaceholders(m_listing);
    QFile::remove(m_collectionFile);
    if (!success) {
        // Whatever the compiler left is no package.
        QFile::remove(m_packageFile);
        if (exitCode != 0 && !m_diagnostics.isEmpty())
            emit compilerDiagnostics(m_diagnostics);
    }
    emit message(text(success ? "升级包生成成功" : "升级包生成失败"));
    emit finished(success);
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
    UpgradeTree::removePlaceholders(m_listing);
    QFile::remove(m_collectionFile);
    QFile::remove(m_packageFile);
    closeStage();
}

bool PackagingRun::verifyPackage()
{
    QString problem;
    if (PackageCheck::verify(m_packageFile, m_listing, &problem))
        return true;
    emit message(text("升级包校验失败:%1").arg(problem));
    return false;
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
