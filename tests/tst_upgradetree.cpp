/*
 * Tests UpgradeTree's walk of a directory tree, the placeholder files it writes into empty
 * directories, and its check for required entries. A walk returns a Listing with these parts:
 * files named relative to the tree's parent, their sizes and total bytes, the empty directories as
 * absolute paths, any placeholders found, and the first unreadable directory or file.
 * writePlaceholders puts one placeholder in each empty directory and appends it to the listing's
 * files. removePlaceholders later works from that same listing. When writing fails partway, the
 * placeholders already written are taken back. Trees are built from applyOps strings so each row
 * states its layout compactly.
 */
#include "UpgradeTree.h"
#include "treeutil.h"

#include <QTemporaryDir>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using namespace TestUtil;

class tst_UpgradeTree : public QObject
{
    Q_OBJECT

private slots:
    void walk_data();
    void walk();
    void linkedRequiredDirectory_data();
    void linkedRequiredDirectory();
    void unreadable_data();
    void unreadable();
    void failedPlaceholderTakesBackTheOthers();
    void placeholderCutShortIsTakenBack();
};

void tst_UpgradeTree::walk_data()
{
    QTest::addColumn<QStringList>("ops");
    QTest::addColumn<QStringList>("files"); // as listed, sorted
    QTest::addColumn<QStringList>("empty"); // relative to the tree, sorted

    // Only a/d/e counts as empty; a and a/d hold directories, and a/b holds c.txt.
    QTest::newRow("nested, with an empty leaf")
        << QStringList{"touch a/b/c.txt", "mkdir a/d/e"} << QStringList{"tree/a/b/c.txt"}
        << QStringList{"a/d/e"};
    // a holds only a hidden file and a link, and b only a link to a directory outside the tree, so
    // both count as empty; the hidden .git directory is neither listed nor reported empty.
    QTest::newRow("hidden entries and links carry nothing")
        << QStringList{"touch f",           "touch a/.hidden",       "touch .git/config",
                       "link ../f a/flink", "mkdir ../outside/deep", "link ../../outside b/dlink"}
        << QStringList{"tree/f"} << QStringList{"a", "b"};
    // Debris of a run that never ended: found, but no file of the tree, and
    // its directory is as empty as it was.
    QTest::newRow("a placeholder left behind is found, not listed")
        << QStringList{"touch a/" + UpgradeTree::placeholderName, "touch b/f"}
        << QStringList{"tree/b/f"} << QStringList{"a"};
}

void tst_UpgradeTree::walk()
{
    QFETCH(QStringList, ops);
    QFETCH(QStringList, files);
    QFETCH(QStringList, empty);
    QTemporaryDir tmp;
    // The tree sits one level below tmp, so listing.parent is tmp and every listed file starts
    // with "tree/".
    const QString root = tmp.path() + QStringLiteral("/tree");
    QVERIFY(QDir().mkpath(root));
    QVERIFY(applyOps(root, ops));
#ifdef Q_OS_UNIX
    // A pipe is no file to pack, and opening it would block.
    QCOMPARE(::mkfifo(QFile::encodeName(root + QStringLiteral("/pipe")).constData(), 0600), 0);
#endif

    const UpgradeTree::Listing listing = UpgradeTree::walk(root);
    QVERIFY(listing.isComplete());
    QCOMPARE(listing.root, QDir(root).absolutePath());
    QCOMPARE(listing.parent, QDir(tmp.path()).absolutePath());
    // Sorted only for the comparison; the unsorted order is kept for the checks that follow.
    QStringList listed = listing.files;
    listed.sort();
    QCOMPARE(listed, files);
    qint64 bytes = 0;
    // Each size must equal the on-disk size of the parent-relative name joined to tmp, and bytes
    // must be their sum.
    for (int i = 0; i < listing.files.size(); ++i) {
        QCOMPARE(listing.sizes.at(i), QFileInfo(tmp.path() + '/' + listing.files.at(i)).size());
        bytes += listing.sizes.at(i);
    }
    QCOMPARE(listing.bytes, bytes);
    QStringList emptyDirs;
    for (const QString &dir : listing.emptyDirectories)
        emptyDirs << QDir(root).relativeFilePath(dir);
    emptyDirs.sort();
    QCOMPARE(emptyDirs, empty);

    // The placeholders written join the listing; the end of a run takes them
    // from there without walking again. Walked again meanwhile, the tree is
    // what the run packed.
    UpgradeTree::Listing placed = listing;
    QString failed;
    // The copy is passed so the original listing stays as the walk saw it for the counts below.
    QVERIFY(UpgradeTree::writePlaceholders(placed, &failed));
    // One placeholder per empty directory, even in the row whose a already holds a leftover one: 1
    // file + 1 empty directory gives 2.
    QCOMPARE(placed.files.size(), listing.files.size() + empty.size());
    // An empty string means firstChange found no difference between the run's listing and a fresh
    // walk.
    QCOMPARE(UpgradeTree::firstChange(placed, UpgradeTree::walk(root)), QString());
    UpgradeTree::removePlaceholders(placed);
    QCOMPARE(UpgradeTree::walk(root).placeholders, QStringList());
    // Compared unsorted: after removal a new walk yields the same files in the same order.
    QCOMPARE(UpgradeTree::walk(root).files, listing.files);
}

