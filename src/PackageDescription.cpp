#include "MainWindow.h"
#include "ui_MainWindow.h"

#include <QComboBox>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QSaveFile>
#include <QTextStream>

namespace {

const QString keyPlatform = QStringLiteral("upgrade_type");
const QString keyProduct = QStringLiteral("software_product_id");
const QString keyVersionFrom = QStringLiteral("software_version_from");
const QString keyVersionTo = QStringLiteral("software_version_to");
const QString keyUpdateDb = QStringLiteral("if_upgrade_db");
const QString keyExePath = QStringLiteral("exe_path");

QString configFilePath(const QString &upgradeDir)
{
    return QStringLiteral("%1%2%3").arg(upgradeDir.trimmed(), QString(QDir::separator()),
                                        QStringLiteral("upgrade_config.xml"));
}

// The entries the tool knows live in the first child of "root", and only when
// that child is an element named "module"; anything else there means the file
// was prepared for something else and its entries are not ours to touch.
QDomElement moduleElement(const QDomDocument &doc)
{
    const QDomElement module = doc.documentElement().firstChild().toElement();
    return module.tagName() == QLatin1String("module") ? module : QDomElement();
}

int currentData(const QComboBox *box)
{
    return box->currentData(Qt::UserRole).toInt();
}

void selectByData(QComboBox *box, const QString &value)
{
    // Lenient like a hand-edited file deserves: white space and a sign are
    // fine, anything else reads as 0.
    const int number = value.trimmed().toInt();
    box->setCurrentIndex(
        box->findData(number, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive));
}

QString exePathFor(int platform)
{
    switch (platform) {
    case 2:
        return QStringLiteral("centos7_debug");
    case 3:
        return QStringLiteral("kylin10d_debug");
    default:
        return QStringLiteral("windows10_debug");
    }
}

} // namespace

void MainWindow::readConfig()
{
    QFile file(configFilePath(ui->lineEdit_path->text()));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    QDomDocument doc;
    if (!doc.setContent(&file))
        return;
    file.close();
    if (doc.documentElement().tagName() != QLatin1String("root"))
        return;
    const QDomElement module = moduleElement(doc);
    if (module.isNull())
        return;

    // Entries apply as they come, so a repeated key ends on its last value.
    for (QDomNode node = module.firstChild(); !node.isNull(); node = node.nextSibling()) {
        const QDomElement entry = node.toElement();
        const QString key = entry.attribute(QStringLiteral("key"));
        const QString value = entry.attribute(QStringLiteral("value"));
        if (key == keyPlatform)
            selectByData(ui->cb_plat, value);
        else if (key == keyProduct)
            selectByData(ui->cb_id, value);
        else if (key == keyVersionFrom)
            ui->beforeVerlineEdit->setText(value);
        else if (key == keyVersionTo)
            ui->afterVerlineEdit->setText(value);
        else if (key == keyUpdateDb)
            selectByData(ui->cb_updateDb, value);
    }
}

void MainWindow::writeConfig()
{
    const QString before = ui->beforeVerlineEdit->text().trimmed();
    const QString after = ui->afterVerlineEdit->text().trimmed();
    const QString path = configFilePath(ui->lineEdit_path->text());

    // Opened for reading only: a file that is missing now stays missing rather
    // than travelling in the package as an empty description.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    QDomDocument doc;
    const bool parsed = doc.setContent(&file);
    file.close();
    if (!parsed || doc.documentElement().tagName() != QLatin1String("root"))
        return;

    const QDomElement module = moduleElement(doc);
    const int platform = currentData(ui->cb_plat);
    for (QDomNode node = module.firstChild(); !node.isNull(); node = node.nextSibling()) {
        QDomElement entry = node.toElement();
        const QString key = entry.attribute(QStringLiteral("key"));
        const QString valueName = QStringLiteral("value");
        if (key == keyPlatform)
            entry.setAttribute(valueName, platform);
        else if (key == keyProduct)
            entry.setAttribute(valueName, currentData(ui->cb_id));
        else if (key == keyVersionFrom)
            entry.setAttribute(valueName, before);
        else if (key == keyVersionTo)
            entry.setAttribute(valueName, after);
        else if (key == keyUpdateDb)
            entry.setAttribute(valueName, currentData(ui->cb_updateDb));
        else if (key == keyExePath)
            entry.setAttribute(valueName, exePathFor(platform));
    }

    QByteArray text;
    {
        QTextStream stream(&text, QIODevice::WriteOnly);
        stream.setCodec("UTF-8");
        doc.save(stream, 4, QDomNode::EncodingFromTextStream);
    }

    // The description travels in the package: it is replaced whole or not at
    // all, never left cut short by a full disk.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text))
        return;
    out.write(text);
    out.commit();
}

void MainWindow::updatePackName()
{
    const QString product = ui->cb_id->currentText();
    const QStringList parts =
        ui->afterVerlineEdit->text().trimmed().split(QLatin1Char('_'), Qt::KeepEmptyParts);
    const bool twoParts = parts.size() == 2;
    const QString name =
        QStringLiteral("7720M_%1_x64(%2)_upgrade")
            .arg(twoParts ? parts.at(0) : QString(), twoParts ? parts.at(1) : QString());
    ui->lineEdit_name->setText(product + name);
}

void MainWindow::slot_packNameEdited(QString)
{
    autoPackName = false;
}

void MainWindow::slot_afterVerEdited(QString)
{
    if (autoPackName)
        updatePackName();
}

void MainWindow::slot_idChanged(int)
{
    if (autoPackName)
        updatePackName();
}
