/*
 * Drives MainWindow through its directory chooser, drops, drag entry, clearing shortcut, log
 * context menu and open-directory button, checking the path field, name field and log lines
 * afterwards. Widgets are found by object name through helpers, and logLines reads the log's text
 * back as lines. Dialogs and popups are handled through whenShown: it is given a lambda that finds
 * the widget and another that acts on it, and sets a flag once it ran. It is arranged before the
 * triggering click because the dialog is dealt with while that click is still running.
 */
#include "testutil.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMenu>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTimer>

using namespace TestUtil;

// Records every URL handed to its open slot; registered as the handler for file URLs, it receives
// what the window asks the desktop to open instead of launching anything.
class UrlCatcher : public QObject
{
    Q_OBJECT
public slots:
    void open(const QUrl &url) { urls << url; }

public:
    QList<QUrl> urls;
};

class tst_WindowInteractions : public QObject
{
    Q_OBJECT

private slots:
    void chooser_data();
    void chooser();
    void drops_data();
    void drops();
    void dragNeedsUrls();
    void keys_data();
    void keys();
    void logMenu_data();
    void logMenu();
    void openDirectory();
};

void tst_WindowInteractions::chooser_data()
{
    // The second row differs only in letter case; it is refused, so the directory name must match
    // exactly.
    QTest::addColumn<QString>("choice"); // empty: cancel
    QTest::addColumn<bool>("fieldKeepsChoice");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("upgrade") << "upgrade" << true << QStringList();
    QTest::newRow("Upgrade") << "Upgrade" << false << QStringList{"请选择目录名为upgrade的目录"};
    // Cancelling empties the field even though it held a path before.
    QTest::newRow("cancel") << "" << false << QStringList();
}

void tst_WindowInteractions::chooser()
{
    QFETCH(QString, choice);
    QFETCH(bool, fieldKeepsChoice);
    QFETCH(QStringList, lines);

    QTemporaryDir tmp;
    QVERIFY(applyOps(tmp.path(), {"mkdir upgrade", "mkdir Upgrade"}));
    const QString chosen = QDir(tmp.path()).absoluteFilePath(choice);

    MainWindow window;
    // The fields are filled first so the test shows that choosing a directory touches only the
    // path field.
    lineEdit(window, "lineEdit_path")->setText(tmp.path() + QStringLiteral("/upgrade"));
    lineEdit(window, "lineEdit_name")->setText(QStringLiteral("name"));
    lineEdit(window, "beforeVerlineEdit")->setText(QStringLiteral("V1_A"));

    QString caption;
    bool shown = false;
    whenShown<QFileDialog>(
        this, [] { return qobject_cast<QFileDialog *>(QApplication::activeModalWidget()); },
        [&](QFileDialog *dialog) {
            // Captured inside the callback because the dialog is gone by the time the click
            // returns.
            caption = dialog->windowTitle();
            if (choice.isEmpty()) {
                dialog->reject();
            } else {
                // The dialog opens on whatever directory the window picks; setting it here makes
                // accepting return the row's choice.
                dialog->setDirectory(chosen);
                QMetaObject::invokeMethod(dialog, "accept");
            }
        },
        &shown);
    QTest::mouseClick(button(window, "pushButton"), Qt::LeftButton);
    QVERIFY2(shown, "no directory chooser appeared");

    QCOMPARE(caption, QStringLiteral("输入路径"));
    // A refused choice clears the field rather than keeping the old path, as does cancelling.
    QCOMPARE(lineEdit(window, "lineEdit_path")->text(), fieldKeepsChoice ? chosen : QString());
    QCOMPARE(logLines(window), lines);
    // Name and version stay as typed in every row, including the refused one.
    QCOMPARE(lineEdit(window, "lineEdit_name")->text(), QStringLiteral("name"));
    QCOMPARE(lineEdit(window, "beforeVerlineEdit")->text(), QStringLiteral("V1_A"));
}

