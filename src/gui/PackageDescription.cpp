/*
 * Ties the form's fields to the package description. readConfig fills the combo boxes and version
 * fields from the stored entries at start-up, and formValues reads them back for a run or for
 * writeConfig. The package name follows the product and the target version until the user edits
 * it.
 */
#include "PackageDescription.h"
#include "MainWindow.h"
#include "PackagingRun.h"
#include "ui_MainWindow.h"

#include <QComboBox>

namespace {

int currentData(const QComboBox *box)
{
    // An empty box, or an item without data, yields 0.
    return box->currentData(Qt::UserRole).toInt();
}

void selectByData(QComboBox *box, const QString &value)
{
    // When no item matches, findData gives -1 and the box is left with no selection.
    box->setCurrentIndex(box->findData(PackageDescription::numberOf(value), Qt::UserRole,
                                       Qt::MatchExactly | Qt::MatchCaseSensitive));
}

} // namespace

PackageDescription::Values MainWindow::formValues() const
{
    PackageDescription::Values values;
    values.platform = currentData(ui->cb_plat);
    values.product = currentData(ui->cb_id);
    values.updateDb = currentData(ui->cb_updateDb);
    // Trimmed, so spaces around a version never reach the description.
    values.versionFrom = ui->beforeVerlineEdit->text().trimmed();
    values.versionTo = ui->afterVerlineEdit->text().trimmed();
    return values;
}

void MainWindow::readConfig()
{
    // Start-up stays silent: a file that cannot be read leaves the defaults.
    PackageDescription::Entries entries;
    if (PackageDescription::read(PackageDescription::filePath(ui->lineEdit_path->text()),
                                 &entries) != PackageDescription::Status::Ok)
        return;

    // Entries apply as they come, so a repeated key ends on its last value.
    for (const auto &entry : qAsConst(entries)) {
        if (entry.first == PackageDescription::keyPlatform)
            selectByData(ui->cb_plat, entry.second);
        else if (entry.first == PackageDescription::keyProduct)
            selectByData(ui->cb_id, entry.second);
        else if (entry.first == PackageDescription::keyVersionFrom)
            ui->beforeVerlineEdit->setText(entry.second);
        else if (entry.first == PackageDescription::keyVersionTo)
            ui->afterVerlineEdit->setText(entry.second);
        else if (entry.first == PackageDescription::keyUpdateDb)
            selectByData(ui->cb_updateDb, entry.second);
    }
}

bool MainWindow::writeConfig()
{
    QString problem;
    if (PackagingRun::describe(ui->lineEdit_path->text(), formValues(), &problem))
        return true;
    // The describing call's reason goes to the log; the caller only sees false.
    appendLog(problem);
    return false;
}

void MainWindow::updatePackName()
{
    // Built from the label the box shows, not from its data number.
    ui->lineEdit_name->setText(
        PackageDescription::composeName(ui->cb_id->currentText(), ui->afterVerlineEdit->text()));
}

void MainWindow::slot_packNameEdited(QString)
{
    // Nothing in the window turns automatic naming back on.
    autoPackName = false;
}

void MainWindow::slot_afterVerEdited(QString)
{
    // While automatic naming is on, each edit of the target version renames the package.
    if (autoPackName)
        updatePackName();
}

void MainWindow::slot_idChanged(int)
{
    if (autoPackName)
        updatePackName();
}
