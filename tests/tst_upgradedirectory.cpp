/*
 * Tests MainWindow's tree checks and its placeholder handling against directories built with
 * TestUtil helpers. checkUpgradeDir must accept a complete tree, report only the first missing
 * required entry and leave the tree unchanged. addDefaultEmptyDir places a placeholder in each
 * directory with no visible content, getDefaultEmptyFiles must find the same files, and
 * removeDefaultEmptyFiles takes every file by that name. Log output is read back through logLines
 * to compare exact messages.
 */
#include "testutil.h"

#include <QTemporaryDir>

using namespace TestUtil;

class tst_UpgradeDirectory : public QObject
{
    Q_OBJECT

private slots:
    void check_data();
    void check();
    void placeholders_data();
    void placeholders();
    void collectorListsTopDirectoryFirst();
    void removerTakesEveryPlaceholder();
    void unwritablePlaceholderFails();
};

// Rows remove or replace one required entry; the message names only the last path section of what
// is missing.
void tst_UpgradeDirectory::check_data()
{
    QTest::addColumn<QStringList>("ops");
    QTest::addColumn<QString>("checked"); // relative to the tree; empty: the tree itself
    QTest::addColumn<QString>("missing"); // empty: passes; "<path>": the checked path

    QTest::newRow("complete tree, all directories empty")
        << QStringList() << QString() << QString();
    for (const char *dir : {"add", "db", "db/db_after", "db/db_before", "delete", "shell",
                            "shell/shell_after", "shell/shell_before", "update"}) {
        const QString path = QString::fromLatin1(dir);
        // For "db/db_after" the expected name is "db_after", the last section.
        QTest::addRow("missing %s", dir) << QStringList{QStringLiteral("rmdir ") + path}
                                         << QString() << path.section(QLatin1Char('/'), -1);
    }
    QTest::newRow("missing readme") << QStringList{"rm readme.txt"} << QString() << "readme.txt";
    QTest::newRow("missing config")
        << QStringList{"rm upgrade_config.xml"} << QString() << "upgrade_config.xml";
    // delete is checked before readme.txt, so only delete is reported.
    QTest::newRow("delete and readme missing: first wins")
        << QStringList{"rmdir delete", "rm readme.txt"} << QString() << "delete";
    // A required directory must be a directory; a file by that name counts as missing.
    QTest::newRow("plain file named add")
        << QStringList{"rmdir add", "touch add"} << QString() << "add";
    QTest::newRow("db_after at the top level")
        << QStringList{"rmdir db/db_after", "mkdir db_after"} << QString() << "db_after";
    // With both gone, shell_after is reported first.
    QTest::newRow("empty shell") << QStringList{"rmdir shell/shell_after",
                                                "rmdir shell/shell_before"}
                                 << QString() << "shell_after";
    // Names are matched case-sensitively.
    QTest::newRow("readme in capitals")
        << QStringList{"mv readme.txt README.TXT"} << QString() << "readme.txt";
    QTest::newRow("readme with capital R")
        << QStringList{"mv readme.txt Readme.txt"} << QString() << "readme.txt";
    // A symbolic link does not satisfy a required file, even when its target exists.
    QTest::newRow("readme as a symbolic link")
        << QStringList{"mv readme.txt real.txt", "link real.txt readme.txt"} << QString()
        << "readme.txt";
    QTest::newRow("config as a directory")
        << QStringList{"rm upgrade_config.xml", "mkdir upgrade_config.xml"} << QString()
        << "upgrade_config.xml";
    // Unknown files and directories anywhere never fail the check.
    QTest::newRow("extras anywhere")
        << QStringList{"touch extra.bin", "mkdir more/deep", "touch add/x/y.txt",
                       "touch db/other.sql", "mkdir .hidden"}
        << QString() << QString();
    // Here the whole checked path appears in the message instead of an entry name.
    QTest::newRow("path does not exist") << QStringList() << "nothere"
                                         << "<path>";
    QTest::newRow("path is a plain file") << QStringList() << "readme.txt"
                                          << "<path>";
}

