#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include "UpgradeTree.h"

#include <QFileInfoList>
#include <QMainWindow>

class PackagingRun;
class Ui_MainWindow;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QKeyEvent;
namespace PackageDescription {
struct Values;
}

// The one window of the tool: the form and the log over the packaging engine
// in src/core, which does the work. Its members are defined by concern:
//   MainWindow.cpp          form, construction, destruction
//   WindowInteractions.cpp  browse, open, drop, Ctrl+Delete, log menu
//   UpgradeDirectory.cpp    layout check and empty-directory placeholders
//   PackageDescription.cpp  upgrade_config.xml and the automatic package name
//   PackageBuild.cpp        the start button's run, the collection file, rcc
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Where the window looks for an upgrade directory when it opens: two levels
    // above the application's directory, then into "upgrade", each step taken
    // only where its destination exists.
    static QString defaultUpgradePath(const QString &applicationDir);

    // The application's style sheet from the embedded resources, decoded as
    // UTF-8 (which drops its byte-order mark); empty when it cannot be read.
    static QString applicationStyleSheet();

    static inline const QString &placeholderName = UpgradeTree::placeholderName;

    bool checkUpgradeDir(const QString &path);
    bool addDefaultEmptyDir(const QString &path);
    QFileInfoList getDefaultEmptyFiles(const QString &path);
    void removeDefaultEmptyFiles(const QString &path);

    void readConfig();
    bool writeConfig();
    void updatePackName();

    bool makeRcc(const QString &path, const QString &name);
    bool isPackaging() const;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();
    void on_editConfigBtn_clicked();
    void on_textEdit_customContextMenuRequested(QPoint pos);
    void slot_packNameEdited(QString);
    void slot_afterVerEdited(QString);
    void slot_idChanged(int);

public slots:
    void makeEnd(int exitCode);

private:
    void appendLog(const QString &message);
    void setActionButtonsEnabled(bool enabled);
    PackageDescription::Values formValues() const;

    Ui_MainWindow *ui;
    bool autoPackName;
    PackagingRun *m_engine;
};

#endif // MAINWINDOW_H
