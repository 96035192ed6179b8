#include "MainWindow.h"
#include "PackagingRun.h"
#include "ui_MainWindow.h"

#include <QDir>
#include <QFile>

void MainWindow::on_pushButton_2_clicked()
{
    const PackagingRun::Settings settings = {ui->lineEdit_path->text(), ui->lineEdit_name->text(),
                                             formValues()};
    setActionButtonsEnabled(false);
    // The engine's finished() enables them again once a started run ends.
    if (!m_engine->start(settings))
        setActionButtonsEnabled(true);
}

bool MainWindow::makeRcc(const QString &path, const QString &name)
{
    return m_engine->startCompiler(path, name);
}

bool MainWindow::isPackaging() const
{
    return m_engine->isActive();
}

void MainWindow::makeEnd(int exitCode)
{
    if (m_engine->isActive()) {
        m_engine->end(exitCode);
        return;
    }

    // Not ending a run of this window's: the form names the files, and only a
    // directory that exists and has a parent is cleaned up (an empty path
    // would otherwise mean the current directory). Without a listing there is
    // nothing to check a package against.
    const QString path = ui->lineEdit_path->text().trimmed();
    QDir dir(path);
    if (!path.isEmpty() && dir.exists() && dir.cdUp()) {
        removeDefaultEmptyFiles(path);
        QFile::remove(
            dir.absoluteFilePath(ui->lineEdit_name->text().trimmed() + QStringLiteral(".qrc")));
    }
    appendLog(PackagingRun::text(exitCode == 0 ? "升级包生成成功" : "升级包生成失败"));
    setActionButtonsEnabled(true);
}

void MainWindow::setActionButtonsEnabled(bool enabled)
{
    ui->pushButton->setEnabled(enabled);
    ui->pushButton_2->setEnabled(enabled);
}
