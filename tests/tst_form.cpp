/*
 * Checks, with Qt Test, the form MainWindow builds when it is constructed: where each named widget
 * sits in the central grid, the items and user data of the three combo boxes, window and widget
 * properties, the methods the class declares, the default upgrade path, the style sheet resource
 * and the bundled images. Each data-driven case pairs a _data method, which adds columns and rows,
 * with a test method that fetches those columns by the same names. Tests that need a window build
 * their own MainWindow. The only shared state is the application style sheet, which styleSheet
 * sets and then clears again.
 */
#include "testutil.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QStatusBar>
#include <QTemporaryDir>

using namespace TestUtil;

// QTEST_MAIN runs these private slots in declaration order; when a slot has a matching _data slot,
// that slot runs first and the test then runs once per row.
class tst_Form : public QObject
{
    Q_OBJECT

private slots:
    void gridPlacement_data();
    void gridPlacement();
    void comboItems_data();
    void comboItems();
    void windowProperties();
    void defaultPath_data();
    void defaultPath();
    void styleSheet();
    void resources_data();
    void resources();
};

// Each row names a widget, its class and the grid cell it occupies. A widget packed in a
// horizontal layout also gets that layout's name and its own index in it. Row and column then give
// the cell of the layout: cb_plat is item 2 of horizontalLayout_3, and that layout fills cell (1,
// 1).
void tst_Form::gridPlacement_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("columnSpan");
    QTest::addColumn<QString>("rowLayout"); // empty: the widget sits in the grid itself
    QTest::addColumn<int>("positionInRow");

    // The row's tag and its name column are the same string, so a failure report names the widget
    // directly.
    const auto row = [](const char *name, const char *cls, int r, int c, int span,
                        const char *layout, int pos) {
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(cls) << r << c
                            << span << QString::fromLatin1(layout) << pos;
    };
    row("label", "QLabel", 0, 0, 1, "", -1);
    row("lineEdit_path", "QLineEdit", 0, 1, 1, "horizontalLayout_2", 0);
    row("pushButton", "QPushButton", 0, 1, 1, "horizontalLayout_2", 1);
    row("editConfigBtn", "QPushButton", 0, 1, 1, "horizontalLayout_2", 2);
    row("label_6", "QLabel", 1, 0, 1, "", -1);
    row("cb_id", "QComboBox", 1, 1, 1, "horizontalLayout_3", 0);
    row("label_8", "QLabel", 1, 1, 1, "horizontalLayout_3", 1);
    row("cb_plat", "QComboBox", 1, 1, 1, "horizontalLayout_3", 2);
    row("label_7", "QLabel", 1, 1, 1, "horizontalLayout_3", 3);
    row("cb_updateDb", "QComboBox", 1, 1, 1, "horizontalLayout_3", 4);
    row("label_4", "QLabel", 2, 0, 1, "", -1);
    row("beforeVerlineEdit", "QLineEdit", 2, 1, 1, "horizontalLayout_4", 0);
    row("label_5", "QLabel", 2, 1, 1, "horizontalLayout_4", 1);
    row("afterVerlineEdit", "QLineEdit", 2, 1, 1, "horizontalLayout_4", 2);
    row("label_2", "QLabel", 3, 0, 1, "", -1);
    row("lineEdit_name", "QLineEdit", 3, 1, 1, "", -1);
    row("label_3", "QLabel", 4, 0, 1, "", -1);
    row("pushButton_2", "QPushButton", 4, 1, 1, "horizontalLayout", 1);
    // textEdit is the only widget that spans both columns; it fills row 5 from column 0.
    row("textEdit", "QTextEdit", 5, 0, 2, "", -1);
}

// The grid's shape is checked first, 6 rows by 2 columns inside the central widget, and only then
// the single widget. QLayout::indexOf finds only direct items, so for a widget inside a row layout
// the index is looked up for the layout instead.
void tst_Form::gridPlacement()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(int, columnSpan);
    QFETCH(QString, rowLayout);
    QFETCH(int, positionInRow);

    MainWindow window;
    auto *grid = window.findChild<QGridLayout *>(QStringLiteral("gridLayout"));
    QVERIFY(grid);
    QCOMPARE(grid->parentWidget(), window.centralWidget());
    QCOMPARE(window.centralWidget()->objectName(), QStringLiteral("centralwidget"));
    QCOMPARE(grid->rowCount(), 6);
    QCOMPARE(grid->columnCount(), 2);

    QWidget *widget = window.findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    // Even widgets inside nested layouts have the central widget as parent, because a layout
    // reparents its widgets to the widget that holds the top layout.
    QCOMPARE(widget->parentWidget(), window.centralWidget());

    int index = grid->indexOf(widget);
    if (!rowLayout.isEmpty()) {
        auto *layout = window.findChild<QHBoxLayout *>(rowLayout);
        QVERIFY(layout);
        // The position inside the horizontal layout is exact, so inserting a spacer or another
        // widget before an entry moves every later index.
        QCOMPARE(layout->indexOf(widget), positionInRow);
        index = grid->indexOf(layout);
    }
    // This fails when neither the widget nor its row layout is a direct item of the grid.
    QVERIFY(index >= 0);
    int r, c, rs, cs;
    grid->getItemPosition(index, &r, &c, &rs, &cs);
    QCOMPARE(r, row);
    QCOMPARE(c, column);
    // Every expected item spans one row, so row span is not a data column.
    QCOMPARE(rs, 1);
    QCOMPARE(cs, columnSpan);
}