void tst_UpgradeDirectory::check()
{
    QFETCH(QStringList, ops);
    QFETCH(QString, checked);
    QFETCH(QString, missing);

    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    QVERIFY(applyOps(root, ops));
    const QStringList before = filesBelow(root);

    const QString path = checked.isEmpty() ? root : root + QLatin1Char('/') + checked;
    if (missing == QLatin1String("<path>"))
        missing = path;

    MainWindow window;
    // The return value and the log agree: true with no lines, false with exactly one.
    QCOMPARE(window.checkUpgradeDir(path), missing.isEmpty());
    const QStringList expected =
        missing.isEmpty() ? QStringList()
                          : QStringList{QStringLiteral("目标路径:%1不存在").arg(missing)};
    QCOMPARE(logLines(window), expected);
    // Checking never creates or removes anything.
    QCOMPARE(filesBelow(root), before);
}

void tst_UpgradeDirectory::placeholders_data()
{
    QTest::addColumn<bool>("upgradeTree");
    QTest::addColumn<QStringList>("ops");
    QTest::addColumn<QStringList>(
        "expected"); // directories, relative to the walked tree, that get one

    // A fresh tree's required directories are all empty, so each gets one.
    QTest::newRow("fresh upgrade tree") << true << QStringList() << requiredDirectories();
    // f keeps the top directory non-empty; a holds only b, so only the empty leaf gets a
    // placeholder.
    QTest::newRow("only an empty subdirectory")
        << false << QStringList{"mkdir a/b", "touch f"} << QStringList{"a/b"};
    // A hidden file does not count as content, so a gets one.
    QTest::newRow("only a hidden file")
        << false << QStringList{"touch a/.gitkeep", "touch f"} << QStringList{"a"};
    // A hidden subdirectory is neither content nor walked into, so a gets one and nothing inside
    // .hidden does.
    QTest::newRow("only a hidden subdirectory")
        << false << QStringList{"mkdir a/.hidden/empty", "touch f"} << QStringList{"a"};
    // A link to a file is not content either.
    QTest::newRow("only a link to a file")
        << false << QStringList{"touch f", "link ../f a/link"} << QStringList{"a"};
    // The link is not followed: the empty directory outside gets nothing.
    QTest::newRow("link to a directory outside")
        << false << QStringList{"touch f", "mkdir ../outside/empty", "link ../../outside a/link"}
        << QStringList{"a"};
    // A link back up the tree is not followed, so the walk ends and a/b gets one.
    QTest::newRow("link to an ancestor")
        << false << QStringList{"touch f", "link .. a/b/up"} << QStringList{"a/b"};
    // "" gives "tree//" plus the name, which cleanPath reduces to "tree/" plus the name.
    QTest::newRow("empty tree itself") << false << QStringList() << QStringList{""};
}

void tst_UpgradeDirectory::placeholders()
{
    QFETCH(bool, upgradeTree);
    QFETCH(QStringList, ops);
    QFETCH(QStringList, expected);

    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/tree");
    QVERIFY(upgradeTree ? makeUpgradeTree(root) : QDir().mkpath(root));
    QVERIFY(applyOps(root, ops));

    QStringList expectedFiles;
    for (const QString &dir : expected)
        expectedFiles << QDir::cleanPath(QStringLiteral("tree/") + dir + QLatin1Char('/') +
                                         MainWindow::placeholderName);
    expectedFiles.sort();

    const QStringList before = filesBelow(tmp.path());
    const QString cwd = QDir::currentPath();
    MainWindow window;
    QVERIFY(window.addDefaultEmptyDir(root));
    // The walk must restore the working directory it started with.
    QCOMPARE(QDir::currentPath(), cwd);
    QVERIFY(logLines(window).isEmpty());

    // What was added is the listing after minus the listing before.
    QStringList added = filesBelow(tmp.path());
    for (const QString &file : before)
        added.removeOne(file);
    QCOMPARE(added, expectedFiles); // nothing outside the tree, nothing in hidden directories

    for (const QString &file : added) {
        QCOMPARE(readFile(tmp.path() + QLatin1Char('/') + file),
                 QByteArray("kbd_upgrade_abcdefghigklmnopqrstuvwxyz"));
    }

    // The collector finds exactly the files addDefaultEmptyDir placed.
    QStringList collected;
    for (const QFileInfo &info : window.getDefaultEmptyFiles(root))
        collected << QDir(tmp.path()).relativeFilePath(info.absoluteFilePath());
    collected.sort();
    QCOMPARE(collected, expectedFiles);

    // Every directory that got a placeholder now holds a file.
    QVERIFY(window.addDefaultEmptyDir(root));
    // A second pass adds nothing, since every such directory now holds a file.
    QCOMPARE(filesBelow(tmp.path()).size(), before.size() + expectedFiles.size());
}

