/*
 * Drives MainWindow's package build from the form through to the files on disk. Each test fills
 * the form, clicks the start button, waits until that button is enabled again, which marks the end
 * of a run, and then compares the log lines, the entries of the produced .rcc and the files left
 * in the temporary tree. The resource compiler runs as a separate process. init creates a new
 * StandInCompiler before every test and cleanup drops it, so a test can install shell text to run
 * in place of the compiler, for example to call the real rcc through $REAL_RCC and then damage its
 * output, to stall or to fail. Some tests call makeRcc, addDefaultEmptyDir or makeEnd directly to
 * reach steps the button would hide.
 */
#include "testutil.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QResource>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace TestUtil;

namespace {

// The last log line of a run that reached the compiler, on success and on failure. A refusal
// during form validation logs only its own message, as refusals shows.
const QString success = QStringLiteral("升级包生成成功");
const QString failure = QStringLiteral("升级包生成失败");

} // namespace

// Every test here waits for a real or scripted rcc run, with timeouts of up to 30 seconds.
class tst_PackageBuild : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void endToEnd();
    void collectionFile_data();
    void collectionFile();
    void packageNames_data();
    void packageNames();
    void refusals_data();
    void refusals();
    void compilerFailures_data();
    void compilerFailures();
    void endWithoutOwnRun_data();
    void endWithoutOwnRun();
    void twoRunsEndOnceEach();
    void formChangesDuringRun_data();
    void formChangesDuringRun();
    void endingWindowDuringRunLeavesNothing_data();
    void endingWindowDuringRunLeavesNothing();
    void closingAfterCompilerExitedKeepsPackage();
    void lateFailedStart();
    void chineseNamesUnderCLocale();
    void secondWindowOnTheSameTree();
    void placeholdersPlacedByHandAreCarried();

private:
    void prepareForm(MainWindow &window, const QString &path,
                     const QString &name = QStringLiteral("pkg"));
    // A run counts as ended once the start button is enabled again; starting a run disables it,
    // and the tests show that every kind of ending enables it again.
    static bool runEnded(const MainWindow &window)
    {
        return button(window, "pushButton_2")->isEnabled();
    }

    // Replaced in init and released in cleanup, so a script installed by one test never reaches
    // the next.
    QScopedPointer<StandInCompiler> m_compiler;
};

void tst_PackageBuild::initTestCase()
{
    // The default runs and most installed scripts call the real compiler, so every test depends on
    // it.
    QVERIFY2(!StandInCompiler::realCompiler().isEmpty(),
             "the resource compiler rcc must be on PATH");
}

void tst_PackageBuild::init()
{
    m_compiler.reset(new StandInCompiler);
}

void tst_PackageBuild::cleanup()
{
    m_compiler.reset();
}

// Sets every field to a value that passes validation. Product index 1 is used because index 0 is
// refused, as refusals shows. Tests change single fields after this call.
void tst_PackageBuild::prepareForm(MainWindow &window, const QString &path, const QString &name)
{
    lineEdit(window, "lineEdit_path")->setText(path);
    combo(window, "cb_id")->setCurrentIndex(1);
    combo(window, "cb_plat")->setCurrentIndex(2);
    combo(window, "cb_updateDb")->setCurrentIndex(1);
    lineEdit(window, "beforeVerlineEdit")->setText(QStringLiteral("V1.0_B01"));
    lineEdit(window, "afterVerlineEdit")->setText(QStringLiteral("V1.1_B02"));
    lineEdit(window, "lineEdit_name")->setText(name);
}