// One table per combo is expanded into one row per item, tagged like "cb_plat 2". The texts and
// data lists are matched by index, so each pair must have the same length, or c.data.at(i) goes
// out of range.
void tst_Form::comboItems_data()
{
    QTest::addColumn<QString>("combo");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("data");

    const struct
    {
        const char *combo;
        QStringList texts;
        QList<int> data;
    } combos[] = {
        {"cb_id", {"ZENT", "KAVO", "Quorvane", "HOLM", "VIRM"}, {40, 41, 42, 43, 44}},
        {"cb_updateDb", {"否", "是"}, {0, 1}},
        {"cb_plat", {"不区分", "Windows", "Linux", "Kylin"}, {0, 1, 2, 3}},
    };
    for (const auto &c : combos) {
        for (int i = 0; i < c.texts.size(); ++i)
            QTest::addRow("%s %d", c.combo, i)
                << QString::fromLatin1(c.combo) << i << c.texts.at(i) << c.data.at(i);
    }
}

void tst_Form::comboItems()
{
    QFETCH(QString, combo);
    QFETCH(int, index);
    QFETCH(QString, text);
    QFETCH(int, data);

    MainWindow window;
    QComboBox *box = window.findChild<QComboBox *>(combo);
    QVERIFY(box);
    QVERIFY(!box->isEditable());
    QCOMPARE(box->itemText(index), text);
    // The data under Qt::UserRole must be stored as an int; toInt alone would also accept a string
    // that converts.
    QCOMPARE(box->itemData(index, Qt::UserRole).type(), QVariant::Int);
    QCOMPARE(box->itemData(index, Qt::UserRole).toInt(), data);
    QCOMPARE(box->currentIndex(), 0); // no configuration file next to the tests
}

// Checks fixed properties set during construction, then compares the exact list of methods
// MainWindow adds to the meta-object.
void tst_Form::windowProperties()
{
    MainWindow window;
    QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(window.windowTitle(), QStringLiteral("生成升级包"));
    QCOMPARE(window.size(), QSize(629, 409));
    // Only checks that an icon was set; the icon file itself is checked in resources.
    QVERIFY(!window.windowIcon().isNull());
    QVERIFY(window.acceptDrops());

    QLineEdit *path = lineEdit(window, "lineEdit_path");
    QVERIFY(path->isReadOnly());
    QVERIFY(!path->acceptDrops());
    auto *log = child<QTextEdit>(window, "textEdit");
    QVERIFY(log->isReadOnly());
    QCOMPARE(log->contextMenuPolicy(), Qt::CustomContextMenu);
    QVERIFY(log->toPlainText().isEmpty());

    // alignment() is compared as exact flags, so all three flags must be set and no others.
    const Qt::Alignment right = Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter;
    QCOMPARE(child<QLabel>(window, "label_8")->alignment(), right);
    QCOMPARE(child<QLabel>(window, "label_7")->alignment(), right);
    const QSizePolicy logCaption = child<QLabel>(window, "label_3")->sizePolicy();
    QCOMPARE(logCaption.horizontalPolicy(), QSizePolicy::Preferred);
    QCOMPARE(logCaption.verticalPolicy(), QSizePolicy::Fixed);

    // A QMap keyed by const char * orders its entries by pointer value, so the iteration order is
    // arbitrary, but every caption is still visited once.
    const QMap<const char *, QString> captions = {
        {"label", "目标路径"},         {"label_6", "产品类型"}, {"label_8", "是否区分平台"},
        {"label_7", "是否升级数据库"}, {"label_4", "支持版本"}, {"label_5", "升级后版本"},
        {"label_2", "升级包名"},       {"label_3", "日志"}};
    for (auto it = captions.cbegin(); it != captions.cend(); ++it)
        QCOMPARE(child<QLabel>(window, it.key())->text(), it.value());
    QCOMPARE(button(window, "pushButton")->text(), QStringLiteral("浏览"));
    QCOMPARE(button(window, "editConfigBtn")->text(), QStringLiteral("打开目录"));
    QCOMPARE(button(window, "pushButton_2")->text(), QStringLiteral("开始打包"));
    for (const char *name : {"pushButton", "editConfigBtn", "pushButton_2"})
        QVERIFY(button(window, name)->isEnabled());

    // Counting from methodOffset skips the methods inherited from QMainWindow and lists only the
    // signals, slots and invokables MainWindow itself declares. The list is compared in order, so
    // it follows declaration order.
    QStringList slotNames;
    const QMetaObject *meta = window.metaObject();
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i)
        slotNames << QString::fromLatin1(meta->method(i).methodSignature());
    QCOMPARE(slotNames, (QStringList{"on_pushButton_clicked()", "on_pushButton_2_clicked()",
                                     "on_editConfigBtn_clicked()",
                                     "on_textEdit_customContextMenuRequested(QPoint)",
                                     "slot_packNameEdited(QString)", "slot_afterVerEdited(QString)",
                                     "slot_idChanged(int)", "makeEnd(int)"}));

    // The form has neither a menu bar nor a status bar.
    QVERIFY(!window.menuWidget());
    QVERIFY(!window.findChild<QStatusBar *>());
    // The name field is already filled on construction; this is its exact expected text with the
    // default selections.
    QCOMPARE(lineEdit(window, "lineEdit_name")->text(), QStringLiteral("ZENT7720M__x64()_upgrade"));
}

