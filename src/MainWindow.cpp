#include "MainWindow.h"
#include "ui_MainWindow.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QIcon>

// The look lives in a static library; the call below keeps the linker from
// dropping its resource object, whose own initialiser then registers ":/res/"
// before main() runs.
static bool registerResources()
{
    Q_INIT_RESOURCE(res);
    return true;
}
static const bool resourcesRegistered = registerResources();

const QString MainWindow::placeholderName =
    QStringLiteral("kbd_upgrade_abcdefghigklmnopqrstuvwxyz.txt");

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), ui(new Ui_MainWindow)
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

    ui->cb_id->addItem(tr("ZENT"), 40);
    ui->cb_id->addItem(tr("KAVO"), 41);
    ui->cb_id->addItem(tr("Quorvane"), 42);
    ui->cb_id->addItem(tr("HOLM"), 43);
    ui->cb_id->addItem(tr("VIRM"), 44);

    ui->cb_updateDb->addItem(tr("否"), 0);
    ui->cb_updateDb->addItem(tr("是"), 1);

    ui->cb_plat->addItem(tr("不区分"), 0);
    ui->cb_plat->addItem(tr("Windows"), 1);
    ui->cb_plat->addItem(tr("Linux"), 2);
    ui->cb_plat->addItem(tr("Kylin"), 3);

    ui->lineEdit_path->setText(defaultPath);

    readConfig();
}

MainWindow::~MainWindow()
{
    abortRun();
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