// Runs a full build over a tree with awkward names and checks every entry of the package byte for
// byte.
void tst_PackageBuild::endToEnd()
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    // The tree holds spaces, XML special characters, a Chinese name, hidden files, a .git
    // directory, links to a file and to a directory, and an empty nested directory. The expected
    // map shows that hidden entries and links are left out and that an empty directory gets a
    // placeholder. delete holds only the hidden .gitkeep, so it also counts as empty and gets one.
    QVERIFY(applyOps(root, {"touch add/bin/deep/core.dll", "touch add/with space.txt",
                            "touch add/a&b<c>.txt", "touch update/中文.txt", "touch add/.hidden",
                            "touch delete/.gitkeep", "touch .git/config",
                            "link ../readme.txt add/readme-link.txt", "link ../update add/dirlink",
                            "mkdir update/empty/inner"}));
    // A long run of zero bytes followed by a marker, so an entry that was cut short or filled with
    // zeros would not match.
    QVERIFY(writeFile(root + QStringLiteral("/add/random.bin"), QByteArray(100000, '\0') + "tail"));

    MainWindow window;
    // Path and name are padded with spaces; the build trims them, so the package still appears as
    // pkg.rcc next to the upgrade directory.
    prepareForm(window, QStringLiteral("  ") + root + QStringLiteral("  "),
                QStringLiteral(" pkg "));
    QTest::mouseClick(button(window, "pushButton_2"), Qt::LeftButton);
    // Right after the click the buttons are already disabled and nothing is logged yet, because
    // the compiler runs asynchronously and its end is handled later.
    QVERIFY(!button(window, "pushButton")->isEnabled());
    QVERIFY(!button(window, "pushButton_2")->isEnabled());
    QVERIFY(logLines(window).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(runEnded(window), 30000);
    QVERIFY(button(window, "pushButton")->isEnabled());
    QCOMPARE(logLines(window), QStringList{success});

    // The config is read from the tree after the run and must carry the form's values: value="41"
    // is the data of cb_id item 1, and value="2" is that of cb_plat item 2, both chosen by
    // prepareForm.
    const QByteArray config = readFile(root + QStringLiteral("/upgrade_config.xml"));
    QVERIFY(config.contains("software_version_to"));
    const QByteArray placeholder = "kbd_upgrade_abcdefghigklmnopqrstuvwxyz";
    const QString p = QLatin1Char('/') + MainWindow::placeholderName;
    // The keys are package paths relative to the directory that holds upgrade. The placeholder
    // appears in each directory that was empty or held only hidden entries.
    const QMap<QString, QByteArray> expected = {
        {"upgrade/readme.txt", "readme\n"},
        {"upgrade/upgrade_config.xml", config},
        {"upgrade/add/bin/deep/core.dll", "x"},
        {"upgrade/add/with space.txt", "x"},
        {"upgrade/add/a&b<c>.txt", "x"},
        {"upgrade/add/random.bin", QByteArray(100000, '\0') + "tail"},
        {"upgrade/update/中文.txt", "x"},
        {"upgrade/update/empty/inner" + p, placeholder},
        {"upgrade/delete" + p, placeholder},
        {"upgrade/db/db_after" + p, placeholder},
        {"upgrade/db/db_before" + p, placeholder},
        {"upgrade/shell/shell_after" + p, placeholder},
        {"upgrade/shell/shell_before" + p, placeholder},
    };
    const QMap<QString, QByteArray> package =
        packageContents(tmp.path() + QStringLiteral("/pkg.rcc"));
    // QMap keeps its keys sorted, so comparing key lists checks the set of entries independently
    // of insertion order.
    QCOMPARE(package.keys(), expected.keys());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QCOMPARE(package.value(it.key()), it.value());

    // The package carries the form's values.
    for (const char *v : {"value=\"2\"", "value=\"41\"", "value=\"V1.0_B01\"", "value=\"V1.1_B02\"",
                          "value=\"1\"", "value=\"centos7_debug\""})
        QVERIFY2(config.contains(v), v);

    // Placeholders written for the build are removed from the tree afterwards, and so is the
    // pkg.qrc collection file.
    QVERIFY(!filesBelow(root).join(QLatin1Char(' ')).contains(MainWindow::placeholderName));
    QVERIFY(!QFile::exists(tmp.path() + QStringLiteral("/pkg.qrc")));
}