void tst_UpgradeTree::linkedRequiredDirectory_data()
{
    QTest::addColumn<QString>("entry");
    // db/db_after and shell/shell_before are nested required entries; the rest sit directly under
    // the tree.
    for (const char *entry : {"add", "db", "db/db_after", "shell/shell_before", "update"})
        QTest::newRow(entry) << QString::fromLatin1(entry);
}

void tst_UpgradeTree::linkedRequiredDirectory()
{
    QFETCH(QString, entry);
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    // The real directory lives outside; the tree holds only a link to it.
    const QString outside = tmp.path() + QStringLiteral("/elsewhere");
    // The real directory is moved out before the link takes its name, since the link cannot be
    // created over an existing entry.
    QVERIFY(QDir().rename(root + '/' + entry, outside));
    QVERIFY(QFile::link(outside, root + '/' + entry));

    // A link does not count as the required directory; the missing entry is reported by its last
    // component, so db/db_after yields db_after.
    QCOMPARE(UpgradeTree::missingEntry(root), QFileInfo(entry).fileName());
}

void tst_UpgradeTree::unreadable_data()
{
    QTest::addColumn<bool>("directory");
    QTest::newRow("directory that can be entered, not listed") << true;
    QTest::newRow("file that cannot be read") << false;
}

void tst_UpgradeTree::unreadable()
{
    QFETCH(bool, directory);
    // Permission bits do not stop root, so the walk would read everything and the check would be
    // meaningless.
    if (runningAsRoot())
        QSKIP("root reads everything");
#ifndef Q_OS_UNIX
    QSKIP("permissions are Unix ones here");
#else
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/tree");
    QVERIFY(applyOps(root, {"touch a/secret/inside.txt", "touch b/f.txt"}));
    const QString target =
        root + (directory ? QStringLiteral("/a/secret") : QStringLiteral("/a/secret/inside.txt"));
    // Mode 0300 lets the directory be entered but not listed; 0200 makes the file writable but not
    // readable.
    QVERIFY(::chmod(QFile::encodeName(target).constData(), directory ? 0300 : 0200) == 0);

    // Permissions are restored right after the walk and before any check, so a failing check still
    // leaves a tree QTemporaryDir can delete.
    const UpgradeTree::Listing listing = UpgradeTree::walk(root);
    ::chmod(QFile::encodeName(target).constData(), 0700);
    QVERIFY(!listing.isComplete());
    // The path reported is the exact entry that could not be read, not its parent.
    QCOMPARE(directory ? listing.unreadableDirectory : listing.unreadableFile, target);
#endif
}

void tst_UpgradeTree::failedPlaceholderTakesBackTheOthers()
{
#ifndef Q_OS_LINUX
    QSKIP("relies on Linux's limit on the length of a path");
#else
    QTemporaryDir tmp;
    const QString root = QDir(tmp.path()).absolutePath() + QStringLiteral("/tree");
    QVERIFY(applyOps(root, {"mkdir a", "mkdir b"}));
    // A directory whose own path fits the system's limit while the
    // placeholder's does not: creating it fails even for root.
    QString deep = root;
    // Directory path ends at exactly 4060 characters; adding the placeholder name's path pushes it
    // over the system's limit.
    const int target = 4060;
    while (deep.size() < target)
        deep += '/' + QString(qMin(200, target - deep.size() - 1), QLatin1Char('d'));
    QVERIFY(QDir().mkpath(deep));

    UpgradeTree::Listing listing = UpgradeTree::walk(root);
    // The failing directory last, so that others were written before it.
    listing.emptyDirectories.removeAll(deep);
    // Only a and b remain; the deep chain's inner directories hold a subdirectory, so only its
    // leaf is empty.
    QCOMPARE(listing.emptyDirectories.size(), 2);
    listing.emptyDirectories.append(deep);
    QString failed;
    QVERIFY(!UpgradeTree::writePlaceholders(listing, &failed));
    // The failure names the placeholder path that could not be written, not its directory.
    QCOMPARE(failed, deep + '/' + UpgradeTree::placeholderName);
    // The placeholders already written in a and b are gone again; only directories remain below
    // tmp.
    QCOMPARE(filesBelow(tmp.path()), QStringList());
#endif
}

void tst_UpgradeTree::placeholderCutShortIsTakenBack()
{
#ifndef Q_OS_UNIX
    QSKIP("needs a file-size limit");
#else
    QTemporaryDir tmp;
    QVERIFY(applyOps(tmp.path(), {"mkdir tree/a", "mkdir tree/b"}));
    UpgradeTree::Listing listing = UpgradeTree::walk(tmp.path() + QStringLiteral("/tree"));
    QCOMPARE(listing.emptyDirectories.size(), 2);
    QString failed;
    {
        // Room for part of the first placeholder only.
        FileSizeLimit limit(UpgradeTree::placeholderContent().size() / 2);
        // The limit lasts only for this scope, so later checks and cleanup write freely.
        QVERIFY(!UpgradeTree::writePlaceholders(listing, &failed));
    }
    // Some placeholder was named as failing; with room for half a placeholder, even the first
    // write cannot complete.
    QVERIFY(failed.endsWith(UpgradeTree::placeholderName));
    // The partly written placeholder is removed too, not only whole ones.
    QCOMPARE(filesBelow(tmp.path()), QStringList());
#endif
}

QTEST_GUILESS_MAIN(tst_UpgradeTree)
#include "tst_upgradetree.moc"