void tst_WindowInteractions::drops_data()
{
    // Paths beginning with '/' after substitution become file URLs; anything else is parsed as a
    // URL as written.
    QTest::addColumn<QStringList>("urls"); // "<tmp>" stands for the temporary directory
    QTest::addColumn<bool>("onField");
    QTest::addColumn<QString>("field"); // "<start>": unchanged
    QTest::addColumn<bool>("refused");

    QTest::newRow("upgrade on the field")
        << QStringList{"<tmp>/upgrade"} << true << "<tmp>/upgrade" << false;
    // An accepted drop away from the field is not refused, yet it leaves the path unchanged; only
    // a drop on the field sets it.
    QTest::newRow("upgrade elsewhere")
        << QStringList{"<tmp>/upgrade"} << false << "<start>" << false;
    QTest::newRow("other on the field") << QStringList{"<tmp>/other"} << true << "" << true;
    // A refused drop clears the field and logs the message wherever it lands.
    QTest::newRow("other elsewhere") << QStringList{"<tmp>/other"} << false << "" << true;
    // The trailing slash names the same directory but is still refused.
    QTest::newRow("trailing slash") << QStringList{"<tmp>/upgrade/"} << true << "" << true;
    // Only the first URL is judged; later ones neither help nor hurt.
    QTest::newRow("several, first counts")
        << QStringList{"<tmp>/upgrade", "<tmp>/other"} << true << "<tmp>/upgrade" << false;
    QTest::newRow("several, first refused")
        << QStringList{"<tmp>/other", "<tmp>/upgrade"} << true << "" << true;
    QTest::newRow("not a local file")
        << QStringList{"https://example.org/upgrade"} << true << "" << true;
}

void tst_WindowInteractions::drops()
{
    QFETCH(QStringList, urls);
    QFETCH(bool, onField);
    QFETCH(QString, field);
    QFETCH(bool, refused);

    QTemporaryDir tmp;
    QVERIFY(applyOps(tmp.path(), {"mkdir upgrade", "mkdir other"}));
    QList<QUrl> dropped;
    for (QString url : urls) {
        url.replace(QStringLiteral("<tmp>"), tmp.path());
        dropped << (url.startsWith(QLatin1Char('/')) ? QUrl::fromLocalFile(url) : QUrl(url));
    }
    field.replace(QStringLiteral("<tmp>"), tmp.path());
    // Need not exist; it only has to be recognisable when a drop must leave the field alone.
    const QString start = QStringLiteral("/start/upgrade");
    if (field == QLatin1String("<start>"))
        field = start;

    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QLineEdit *path = lineEdit(window, "lineEdit_path");
    path->setText(start);
    QWidget *target = onField ? static_cast<QWidget *>(path) : child<QTextEdit>(window, "textEdit");
    // The field's corner counts as on the field.
    const QPoint pos = target->mapTo(&window, onField ? QPoint(0, 0) : target->rect().center());

    QMimeData mime;
    mime.setUrls(dropped);
    QDropEvent drop(pos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // Cleared first so that isAccepted reports only what the window decided.
    drop.ignore();
    // Straight to the window: outside a real drag the application would not
    // deliver a drop at all.
    static_cast<QObject &>(window).event(&drop);

    QCOMPARE(path->text(), field);
    QCOMPARE(drop.isAccepted(), !refused);
    QCOMPARE(logLines(window),
             refused ? QStringList{"请选择目录名为upgrade的目录"} : QStringList());
}

void tst_WindowInteractions::dragNeedsUrls()
{
    MainWindow window;
    QMimeData text;
    text.setText(QStringLiteral("/tmp/upgrade"));
    QDragEnterEvent withoutUrls(QPoint(1, 1), Qt::CopyAction, &text, Qt::LeftButton,
                                Qt::NoModifier);
    QApplication::sendEvent(&window, &withoutUrls);
    // Text alone, even when it reads like a path, is not enough to start a drag.
    QVERIFY(!withoutUrls.isAccepted());

    QMimeData urls;
    urls.setUrls({QUrl(QStringLiteral("https://example.org/x"))});
    QDragEnterEvent withUrls(QPoint(1, 1), Qt::CopyAction, &urls, Qt::LeftButton, Qt::NoModifier);
    // Any URL list is taken at drag entry, even a remote one; judging it is left to the drop.
    withUrls.ignore();
    QApplication::sendEvent(&window, &withUrls);
    QVERIFY(withUrls.isAccepted());
}

void tst_WindowInteractions::keys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<bool>("clears");
    QTest::newRow("Ctrl+Delete") << int(Qt::Key_Delete)
                                 << Qt::KeyboardModifiers(Qt::ControlModifier) << true;
    // An extra Shift does not stop the shortcut; Delete without Ctrl, or Ctrl with Backspace, does
    // nothing.
    QTest::newRow("Ctrl+Shift+Delete")
        << int(Qt::Key_Delete) << Qt::KeyboardModifiers(Qt::ControlModifier | Qt::ShiftModifier)
        << true;
    QTest::newRow("Delete alone") << int(Qt::Key_Delete) << Qt::KeyboardModifiers() << false;
    QTest::newRow("Ctrl+Backspace")
        << int(Qt::Key_Backspace) << Qt::KeyboardModifiers(Qt::ControlModifier) << false;
}