// Each row lists operations relative to the temporary directory and the exact file lines expected
// in the collection.
void tst_PackageBuild::collectionFile_data()
{
    QTest::addColumn<QStringList>("ops");
    QTest::addColumn<QStringList>("fileLines");

    QTest::newRow("only readme") << QStringList{"touch upgrade/readme.txt"}
                                 << QStringList{"<file>upgrade/readme.txt</file>"};
    QTest::newRow("three levels deep") << QStringList{"touch upgrade/a/b/c/f.txt"}
                                       << QStringList{"<file>upgrade/a/b/c/f.txt</file>"};
    // Only &, < and > are escaped; both kinds of quote stay as they are inside element text.
    QTest::newRow("escaping") << QStringList{"touch upgrade/a&b<c>\"d'.txt"}
                              << QStringList{"<file>upgrade/a&amp;b&lt;c&gt;\"d'.txt</file>"};
    // Links to files and directories, hidden files and hidden directories are all left out;
    // elsewhere lies outside the upgrade directory, so its file is never listed.
    QTest::newRow("links and hidden entries left out")
        << QStringList{"touch upgrade/readme.txt",       "touch upgrade/.hidden",
                       "touch upgrade/.hdir/f.txt",      "mkdir elsewhere",
                       "touch elsewhere/g.txt",          "link readme.txt upgrade/flink",
                       "link ../elsewhere upgrade/dlink"}
        << QStringList{"<file>upgrade/readme.txt</file>"};
}

// Calls makeRcc directly and checks the collection file it writes before the compiler has
// finished.
void tst_PackageBuild::collectionFile()
{
    QFETCH(QStringList, ops);
    QFETCH(QStringList, fileLines);
    QTemporaryDir tmp;
    QVERIFY(applyOps(tmp.path(), ops));
    // A file of the collection's name is overwritten, then taken away.
    const QString collection = tmp.path() + QStringLiteral("/pkg.qrc");
    QVERIFY(writeFile(collection, "stale"));

    const QString cwd = QDir::currentPath();
    MainWindow window;
    QVERIFY(window.makeRcc(tmp.path() + QStringLiteral("/upgrade"), QStringLiteral("pkg")));
    // makeRcc must leave the process's working directory as it found it.
    QCOMPARE(QDir::currentPath(), cwd);
    // Paths in the file lines are relative to the parent of upgrade, one line per file, in the
    // exact layout shown.
    const QByteArray expected = "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource>\n" +
                                fileLines.join(QLatin1Char('\n')).toUtf8() +
                                "\n</qresource>\n</RCC>\n";
    QCOMPARE(readFile(collection), expected);

    // makeRcc returns while the run is still going on; the collection is removed only once the run
    // ends.
    QTRY_VERIFY_WITH_TIMEOUT(!window.isPackaging(), 30000);
    QCOMPARE(logLines(window), QStringList{success});
    QVERIFY(!QFile::exists(collection));
}

// Names with a space, with a leading dash, which a command-line tool could read as an option, and
// with Chinese characters must all reach the compiler intact.
void tst_PackageBuild::packageNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("spaces") << "my package";
    QTest::newRow("leading dash") << "-pkg";
    QTest::newRow("Chinese") << "升级包";
}

void tst_PackageBuild::packageNames()
{
    QFETCH(QString, name);
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));

    MainWindow window;
    prepareForm(window, root, name);
    button(window, "pushButton_2")->click();
    QTRY_VERIFY_WITH_TIMEOUT(runEnded(window), 30000);
    QCOMPARE(logLines(window), QStringList{success});
    // After the run the only file directly in the temporary directory is the package, so no
    // collection file is left behind.
    QCOMPARE(QDir(tmp.path()).entryList(QDir::Files), QStringList{name + QStringLiteral(".rcc")});
}

// product is the cb_id index, and -1 means no selection. The rows fix the order of the checks: the
// product comes first, since empty fields with product 0 still give the product message, then the
// path, then the name. A wrong directory name gives the suffix message, which accepts my_upgrade
// but not Upgrade, UPGRADE or upgrades.
void tst_PackageBuild::refusals_data()
{
    QTest::addColumn<int>("product");
    QTest::addColumn<QString>("dir"); // below the temporary directory; "" leaves the field empty
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("lines");

    const QString suffix = QStringLiteral("请选择目录名为upgrade的目录");
    QTest::newRow("base product, empty fields") << 0 << ""
                                                << "" << QStringList{"请选择一个产品线补丁"};
    QTest::newRow("base product, good fields") << 0 << "upgrade"
                                               << "pkg" << QStringList{"请选择一个产品线补丁"};
    QTest::newRow("empty path") << 1 << ""
                                << "pkg" << QStringList{"目标路径不能为空"};
    QTest::newRow("no product, empty path") << -1 << ""
                                            << "pkg" << QStringList{"目标路径不能为空"};
    QTest::newRow("Upgrade") << 1 << "Upgrade"
                             << "pkg" << QStringList{suffix};
    QTest::newRow("UPGRADE") << 1 << "UPGRADE"
                             << "pkg" << QStringList{suffix};
    QTest::newRow("upgrades") << 1 << "upgrades"
                              << "pkg" << QStringList{suffix};
    QTest::newRow("blank name") << 1 << "upgrade"
                                << "   " << QStringList{"升级包名不得为空"};
    QTest::newRow("my_upgrade passes the name test, fails the check")
        << 1 << "my_upgrade"
        << "pkg" << QStringList{"目标路径:add不存在", "升级包生成失败"};
}