// The collector goes by name alone, so the user's file at the top is found beside a/b's and c's,
// three in all, and the top directory's comes first.
void tst_UpgradeDirectory::collectorListsTopDirectoryFirst()
{
    QTemporaryDir tmp;
    const QString root = tmp.path();
    QVERIFY(applyOps(root, {QStringLiteral("mkdir a/b"), QStringLiteral("mkdir c")}));
    MainWindow window;
    QVERIFY(writeFile(root + QLatin1Char('/') + MainWindow::placeholderName, "user"));
    QVERIFY(window.addDefaultEmptyDir(root + QStringLiteral("/a")));
    QVERIFY(window.addDefaultEmptyDir(root + QStringLiteral("/c")));

    const QFileInfoList found = window.getDefaultEmptyFiles(root);
    QCOMPARE(found.size(), 3);
    QCOMPARE(found.first().absolutePath(), QDir(root).absolutePath());
}

// removeDefaultEmptyFiles also deletes a user's file that happens to carry the placeholder name,
// while other user files stay.
void tst_UpgradeDirectory::removerTakesEveryPlaceholder()
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    QVERIFY(applyOps(root, {QStringLiteral("touch add/keep.txt"),
                            QStringLiteral("touch update/") + MainWindow::placeholderName,
                            QStringLiteral("touch update/other.txt")}));
    const QStringList userFiles = filesBelow(root);

    MainWindow window;
    QVERIFY(window.addDefaultEmptyDir(root));
    QVERIFY(filesBelow(root).size() > userFiles.size());
    window.removeDefaultEmptyFiles(root);

    QStringList expected = userFiles;
    expected.removeAll(QStringLiteral("update/") + MainWindow::placeholderName);
    QCOMPARE(filesBelow(root), expected);

    // A tree that does not exist is ignored without logging.
    window.removeDefaultEmptyFiles(tmp.path() + QStringLiteral("/nothere"));
    QVERIFY(logLines(window).isEmpty());
}

void tst_UpgradeDirectory::unwritablePlaceholderFails()
{
#ifndef Q_OS_LINUX
    QSKIP("relies on Linux's limit on the length of a path");
#else
    // A directory whose own path fits the system's limit while the placeholder's
    // does not: creating the placeholder fails even for root, where permissions
    // would not.
    QTemporaryDir tmp;
    // Components of up to 200 characters are added until the path is 4060 long; from 20
    // characters, twenty full ones reach 4040 and a 19-character one lands on 4060.
    QString deep = QDir(tmp.path()).absolutePath();
    const int target = 4060;
    while (deep.size() < target)
        deep += QLatin1Char('/') + QString(qMin(200, target - deep.size() - 1), QLatin1Char('d'));
    QVERIFY(QDir().mkpath(deep));

    MainWindow window;
    // The failure to write comes back as false with one message naming the placeholder's full
    // path.
    QVERIFY(!window.addDefaultEmptyDir(tmp.path()));
    const QString placeholder =
        QDir::toNativeSeparators(deep + QLatin1Char('/') + MainWindow::placeholderName);
    QCOMPARE(logLines(window), QStringList{QStringLiteral("无法写入文件:%1").arg(placeholder)});
#endif
}

// A full application object, since MainWindow is a widget.
QTEST_MAIN(tst_UpgradeDirectory)
#include "tst_upgradedirectory.moc"