void tst_WindowInteractions::keys()
{
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(bool, clears);

    MainWindow window;
    lineEdit(window, "lineEdit_path")->setText(QStringLiteral("/x/upgrade"));
    window.findChild<QTextEdit *>(QStringLiteral("textEdit"))->append(QStringLiteral("line"));
    // Read back rather than assumed, since the window may fill the name on its own at start-up.
    const QString name = lineEdit(window, "lineEdit_name")->text();
    QTest::keyClick(&window, Qt::Key(key), modifiers);

    QCOMPARE(lineEdit(window, "lineEdit_path")->text(),
             clears ? QString() : QStringLiteral("/x/upgrade"));
    QCOMPARE(lineEdit(window, "lineEdit_name")->text(), clears ? QString() : name);
    QCOMPARE(logLines(window), clears ? QStringList() : QStringList{"line"});
    // Still named automatically.
    combo(window, "cb_id")->setCurrentIndex(1);
    QCOMPARE(lineEdit(window, "lineEdit_name")->text(), QStringLiteral("KAVO7720M__x64()_upgrade"));
}

void tst_WindowInteractions::logMenu_data()
{
    QTest::addColumn<bool>("choose");
    QTest::newRow("清除 chosen") << true;
    QTest::newRow("menu dismissed") << false;
}

void tst_WindowInteractions::logMenu()
{
    QFETCH(bool, choose);
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *log = child<QTextEdit>(window, "textEdit");
    log->append(QStringLiteral("first"));
    log->append(QStringLiteral("second"));

    QStringList entries;
    bool shown = false;
    whenShown<QMenu>(
        this, [] { return qobject_cast<QMenu *>(QApplication::activePopupWidget()); },
        [&](QMenu *menu) {
            for (QAction *action : menu->actions())
                entries << action->text();
            if (choose) {
                // Down highlights the single entry from no current item, and Return triggers it.
                QTest::keyClick(menu, Qt::Key_Down);
                QTest::keyClick(menu, Qt::Key_Return);
            } else {
                QTest::keyClick(menu, Qt::Key_Escape);
            }
        },
        &shown);
    // Emitting the signal opens the menu the way a right-click would, without depending on the
    // platform's click handling.
    emit log->customContextMenuRequested(QPoint(5, 5));
    QVERIFY2(shown, "no menu appeared");

    QCOMPARE(entries, QStringList{"清除"});
    QCOMPARE(logLines(window), choose ? QStringList() : (QStringList{"first", "second"}));
    // Retried, because a dismissed menu may only be deleted once the event loop runs; none may be
    // left as a child of the window.
    QTRY_COMPARE(window.findChildren<QMenu *>().size(), 0);
}

void tst_WindowInteractions::openDirectory()
{
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    QTemporaryDir tmp;
    // Spaces, '#', '%' and '?' would be misread if the URL were built as text, so the path must
    // come back unchanged from the URL.
    const QString path = tmp.path() + QStringLiteral("/release #2 100%?/upgrade");
    QVERIFY(QDir().mkpath(path));

    MainWindow window;
    // Surrounding spaces are trimmed before the path is used.
    lineEdit(window, "lineEdit_path")->setText(QStringLiteral(" ") + path + QStringLiteral(" "));
    button(window, "editConfigBtn")->click();
    QCOMPARE(catcher.urls.size(), 1);
    QCOMPARE(catcher.urls.first().toLocalFile(), path);

    lineEdit(window, "lineEdit_path")->clear();
    button(window, "editConfigBtn")->click();
    // An empty field opens nothing, so the count stays at one.
    QCOMPARE(catcher.urls.size(), 1);
    // Removed so the registration does not outlive the catcher object.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

QTEST_MAIN(tst_WindowInteractions)
#include "tst_windowinteractions.moc"