// Builds all five trees, then removes add from my_upgrade. Each refusal must log exactly the
// expected lines, keep the path field text, leave both buttons enabled and change no file.
void tst_PackageBuild::refusals()
{
    QFETCH(int, product);
    QFETCH(QString, dir);
    QFETCH(QString, name);
    QFETCH(QStringList, lines);

    QTemporaryDir tmp;
    for (const char *tree : {"upgrade", "Upgrade", "UPGRADE", "upgrades", "my_upgrade"})
        QVERIFY(makeUpgradeTree(tmp.path() + QLatin1Char('/') + QLatin1String(tree)));
    QVERIFY(applyOps(tmp.path(), {"rmdir my_upgrade/add"}));
    const QStringList before = filesBelow(tmp.path());
    const QByteArray config =
        readFile(tmp.path() + QStringLiteral("/my_upgrade/upgrade_config.xml"));

    MainWindow window;
    // An empty dir column becomes a blank path of two spaces, which is refused like an empty one.
    prepareForm(window, dir.isEmpty() ? QStringLiteral("  ") : tmp.path() + QLatin1Char('/') + dir,
                name);
    combo(window, "cb_id")->setCurrentIndex(product);
    const QString pathText = lineEdit(window, "lineEdit_path")->text();
    button(window, "pushButton_2")->click();

    QCOMPARE(logLines(window), lines);
    QCOMPARE(lineEdit(window, "lineEdit_path")->text(), pathText);
    QVERIFY(button(window, "pushButton")->isEnabled());
    QVERIFY(button(window, "pushButton_2")->isEnabled());
    QCOMPARE(filesBelow(tmp.path()), before);
    // Even when my_upgrade gets past the name test, its config is not rewritten before the later
    // check fails.
    QCOMPARE(readFile(tmp.path() + QStringLiteral("/my_upgrade/upgrade_config.xml")), config);
}

