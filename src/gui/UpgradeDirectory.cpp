#include "MainWindow.h"
#include "PackagingRun.h"

#include <QFileInfo>

bool MainWindow::checkUpgradeDir(const QString &path)
{
    const QString missing = UpgradeTree::missingEntry(path);
    if (missing.isEmpty())
        return true;
    appendLog(PackagingRun::missingMessage(missing));
    return false;
}

bool MainWindow::addDefaultEmptyDir(const QString &path)
{
    UpgradeTree::Listing listing;
    QString problem;
    if (PackagingRun::place(path, &listing, &problem))
        return true;
    appendLog(problem);
    return false;
}

QFileInfoList MainWindow::getDefaultEmptyFiles(const QString &path)
{
    QFileInfoList found;
    for (const QString &placeholder : UpgradeTree::walk(path).placeholders)
        found.append(QFileInfo(placeholder));
    return found;
}

void MainWindow::removeDefaultEmptyFiles(const QString &path)
{
    // Placeholders are found by name alone, so one the user left behind, or
    // one an earlier run could not take away, goes too.
    UpgradeTree::removePlaceholders(UpgradeTree::walk(path));
}
