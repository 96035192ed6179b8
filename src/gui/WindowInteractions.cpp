#include "MainWindow.h"
#include "PackagingRun.h"
#include "ui_MainWindow.h"

#include <QCloseEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QUrl>

void MainWindow::on_pushButton_clicked()
{
    // The chooser's answer always replaces the field, so cancelling empties it.
    ui->lineEdit_path->setText(QFileDialog::getExistingDirectory(
        this, QStringLiteral("输入路径"), ui->lineEdit_path->text(), QFileDialog::ShowDirsOnly));
    const QString path = ui->lineEdit_path->text().trimmed();
    if (!path.isEmpty() && !path.endsWith(QLatin1String("upgrade"), Qt::CaseSensitive)) {
        appendLog(tr("请选择目录名为upgrade的目录"));
        ui->lineEdit_path->clear();
    }
}

void MainWindow::on_editConfigBtn_clicked()
{
    const QString path = ui->lineEdit_path->text().trimmed();
    if (path.isEmpty())
        return;
    // A local-file URL keeps "#", "?", "%" and a drive letter part of the path.
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void MainWindow::on_textEdit_customContextMenuRequested(QPoint)
{
    QMenu menu(this);
    QAction *clear = menu.addAction(tr("清除"));
    connect(clear, &QAction::triggered, ui->textEdit, &QTextEdit::clear);
    menu.exec(QCursor::pos());
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void MainWindow::dropEvent(QDropEvent *event)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.isEmpty())
        return;
    const QString path = urls.first().toLocalFile();
    if (!path.endsWith(QLatin1String("upgrade"), Qt::CaseSensitive)) {
        appendLog(tr("请选择目录名为upgrade的目录"));
        ui->lineEdit_path->clear();
        event->ignore();
        return;
    }
    const QRect field(ui->lineEdit_path->mapTo(this, QPoint(0, 0)), ui->lineEdit_path->size());
    if (field.contains(event->pos()))
        ui->lineEdit_path->setText(path);
    event->acceptProposedAction();
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    if ((event->modifiers() & Qt::ControlModifier) && event->key() == Qt::Key_Delete) {
        // Cleared by code, not edited by the user: automatic naming stays on.
        ui->textEdit->clear();
        ui->lineEdit_name->clear();
        ui->lineEdit_path->clear();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Nothing of an unfinished run may stay in or beside the upgrade directory.
    m_engine->abort();
    QMainWindow::closeEvent(event);
}