// Each row is shell text for the compiler. The scripts take the fourth argument as the package
// path and name pkg.qrc relative to the current directory, so the compiler runs in the directory
// that holds the collection. After exit code 0 the package is checked against the tree: a package
// that cannot be read is reported by its own name, and a missing, empty or differing entry is
// reported by its path.
void tst_PackageBuild::compilerFailures_data()
{
    QTest::addColumn<QByteArray>("standIn"); // empty: no compiler on PATH at all
    QTest::addColumn<bool>("executable");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("exit code 1") << QByteArray("exit 1") << true << QStringList{failure};
    QTest::newRow("crash") << QByteArray("kill -SEGV $$") << true << QStringList{failure};
    QTest::newRow("crash after writing the package")
        << QByteArray("\"$REAL_RCC\" \"$@\"; kill -SEGV $$") << true << QStringList{failure};
    QTest::newRow("exit 0 with a truncated package")
        << QByteArray("\"$REAL_RCC\" \"$@\" && truncate -s 600 \"$4\"") << true
        << QStringList{"升级包校验失败:pkg.rcc", failure};
    QTest::newRow("exit 0 with the last bytes cut off")
        << QByteArray("\"$REAL_RCC\" \"$@\" && truncate -s -5 \"$4\"") << true
        << QStringList{"升级包校验失败:pkg.rcc", failure};
    QTest::newRow("exit 0 without writing a package")
        << QByteArray("exit 0") << true << QStringList{"升级包校验失败:pkg.rcc", failure};
    // What rcc does with a file over 4 GiB ("File too big"): leaves it out.
    QTest::newRow("exit 0 with a file left out")
        << QByteArray("sed -i '/big.bin/d' pkg.qrc && \"$REAL_RCC\" \"$@\"") << true
        << QStringList{"升级包校验失败:upgrade/add/big.bin", failure};
    // What rcc does with a file of 2 to 4 GiB: an empty entry.
    QTest::newRow("exit 0 with an empty entry")
        << QByteArray(": > empty.bin && sed -i 's|<file>upgrade/add/big.bin|<file "
                      "alias=\"upgrade/add/big.bin\">"
                      "empty.bin|' pkg.qrc && \"$REAL_RCC\" \"$@\"; rc=$?; rm empty.bin; exit $rc")
        << true << QStringList{"升级包校验失败:upgrade/add/big.bin", failure};
    // Same size, other bytes: a compressed entry and one stored as it is.
    QTest::newRow("exit 0 with other bytes, compressed")
        << QByteArray("head -c 5000 /dev/zero > other.bin && sed -i 's|<file>upgrade/add/big.bin|"
                      "<file alias=\"upgrade/add/big.bin\">other.bin|' pkg.qrc && \"$REAL_RCC\" "
                      "\"$@\"; rc=$?; rm other.bin; exit $rc")
        << true << QStringList{"升级包校验失败:upgrade/add/big.bin", failure};
    // random.bin does not compress and is stored as it is, while big.bin is compressed; both cases
    // must catch other bytes of the same size.
    QTest::newRow("exit 0 with other bytes, stored")
        << QByteArray(
               "head -c 3000 /dev/urandom > other.bin && sed -i 's|<file>upgrade/add/random.bin|"
               "<file alias=\"upgrade/add/random.bin\">other.bin|' pkg.qrc && \"$REAL_RCC\" "
               "\"$@\"; rc=$?; rm other.bin; exit $rc")
        << true << QStringList{"升级包校验失败:upgrade/add/random.bin", failure};
    // With no compiler found and with a file that cannot be executed, the start fails and both
    // report the same line.
    QTest::newRow("no compiler on PATH")
        << QByteArray() << true << QStringList{"无法启动资源编译器rcc", failure};
    QTest::newRow("compiler not executable")
        << QByteArray("exit 0") << false << QStringList{"无法启动资源编译器rcc", failure};
}

// Adds a 5000-byte file of one repeated byte and a 3000-byte random file to the tree, so that
// swapped entries can be tested in compressed and stored form.
void tst_PackageBuild::compilerFailures()
{
    QFETCH(QByteArray, standIn);
    QFETCH(bool, executable);
    QFETCH(QStringList, lines);

    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    QVERIFY(writeFile(root + QStringLiteral("/add/big.bin"), QByteArray(5000, 'b')));
    QByteArray random(3000, Qt::Uninitialized);
    // A fixed seed of 7 gives the same bytes on every run; 3000 bytes fill 750 32-bit words.
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(random.data()), random.size() / 4);
    QVERIFY(writeFile(root + QStringLiteral("/add/random.bin"), random));
    const QStringList before = filesBelow(tmp.path());

    // An empty script means all compilers are hidden from PATH instead of one being installed.
    if (standIn.isEmpty())
        m_compiler->hideAll();
    else
        QVERIFY(m_compiler->install(standIn, executable));

    MainWindow window;
    prepareForm(window, root);
    button(window, "pushButton_2")->click();
    QTRY_VERIFY_WITH_TIMEOUT(runEnded(window), 30000);
    QVERIFY(button(window, "pushButton")->isEnabled());
    QTest::qWait(50); // a late second ending would show up here
    QCOMPARE(logLines(window), lines);

    // Nothing temporary is left, and nothing under the package's name.
    QCOMPARE(filesBelow(tmp.path()), before);
}

// The exit code passed to makeEnd decides which final line is logged: 0 gives success and 1 gives
// failure.
void tst_PackageBuild::endWithoutOwnRun_data()
{
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("line");
    QTest::newRow("exit code 0") << 0 << success;
    QTest::newRow("exit code 1") << 1 << failure;
}

