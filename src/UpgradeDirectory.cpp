#include "MainWindow.h"
#include "ui_MainWindow.h"

#include <QDebug>
#include <QDir>
#include <QFile>

namespace {

// Both walks see a directory exactly as the package listing does: visible
// regular files only, and only real subdirectories. Hidden files and links
// to files carry nothing into the package, and a link to a directory is never
// entered, so the walk can neither leave the tree nor run in a circle.
QFileInfoList visibleFiles(const QDir &dir)
{
    return dir.entryInfoList(QDir::Files | QDir::NoSymLinks, QDir::NoSort);
}

QFileInfoList realSubdirectories(const QDir &dir)
{
    return dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::NoSort);
}

} // namespace

bool MainWindow::checkUpgradeDir(const QString &path)
{
    QDir cursor(path);
    if (!cursor.exists()) {
        appendLog(tr("目标路径:%1不存在").arg(path));
        return false;
    }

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
        if (!cursor.cd(name)) {
            appendLog(tr("目标路径:%1不存在").arg(name));
            return false;
        }
        for (int i = 0; i < step.climb; ++i)
            cursor.cdUp();
    }

    // The listing is compared by exact name, so a readme in other letter case
    // is missing even where the file system ignores case.
    const QStringList files = cursor.entryList(QDir::Files | QDir::NoSymLinks, QDir::NoSort);
    for (const QString &required :
         {QStringLiteral("readme.txt"), QStringLiteral("upgrade_config.xml")}) {
        if (!files.contains(required, Qt::CaseSensitive)) {
            appendLog(tr("目标路径:%1不存在").arg(required));
            return false;
        }
    }
    return true;
}

bool MainWindow::addDefaultEmptyDir(const QString &path)
{
    const QDir dir(path);
    if (!dir.exists()) {
        appendLog(tr("目标路径:%1不存在").arg(path));
        return false;
    }

    const QFileInfoList subdirectories = realSubdirectories(dir);
    if (subdirectories.isEmpty() && visibleFiles(dir).isEmpty()) {
        qDebug() << dir.absolutePath();
        // Addressed by its full path, so the placeholder can only ever land in
        // this directory, whatever the process's current directory is.
        const QString placeholder = dir.absoluteFilePath(placeholderName);
        const QByteArray content = placeholderName.chopped(4).toUtf8();
        QFile file(placeholder);
        const bool written = file.open(QIODevice::WriteOnly | QIODevice::Text) &&
                             file.write(content) == content.size() && file.flush();
        file.close();
        if (!written || file.error() != QFileDevice::NoError) {
            // Without its placeholder the directory would silently be missing
            // from the package.
            appendLog(tr("无法写入文件:%1").arg(QDir::toNativeSeparators(placeholder)));
            return false;
        }
        return true;
    }

    for (const QFileInfo &subdirectory : subdirectories) {
        if (!addDefaultEmptyDir(subdirectory.absoluteFilePath()))
            return false;
    }
    return true;
}

QFileInfoList MainWindow::getDefaultEmptyFiles(const QString &path)
{
    const QDir dir(path);
    QFileInfoList found;
    // Placeholders are found by name alone, so one the user left behind, or one
    // a failed run could not take away, goes too.
    for (const QFileInfo &file : visibleFiles(dir)) {
        if (file.fileName() == placeholderName)
            found.append(file);
    }
    for (const QFileInfo &subdirectory : realSubdirectories(dir))
        found += getDefaultEmptyFiles(subdirectory.absoluteFilePath());
    return found;
}

void MainWindow::removeDefaultEmptyFiles(const QString &path)
{
    for (const QFileInfo &file : getDefaultEmptyFiles(path))
        QFile::remove(file.absoluteFilePath());
}
