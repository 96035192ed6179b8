#include "MainWindow.h"
#include "ui_MainWindow.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QResource>
#include <QTextStream>
#include <QtEndian>
#include <utility>

namespace {

QString xmlEscaped(QString text)
{
    return text.replace(QLatin1Char('&'), QLatin1String("&amp;"))
        .replace(QLatin1Char('<'), QLatin1String("&lt;"))
        .replace(QLatin1Char('>'), QLatin1String("&gt;"));
}

// A name that begins with "-" would be read by the compiler as an option.
QString compilerArgument(const QString &fileName)
{
    return fileName.startsWith(QLatin1Char('-')) ? QStringLiteral("./") + fileName : fileName;
}

// Reading a package whose tree was cut off would make the resource system read
// past the end of the file, so the tree, which comes last, is walked first:
// every node that a directory names must lie within the file.
bool packageTreeComplete(const QString &packageFile)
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

} // namespace

void MainWindow::on_pushButton_2_clicked()
{
    if (ui->cb_id->currentData(Qt::UserRole).toInt() == 40) {
        appendLog(tr("请选择一个产品线补丁"));
        return;
    }
    const QString path = ui->lineEdit_path->text().trimmed();
    const QString name = ui->lineEdit_name->text().trimmed();
    if (path.isEmpty()) {
        appendLog(tr("目标路径不能为空"));
        return;
    }
    if (!path.endsWith(QLatin1String("upgrade"), Qt::CaseSensitive)) {
        appendLog(tr("请选择目录名为upgrade的目录"));
        return;
    }
    if (name.isEmpty()) {
        appendLog(tr("升级包名不得为空"));
        return;
    }

    if (!checkUpgradeDir(path)) {
        appendLog(tr("升级包生成失败"));
        return;
    }
    writeConfig();
    if (!addDefaultEmptyDir(path)) {
        appendLog(tr("升级包生成失败"));
        return;
    }

    setActionButtonsEnabled(false);
    if (!makeRcc(path, name)) {
        setActionButtonsEnabled(true);
        appendLog(tr("升级包生成失败"));
        removeDefaultEmptyFiles(path);
    }
}

bool MainWindow::makeRcc(const QString &path, const QString &name)
{
    QDir dir(path);
    if (!dir.exists())
        return false;
    const QString upgradeDir = dir.absolutePath();
    const QString upgradeDirName = dir.dirName();
    if (!dir.cdUp())
        return false;

    const QString parentDir = dir.absolutePath();
    Run run;
    run.path = path;
    run.collectionFile = dir.absoluteFilePath(name + QStringLiteral(".qrc"));
    run.packageFile = dir.absoluteFilePath(name + QStringLiteral(".rcc"));

    QFile collection(run.collectionFile);
    if (!collection.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate))
        return false;
    {
        QTextStream out(&collection);
        out.setCodec("utf8");
        out << "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource>\n";
        // Not following links and leaving hidden entries out is what keeps the
        // package inside the tree; the placeholders make up for the directories
        // this leaves without files.
        QDirIterator it(upgradeDir, QDirIterator::Subdirectories);
        const int rootLength = upgradeDir.size() + 1;
        while (it.hasNext()) {
            it.next();
            const QFileInfo entry = it.fileInfo();
            if (entry.isSymLink() || entry.isDir())
                continue;
            const QString relative =
                upgradeDirName + QLatin1Char('/') + it.filePath().mid(rootLength);
            out << "<file>" << xmlEscaped(relative) << "</file>\n";
            run.listedFiles.append(relative);
            run.listedSizes.append(entry.size());
        }
        out << "</qresource>\n</RCC>\n";
        out.flush();
        if (out.status() != QTextStream::Ok) {
            collection.remove();
            return false;
        }
    }
    collection.close();
    if (collection.error() != QFileDevice::NoError) {
        collection.remove();
        return false;
    }

    // The compiler gets the parent directory as its own working directory;
    // switching the process-wide one would move the window's relative paths too.
    auto *process = new QProcess(this);
    process->setWorkingDirectory(parentDir);
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    const quint64 serial = ++m_runSerial;
    // Queued, so the end is always handled in a later pass of the event loop and
    // never inside start() or the signal's emission. A crash is a failure
    // whatever exit code it leaves.
    connect(
        process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
        [this, serial](int exitCode, QProcess::ExitStatus status) {
            if (serial == m_runSerial)
                makeEnd(status == QProcess::NormalExit ? exitCode : -1);
        },
        Qt::QueuedConnection);
    // A start that fails only after the wait below gave up has no finished
    // signal; this ends such a run all the same.
    connect(
        process, &QProcess::errorOccurred, this,
        [this, serial](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart && serial == m_runSerial) {
                appendLog(tr("无法启动资源编译器rcc"));
                makeEnd(-1);
            }
        },
        Qt::QueuedConnection);

    run.process = process;
    run.active = true;
    m_run = run;

    const QStringList arguments = {
        QStringLiteral("-binary"), compilerArgument(name + QStringLiteral(".qrc")),
        QStringLiteral("-o"), compilerArgument(name + QStringLiteral(".rcc"))};
    process->start(QStringLiteral("rcc"), arguments, QIODevice::ReadWrite);
    if (!process->waitForStarted(30000) && process->error() == QProcess::FailedToStart) {
        appendLog(tr("无法启动资源编译器rcc"));
        // Taking the run also leaves the queued error above without a run.
        QFile::remove(takeRun().collectionFile);
        process->deleteLater();
        return false;
    }
    return true;
}