// Builds the state a run leaves behind, with placeholders in the tree, a collection file and both
// buttons disabled, without starting a process, and then ends it by calling makeEnd.
void tst_PackageBuild::endWithoutOwnRun()
{
    QFETCH(int, exitCode);
    QFETCH(QString, line);
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    const QStringList before = filesBelow(tmp.path());

    MainWindow window;
    prepareForm(window, root);
    // The snapshot was taken before the placeholders were added, so the comparison below requires
    // makeEnd to remove them again.
    QVERIFY(window.addDefaultEmptyDir(root));
    QVERIFY(writeFile(tmp.path() + QStringLiteral("/pkg.qrc"), "<RCC/>"));
    button(window, "pushButton")->setEnabled(false);
    button(window, "pushButton_2")->setEnabled(false);

    // Ended by hand, the form names the files to take away.
    window.makeEnd(exitCode);
    QCOMPARE(logLines(window), QStringList{line});
    QCOMPARE(filesBelow(tmp.path()), before);
    QVERIFY(button(window, "pushButton")->isEnabled());
    QVERIFY(button(window, "pushButton_2")->isEnabled());
}

// Two runs in the same window must each add exactly one line, and the wait after each run gives a
// duplicate ending time to appear.
void tst_PackageBuild::twoRunsEndOnceEach()
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    MainWindow window;
    prepareForm(window, root);
    for (int run = 1; run <= 2; ++run) {
        button(window, "pushButton_2")->click();
        QTRY_VERIFY_WITH_TIMEOUT(runEnded(window), 30000);
        QTest::qWait(50);
        QCOMPARE(logLines(window).size(), run);
        QCOMPARE(logLines(window).constLast(), success);
    }
    // After both runs, no compiler process object is left as a child of the window.
    QCOMPARE(window.findChildren<QProcess *>().size(), 0);
}

void tst_PackageBuild::formChangesDuringRun_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("lastLine");
    QTest::newRow("Ctrl+Delete clears path and name") << "clear" << success;
    QTest::newRow("another name typed") << "type" << success;
    QTest::newRow("upgrade directory removed") << "remove" << failure;
}

// The installed compiler waits for a sentinel file, so the form can be changed while the run is
// still going on. Clearing or typing does not affect the run: keyClicks makes the name pkgother,
// yet the package is still pkg.rcc, because the run keeps the values it started with.
void tst_PackageBuild::formChangesDuringRun()
{
    QFETCH(QString, change);
    QFETCH(QString, lastLine);
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    const QString sentinel = tmp.path() + QStringLiteral("/go");
    // The compiler waits until the test has changed the form.
    QVERIFY(m_compiler->install("while [ ! -e '" + QFile::encodeName(sentinel) +
                                "' ]; do sleep 0.05; done; exec \"$REAL_RCC\" \"$@\""));

    MainWindow window;
    prepareForm(window, root);
    button(window, "pushButton_2")->click();
    // isPackaging is true as soon as the click returns, before the compiler has done anything.
    QVERIFY(window.isPackaging());
    if (change == QLatin1String("clear"))
        QTest::keyClick(&window, Qt::Key_Delete, Qt::ControlModifier);
    else if (change == QLatin1String("type"))
        QTest::keyClicks(lineEdit(window, "lineEdit_name"), QStringLiteral("other"));
    else
        QVERIFY(QDir(root).removeRecursively());
    // Creating the sentinel lets the waiting compiler go on to the real rcc.
    QVERIFY(writeFile(sentinel, ""));

    QTRY_VERIFY_WITH_TIMEOUT(runEnded(window), 30000);
    QCOMPARE(logLines(window).constLast(), lastLine);
    QStringList left = filesBelow(tmp.path());
    // The sentinel itself is not part of the result.
    left.removeAll(QStringLiteral("go"));
    // With its directory gone the package cannot be checked against it, and
    // an unchecked package does not stay.
    const QStringList expected =
        change == QLatin1String("remove")
            ? QStringList()
            : QStringList{"pkg.rcc", "upgrade/readme.txt", "upgrade/upgrade_config.xml"};
    QCOMPARE(left, expected);
}

void tst_PackageBuild::endingWindowDuringRunLeavesNothing_data()
{
    QTest::addColumn<bool>("destroy");
    QTest::newRow("closed") << false;
    QTest::newRow("destroyed") << true;
}

