#include "MainWindow.h"
#include "PackageDescription.h"
#include "PackagingRun.h"
#include "ui_MainWindow.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <cstdio>

// The look lives in a static library; the call below keeps the linker from
// dropping its resource object, whose own initialiser then registers ":/res/"
// before main() runs.
static bool registerResources()
{
    Q_INIT_RESOURCE(res);
    return true;
}
static const bool resourcesRegistered = registerResources();

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent), ui(new Ui_MainWindow), m_engine(new PackagingRun(this))
{
    // True before setupUi: the combo box's first item arrives through the
    // form's connections and must already produce an automatic name.
    autoPackName = true;
    ui->setupUi(this);

    ui->lineEdit_path->setReadOnly(true);
    setWindowIcon(QIcon(QStringLiteral(":/res/tarnwick.ico")));
    ui->textEdit->setReadOnly(true);
    // A drop over the path field must reach the window's own handlers.
    setAcceptDrops(true);
    ui->lineEdit_path->setAcceptDrops(false);

    const QString defaultPath = defaultUpgradePath(QCoreApplication::applicationDirPath());

    // The same lists the command line takes its labels from.
    for (const auto &choice : PackageDescription::products())
        ui->cb_id->addItem(tr(choice.label), choice.data);
    for (const auto &choice : PackageDescription::databaseChoices())
        ui->cb_updateDb->addItem(tr(choice.label), choice.data);
    for (const auto &choice : PackageDescription::platforms())
        ui->cb_plat->addItem(tr(choice.label), choice.data);

    connect(m_engine, &PackagingRun::message, this, &MainWindow::appendLog);
    connect(m_engine, &PackagingRun::finished, this, [this] { setActionButtonsEnabled(true); });
    connect(m_engine, &PackagingRun::compilerDiagnostics, this, [](const QByteArray &text) {
        std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    });

    ui->lineEdit_path->setText(defaultPath);

    readConfig();
}

MainWindow::~MainWindow()
{
    // While the form still exists: ending a run may still log.
    m_engine->abort();
    delete ui;
}

QString MainWindow::defaultUpgradePath(const QString &applicationDir)
{
    QDir dir(applicationDir);
    dir.cdUp();
    dir.cdUp();
    dir.cd(QStringLiteral("upgrade"));
    return dir.absolutePath();
}

QString MainWindow::applicationStyleSheet()
{
    // A missing sheet leaves the platform's look; that is not worth stopping for.
    QFile file(QStringLiteral(":/res/upgrade_style.qss"));
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
}

void MainWindow::appendLog(const QString &message)
{
    ui->textEdit->append(message);
}