void MainWindow::makeEnd(int exitCode)
{
    Run run = takeRun();
    const bool ownRun = run.active;
    if (run.process)
        run.process->deleteLater();

    if (!ownRun) {
        // Not ending a run this window started: the form names the files, and
        // only a directory that exists and has a parent is cleaned up (an empty
        // path would otherwise mean the current directory).
        const QString path = ui->lineEdit_path->text().trimmed();
        QDir dir(path);
        if (!path.isEmpty() && dir.exists() && dir.cdUp()) {
            run.path = path;
            run.collectionFile =
                dir.absoluteFilePath(ui->lineEdit_name->text().trimmed() + QStringLiteral(".qrc"));
        }
    }
    if (!run.path.isEmpty()) {
        removeDefaultEmptyFiles(run.path);
        QFile::remove(run.collectionFile);
    }

    // The compiler's exit code alone is not enough: it reports success for a
    // package cut short by a full disk, or missing a file it found too big.
    // Without a run of our own there is no listing to check against.
    if (exitCode == 0 && (!ownRun || verifyPackage(run)))
        appendLog(tr("升级包生成成功"));
    else
        appendLog(tr("升级包生成失败"));
    setActionButtonsEnabled(true);
}

bool MainWindow::verifyPackage(const Run &run)
{
    const QString packageName = QFileInfo(run.packageFile).fileName();
    if (!packageTreeComplete(run.packageFile)) {
        appendLog(tr("升级包校验失败:%1").arg(packageName));
        return false;
    }
    // Opened the way its consumer will open it, under a root of its own so it
    // cannot shadow or be shadowed by the application's resources.
    const QString mapRoot = QStringLiteral("/upgrade-packager-check-%1").arg(m_runSerial);
    if (!QResource::registerResource(run.packageFile, mapRoot)) {
        appendLog(tr("升级包校验失败:%1").arg(packageName));
        return false;
    }
    const QString prefix = QLatin1Char(':') + mapRoot + QLatin1Char('/');
    bool complete = true;
    for (int i = 0; i < run.listedFiles.size(); ++i) {
        // Sizes come from the entries' headers; nothing is decompressed here.
        const QResource entry(prefix + run.listedFiles.at(i));
        if (!entry.isValid() || entry.uncompressedSize() != run.listedSizes.at(i)) {
            appendLog(tr("升级包校验失败:%1").arg(run.listedFiles.at(i)));
            complete = false;
            break;
        }
    }
    QResource::unregisterResource(run.packageFile, mapRoot);
    return complete;
}

void MainWindow::abortRun()
{
    if (!m_run.active)
        return;
    const Run run = takeRun();
    if (run.process) {
        run.process->disconnect(this);
        run.process->kill();
        run.process->waitForFinished(5000);
        delete run.process;
    }
    removeDefaultEmptyFiles(run.path);
    QFile::remove(run.collectionFile);
    // Whatever the compiler wrote so far is no package.
    QFile::remove(run.packageFile);
}

MainWindow::Run MainWindow::takeRun()
{
    // A new serial tells any signal still queued from the run's process that
    // its run is over.
    ++m_runSerial;
    return std::exchange(m_run, Run());
}

void MainWindow::setActionButtonsEnabled(bool enabled)
{
    ui->pushButton->setEnabled(enabled);
    ui->pushButton_2->setEnabled(enabled);
}