// The compiler writes partial output and then sleeps for 30 seconds. Closing or destroying the
// window must stop it within 5 seconds and remove what it wrote.
void tst_PackageBuild::endingWindowDuringRunLeavesNothing()
{
    QFETCH(bool, destroy);
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    const QStringList before = filesBelow(tmp.path());
    // Starts writing its output, then takes its time.
    QVERIFY(m_compiler->install("echo partial > pkg.rcc; exec sleep 30"));

    QScopedPointer<MainWindow> window(new MainWindow);
    prepareForm(*window, root);
    window->show();
    button(*window, "pushButton_2")->click();
    QVERIFY(window->isPackaging());
    // Waiting until the partial package exists makes sure the cleanup has something to remove.
    QTRY_VERIFY(QFile::exists(tmp.path() + QStringLiteral("/pkg.rcc")));

    QElapsedTimer timer;
    timer.start();
    if (destroy) {
        window.reset();
    } else {
        QVERIFY(window->close());
        // close ends the run at once instead of leaving it to a later event.
        QVERIFY(!window->isPackaging());
    }
    QVERIFY(timer.elapsed() < 5000);
    QCOMPARE(filesBelow(tmp.path()), before);
}

// waitForFinished returns once the process has exited, before the event loop has delivered its
// finished signal, so the window still counts as packaging. Closing at that point must finish the
// run normally, logging success and keeping the package.
void tst_PackageBuild::closingAfterCompilerExitedKeepsPackage()
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));

    MainWindow window;
    prepareForm(window, root);
    window.show();
    button(window, "pushButton_2")->click();
    auto *process = window.findChild<QProcess *>();
    QVERIFY(process);
    // The compiler is done, but its end has not reached the run yet.
    QVERIFY(process->waitForFinished(30000));
    QVERIFY(window.isPackaging());
    QVERIFY(window.close());

    QCOMPARE(logLines(window), QStringList{success});
    QVERIFY(!window.isPackaging());
    QMap<QString, QByteArray> package = packageContents(tmp.path() + QStringLiteral("/pkg.rcc"));
    // The placeholder entries are taken out of the map, so what remains must equal the tree's own
    // files exactly.
    for (const QString &dir : requiredDirectories())
        QCOMPARE(package.take("upgrade/" + dir + '/' + MainWindow::placeholderName),
                 QByteArray("kbd_upgrade_abcdefghigklmnopqrstuvwxyz"));
    QCOMPARE(package, treeContents(root));
    QCOMPARE(filesBelow(tmp.path()),
             (QStringList{"pkg.rcc", "upgrade/readme.txt", "upgrade/upgrade_config.xml"}));
}

// Emits FailedToStart by hand while the stalled compiler is already running. The run must end with
// the start-failure lines, drop its process object and remove the partial package.
void tst_PackageBuild::lateFailedStart()
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    const QStringList before = filesBelow(tmp.path());
    QVERIFY(m_compiler->install("echo partial > pkg.rcc; exec sleep 30"));

    MainWindow window;
    prepareForm(window, root);
    button(window, "pushButton_2")->click();
    auto *process = window.findChild<QProcess *>();
    QVERIFY(process);
    // What a start that fails after the start wait gave up reports.
    emit process->errorOccurred(QProcess::FailedToStart);
    QTRY_VERIFY_WITH_TIMEOUT(runEnded(window), 10000);
    QCOMPARE(logLines(window), (QStringList{"无法启动资源编译器rcc", failure}));
    // The process object may disappear only after the event loop has run, so the count is polled.
    QTRY_COMPARE(window.findChildren<QProcess *>().size(), 0);
    QCOMPARE(filesBelow(tmp.path()), before);
}