void tst_Form::defaultPath_data()
{
    QTest::addColumn<bool>("upgradeExists");
    QTest::newRow("upgrade two levels up") << true;
    QTest::newRow("no upgrade directory") << false;
}

// Builds tools/app/bin under a temporary directory and passes that bin path to defaultUpgradePath;
// tools is two levels above it. The result must be tools/upgrade when that directory exists, and
// tools itself otherwise. The expected value goes through QDir::absolutePath so it matches the
// absolute, cleaned form.
void tst_Form::defaultPath()
{
    QFETCH(bool, upgradeExists);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tools = tmp.path() + QStringLiteral("/tools");
    QVERIFY(QDir().mkpath(tools + QStringLiteral("/app/bin")));
    if (upgradeExists)
        QVERIFY(QDir().mkpath(tools + QStringLiteral("/upgrade")));

    const QString expected = upgradeExists ? tools + QStringLiteral("/upgrade") : tools;
    QCOMPARE(MainWindow::defaultUpgradePath(tools + QStringLiteral("/app/bin")),
             QDir(expected).absolutePath());
}

// Checks the sheet text, then the raw resource bytes, then the effect of the sheet once it is
// applied to a shown window.
void tst_Form::styleSheet()
{
    const QString sheet = MainWindow::applicationStyleSheet();
    // The returned sheet starts directly with the selector, while the raw file starts with a byte
    // order mark, so that mark is not part of what applicationStyleSheet returns.
    QVERIFY(sheet.startsWith(QStringLiteral("#centralwidget{")));
    QVERIFY(sheet.contains(QStringLiteral("font: 10pt \"黑体\"")));

    QFile raw(QStringLiteral(":/res/upgrade_style.qss"));
    QVERIFY(raw.open(QIODevice::ReadOnly));
    const QByteArray bytes = raw.readAll();
    QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
    // Equal counts mean every line feed belongs to a CRLF pair.
    QCOMPARE(bytes.count("\r\n"), bytes.count('\n'));

    // The sheet is set on the whole application before the window is built, so the window is
    // polished with it from the start.
    qApp->setStyleSheet(sheet);
    MainWindow window;
    window.show();
    // The palette is taken from the sheet once the widget has been polished; waiting for exposure
    // makes sure that has happened before the color is read.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The first rule paints the central widget; the captions' rule turns them white.
    QCOMPARE(child<QLabel>(window, "label")->palette().color(QPalette::WindowText),
             QColor(Qt::white));
    // Clears the application-wide sheet so later tests in this run see the default style.
    qApp->setStyleSheet(QString());
}

// Expected pixel size of each image under the :/res/ prefix; rows are tagged by file name.
void tst_Form::resources_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    const QList<QPair<QString, QSize>> images = {{"tarnwick.ico", {48, 48}},
                                                 {"背景.png", {1366, 668}},
                                                 {"按钮_灰色.png", {79, 46}},
                                                 {"按钮_蓝色.png", {79, 46}},
                                                 {"按钮_禁用.png", {82, 48}},
                                                 {"下拉.png", {24, 14}},
                                                 {"勾选_未选中.png", {18, 18}},
                                                 {"勾选_选中.png", {18, 18}},
                                                 {"升级_成功.png", {121, 120}},
                                                 {"升级_失败.png", {121, 120}},
                                                 {"升级状态_完成.png", {120, 45}},
                                                 {"升级状态_未完成.png", {120, 45}},
                                                 {"圆.png", {60, 60}},
                                                 {"圆灰.png", {60, 60}},
                                                 {"提示.png", {34, 34}},
                                                 {"线.png", {120, 60}},
                                                 {"线灰.png", {120, 60}}};
    for (const auto &image : images)
        QTest::newRow(qPrintable(image.first))
            << QStringLiteral(":/res/") + image.first << image.second;
}

void tst_Form::resources()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);
    QImageReader reader(path);
    const QImage image = reader.read();
    // On a failed read, the reader's own error text goes into the failure message.
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.size(), size);
    // Every listed image must have an alpha channel, including the icon.
    QVERIFY(image.hasAlphaChannel());
}

// QTEST_MAIN creates the application object and runs the slots. The moc include is needed because
// the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(tst_Form)
#include "tst_form.moc"