// Unsets LC_ALL and LC_CTYPE and sets LANG to C before the run, so the compiler started for the
// run sees the C locale. Chinese file, directory and package names must still come through.
void tst_PackageBuild::chineseNamesUnderCLocale()
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    QVERIFY(applyOps(root, {"touch update/中文/说明.txt", "mkdir add/空目录"}));
    // qgetenv returns a null array for an unset variable, which lets the restore below tell an
    // unset variable from one set to an empty value.
    const QByteArray lcAll = qgetenv("LC_ALL");
    const QByteArray lcCtype = qgetenv("LC_CTYPE");
    const QByteArray lang = qgetenv("LANG");
    qunsetenv("LC_ALL");
    qunsetenv("LC_CTYPE");
    qputenv("LANG", "C");

    MainWindow window;
    prepareForm(window, root, QStringLiteral("升级包"));
    button(window, "pushButton_2")->click();
    QTRY_VERIFY_WITH_TIMEOUT(runEnded(window), 30000);
    // The environment is restored before the comparisons, so a failed check cannot leave the C
    // locale in place for later tests.
    for (const auto &[name, value] :
         {std::pair{"LC_ALL", lcAll}, {"LC_CTYPE", lcCtype}, {"LANG", lang}}) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    QCOMPARE(logLines(window), QStringList{success});
    const QMap<QString, QByteArray> package =
        packageContents(tmp.path() + QStringLiteral("/升级包.rcc"));
    QVERIFY(package.contains("upgrade/update/中文/说明.txt"));
    QVERIFY(package.contains("upgrade/add/空目录/" + MainWindow::placeholderName));
}

// A second window that tries to build the same tree while the first is running must be turned away
// at once.
void tst_PackageBuild::secondWindowOnTheSameTree()
{
    QTemporaryDir tmp;
    // The root is made absolute because the refusal message names the absolute path, in native
    // separators.
    const QString root = QDir(tmp.path()).absolutePath() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    const QString sentinel = tmp.path() + QStringLiteral("/go");
    // The compiler waits for the sentinel for at most 200 rounds of 0.05 seconds, about 10
    // seconds, and then runs anyway.
    QVERIFY(m_compiler->install("i=0; while [ ! -e '" + QFile::encodeName(sentinel) +
                                "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                                "exec \"$REAL_RCC\" \"$@\""));
    MainWindow first;
    MainWindow second;
    prepareForm(first, root);
    prepareForm(second, root, QStringLiteral("other"));
    button(first, "pushButton_2")->click();
    QVERIFY(first.isPackaging());

    // Turned away at once, and free for the next try.
    button(second, "pushButton_2")->click();
    // The refusal happens before anything starts, so the second window is not packaging and its
    // button is enabled again.
    QVERIFY(!second.isPackaging());
    QVERIFY(runEnded(second));
    QCOMPARE(logLines(second),
             (QStringList{"升级目录正在打包中:" + QDir::toNativeSeparators(root), failure}));

    // Releases the first window's compiler only after the second window has been refused.
    QVERIFY(writeFile(sentinel, ""));
    QTRY_VERIFY_WITH_TIMEOUT(runEnded(first), 30000);
    QCOMPARE(logLines(first), QStringList{success});
    QVERIFY(QFile::exists(tmp.path() + QStringLiteral("/pkg.rcc")));
    QVERIFY(!QFile::exists(tmp.path() + QStringLiteral("/other.rcc")));
}

// Placeholders added before makeRcc must be listed in the collection, carried into the package and
// then removed from the tree with the rest.
void tst_PackageBuild::placeholdersPlacedByHandAreCarried()
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    MainWindow window;
    QVERIFY(window.addDefaultEmptyDir(root));
    QVERIFY(window.makeRcc(root, QStringLiteral("pkg")));
    const QByteArray collection = readFile(tmp.path() + QStringLiteral("/pkg.qrc"));
    // The collection must name the placeholder exactly 7 times.
    QCOMPARE(collection.count(MainWindow::placeholderName.toUtf8()), 7);
    QTRY_VERIFY_WITH_TIMEOUT(!window.isPackaging(), 30000);
    QCOMPARE(logLines(window), QStringList{success});

    const QMap<QString, QByteArray> package =
        packageContents(tmp.path() + QStringLiteral("/pkg.rcc"));
    for (const QString &dir : requiredDirectories())
        QCOMPARE(package.value("upgrade/" + dir + '/' + MainWindow::placeholderName),
                 QByteArray("kbd_upgrade_abcdefghigklmnopqrstuvwxyz"));
    // No placeholder is left anywhere under the tree, including those the test placed itself.
    QCOMPARE(filesBelow(root).filter(MainWindow::placeholderName), QStringList());
}

// As in the form tests, the moc include is needed because the Q_OBJECT class is defined in this
// .cpp file.
QTEST_MAIN(tst_PackageBuild)
#include "tst_packagebuild.moc"
