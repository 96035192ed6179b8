/*
 * Drives PackagingRun end to end against real upgrade trees in temporary directories, checking the
 * package it writes, the messages it emits and what it leaves on disk. Most cases go through
 * runToEnd, which starts a run and blocks on its finished signal. StandInCompiler swaps a shell
 * script in for the resource compiler, so a case can corrupt, delay or kill the compile step while
 * the script still reaches the real one through $REAL_RCC. Failure cases also compare the file
 * listing before and after, so no temporary file, placeholder or partial package may survive a
 * failed run.
 */
#include "PackagingRun.h"
#include "treeutil.h"

#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using namespace TestUtil;

namespace {

// Closing message the failure cases expect after any specific reason; refused names expect only
// the reason.
const QString failure = QStringLiteral("升级包生成失败");

// What a run reported: whether start accepted it, the finished signal's flag, and every message in
// the order emitted.
struct Outcome
{
    bool started = false;
    bool success = false;
    QStringList messages;
};

// Fixed form values; packageCarriesTreeAndValues looks for 41 and V1.1_B02 in the description the
// run writes into the tree.
PackagingRun::Settings settingsFor(const QString &path, const QString &name = QStringLiteral("pkg"))
{
    PackagingRun::Settings settings;
    settings.path = path;
    settings.name = name;
    settings.values.product = 41;
    settings.values.platform = 2;
    settings.values.updateDb = 1;
    settings.values.versionFrom = QStringLiteral("V1.0_B01");
    settings.values.versionTo = QStringLiteral("V1.1_B02");
    return settings;
}

// Runs the whole run to its end, as the command line does.
Outcome runToEnd(const PackagingRun::Settings &settings)
{
    Outcome outcome;
    PackagingRun run;
    QObject::connect(&run, &PackagingRun::message,
                     [&outcome](const QString &text) { outcome.messages << text; });
    QSignalSpy finished(&run, &PackagingRun::finished);
    outcome.started = run.start(settings);
    // finished may already have fired inside start, so the spy is checked before waiting; a
    // refused start or a 30-second timeout leaves success false.
    if (outcome.started && (!finished.isEmpty() || finished.wait(30000)))
        outcome.success = finished.first().first().toBool();
    return outcome;
}

} // namespace

// Each slot builds its own tree in a fresh QTemporaryDir, so no case sees another's files.
class tst_PackagingRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void packageCarriesTreeAndValues();
    void failures_data();
    void failures();
    void refusedNames_data();
    void refusedNames();
    void compilersThatWork_data();
    void compilersThatWork();
    void unreadableStopsTheRun_data();
    void unreadableStopsTheRun();
    void sideBySide_data();
    void sideBySide();
    void treeChangedDuringCompile_data();
    void treeChangedDuringCompile();
};

void tst_PackagingRun::initTestCase()
{
    // Every case that reaches the compile step needs the real compiler, even behind a
    // StandInCompiler script.
    QVERIFY2(!StandInCompiler::realCompiler().isEmpty(),
             "the resource compiler rcc must be on PATH");
}

void tst_PackagingRun::packageCarriesTreeAndValues()
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    // A name with non-ASCII characters and a space, plus an empty directory that must come back
    // carrying a placeholder.
    QVERIFY(applyOps(root, {"touch update/bin/a.dll", "touch add/中文 名.txt", "mkdir add/empty"}));
    QByteArray random(200000, Qt::Uninitialized);
    // Seed 1 makes the 200000 bytes the same on each run; fillRange writes 200000 / 4 = 50000
    // words.
    QRandomGenerator(1).fillRange(reinterpret_cast<quint32 *>(random.data()), random.size() / 4);
    QVERIFY(writeFile(root + QStringLiteral("/update/random.bin"), random));
    // 50000 copies of a 5-byte line give a repetitive 250000-byte file beside the random one; both
    // must come back byte for byte.
    QVERIFY(
        writeFile(root + QStringLiteral("/update/text.txt"), QByteArray("text\n").repeated(50000)));

    const Outcome outcome = runToEnd(settingsFor(root));
    QVERIFY(outcome.started);
    QCOMPARE(outcome.messages, QStringList{"升级包生成成功"});
    QVERIFY(outcome.success);

    QMap<QString, QByteArray> package = packageContents(tmp.path() + QStringLiteral("/pkg.rcc"));
    QStringList placeholders;
    // Placeholders are pulled out of the package map after their content is checked, leaving only
    // what the user's tree holds.
    for (auto it = package.begin(); it != package.end();) {
        if (it.key().endsWith(UpgradeTree::placeholderName)) {
            placeholders << it.key();
            QCOMPARE(it.value(), UpgradeTree::placeholderContent());
            it = package.erase(it);
        } else {
            ++it;
        }
    }
    // db_after, db_before, delete, shell_after, shell_before and add/empty.
    QCOMPARE(placeholders.size(), 6);
    // The package, less its placeholders, holds exactly the tree's files, including the
    // description the run rewrote.
    QCOMPARE(package, treeContents(root));
    const QByteArray config = package.value("upgrade/upgrade_config.xml");
    for (const char *v : {"\"upgrade_type\" value=\"2\"", "\"software_product_id\" value=\"41\"",
                          "value=\"V1.1_B02\"", "\"exe_path\" value=\"centos7_debug\""})
        QVERIFY2(config.contains(v), v);
    // Placeholders were written into the tree only for the compile and must all be gone
    // afterwards.
    QCOMPARE(filesBelow(tmp.path()).filter(UpgradeTree::placeholderName), QStringList());
    QVERIFY(!QFile::exists(tmp.path() + QStringLiteral("/pkg.qrc")));
}

// Each row breaks one stage of the run; the last column tells whether the run got far enough to
// rewrite the description.
void tst_PackagingRun::failures_data()
{
    QTest::addColumn<QStringList>("ops");      // on the tree before the run
    QTest::addColumn<QByteArray>("config");    // empty: the usual one
    QTest::addColumn<QByteArray>("compiler");  // stand-in body; empty: the real one
    QTest::addColumn<qint64>("sizeLimit");     // file-size limit during the run; 0: none
    QTest::addColumn<QStringList>("messages"); // "<dir>" stands for the parent directory
    QTest::addColumn<bool>("descriptionRewritten");

    const QString format = QStringLiteral("配置文件格式错误:<dir>/upgrade/upgrade_config.xml");
    QTest::newRow("malformed description")
        << QStringList() << QByteArray("<root><module>") << QByteArray() << qint64(0)
        << QStringList{format, failure} << false;
    QTest::newRow("comment before module")
        << QStringList() << QByteArray("<root><!-- c --><module/></root>") << QByteArray()
        << qint64(0) << QStringList{format, failure} << false;
    // add becomes a symbolic link to a directory outside the tree, which the check reports as
    // missing.
    QTest::newRow("linked add") << QStringList{"mv add ../real-add", "link ../real-add add"}
                                << QByteArray() << QByteArray() << qint64(0)
                                << QStringList{"目标路径:add不存在", failure} << false;
    // A 200-byte limit stops the description itself, so it must stay exactly as it was.
    QTest::newRow("description over the size limit")
        << QStringList() << QByteArray() << QByteArray() << qint64(200)
        << QStringList{"无法写入文件:<dir>/upgrade/upgrade_config.xml", failure} << false;
    // Five long names make the resource collection exceed 900 bytes while the description still
    // fits, so the description is rewritten before the run fails.
    QTest::newRow("collection file over the size limit")
        << QStringList{"touch add/a-file-with-a-long-name-to-make-the-collection-large-1.txt",
                       "touch add/a-file-with-a-long-name-to-make-the-collection-large-2.txt",
                       "touch add/a-file-with-a-long-name-to-make-the-collection-large-3.txt",
                       "touch add/a-file-with-a-long-name-to-make-the-collection-large-4.txt",
                       "touch add/a-file-with-a-long-name-to-make-the-collection-large-5.txt"}
        << QByteArray() << QByteArray() << qint64(900)
        << QStringList{"无法写入文件:<dir>/pkg.qrc", failure} << true;
    // The compiler reports success for a package the disk cut short.
    QTest::newRow("package over the size limit")
        << QStringList{"random add/big.bin"} << QByteArray() << QByteArray() << qint64(4000)
        << QStringList{"升级包校验失败:pkg.rcc", failure} << true;
    // A package left by an earlier run must not survive a failed compile under the package's name.
    QTest::newRow("compiler exits 1 over an old package")
        << QStringList{"old ../pkg.rcc"} << QByteArray() << QByteArray("exit 1") << qint64(0)
        << QStringList{failure} << true;
    // The real compiler finishes writing, then the script kills its own shell, so the run sees a
    // crash and not an exit code.
    QTest::newRow("compiler crashes after writing")
        << QStringList() << QByteArray() << QByteArray("\"$REAL_RCC\" \"$@\"; kill -KILL $$")
        << qint64(0) << QStringList{failure} << true;
    // The script's $4 is the output path; truncate removes its last 100 bytes after a successful
    // compile.
    QTest::newRow("package cut short, exit 0")
        << QStringList{"random add/big.bin"} << QByteArray()
        << QByteArray("\"$REAL_RCC\" \"$@\" && truncate -s -100 \"$4\"") << qint64(0)
        << QStringList{"升级包校验失败:pkg.rcc", failure} << true;
    // Four 0xFF bytes at offset 3000 land inside big.bin's stored bytes, so the report names that
    // file and not the whole package.
    QTest::newRow("one byte flipped, exit 0")
        << QStringList{"random add/big.bin"} << QByteArray()
        << QByteArray("\"$REAL_RCC\" \"$@\" && printf '\\377\\377\\377\\377' | dd of=\"$4\" "
                      "bs=1 seek=3000 conv=notrunc 2>/dev/null")
        << qint64(0) << QStringList{"升级包校验失败:upgrade/add/big.bin", failure} << true;
    // Random bytes are stored as they are: the package's bytes near its third
    // MiB are the file's, well past the first read of its comparison.
    QTest::newRow("a symbolic link in the package's place")
        << QStringList{"touch ../elsewhere.rcc"} << QByteArray()
        << QByteArray("\"$REAL_RCC\" \"$@\" && ln -sf elsewhere.rcc \"$4\"") << qint64(0)
        << QStringList{"升级包校验失败:pkg.rcc", failure} << true;
    // 3 << 20 = 3145728 random bytes; one byte flipped at 2500000 is only caught if the comparison
    // reads past its first MiB.
    QTest::newRow("byte flipped after the first MiB of a large file")
        << QStringList{"random3m add/big.bin"} << QByteArray()
        << QByteArray("\"$REAL_RCC\" \"$@\" && printf '\\377' | dd of=\"$4\" bs=1 "
                      "seek=2500000 conv=notrunc 2>/dev/null")
        << qint64(0) << QStringList{"升级包校验失败:upgrade/add/big.bin", failure} << true;
}

// Builds the row's tree, optionally installs the script, runs under the size limit, then checks
// the messages and that the disk matches the listing from before the run.
void tst_PackagingRun::failures()
{
    QFETCH(QStringList, ops);
    QFETCH(QByteArray, config);
    QFETCH(QByteArray, compiler);
    QFETCH(qint64, sizeLimit);
    QFETCH(QStringList, messages);
    QFETCH(bool, descriptionRewritten);
#ifndef Q_OS_UNIX
    // FileSizeLimit exists only on Unix; rows without a limit still run elsewhere.
    if (sizeLimit)
        QSKIP("needs a file-size limit");
#endif

    QTemporaryDir tmp;
    // Absolute so the expected messages, which embed the parent directory, match what the run
    // reports.
    const QString parent = QDir(tmp.path()).absolutePath();
    const QString root = parent + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    if (!config.isEmpty())
        QVERIFY(writeFile(root + QStringLiteral("/upgrade_config.xml"), config));
    for (const QString &op : ops) {
        // "random3m" yields 3 << 20 = 3145728 bytes, any other "random" 20000; seed 3 keeps both
        // fixed, and the second word of the op is the path below the tree.
        if (op.startsWith(QLatin1String("random"))) {
            const bool large = op.startsWith(QLatin1String("random3m "));
            QByteArray random(large ? 3 << 20 : 20000, Qt::Uninitialized);
            QRandomGenerator(3).fillRange(reinterpret_cast<quint32 *>(random.data()),
                                          random.size() / 4);
            QVERIFY(writeFile(root + '/' + op.section(QLatin1Char(' '), 1), random));
        } else if (op.startsWith(QLatin1String("old "))) {
            // Relative to the tree, so "old ../pkg.rcc" lands where the package will be written.
            QVERIFY(writeFile(root + '/' + op.mid(4), "an old package"));
        } else {
            QVERIFY(applyOps(root, {op}));
        }
    }
    StandInCompiler standIn;
    // An empty body leaves the real compiler in place.
    if (!compiler.isEmpty())
        QVERIFY(standIn.install(compiler));
    QStringList before = filesBelow(parent);
    // Removed from the expected listing, so any pkg.rcc after a failure, including one that was
    // there before, fails the comparison.
    before.removeAll(QStringLiteral("pkg.rcc"));
    const QByteArray description = readFile(root + QStringLiteral("/upgrade_config.xml"));

    Outcome outcome;
    {
#ifdef Q_OS_UNIX
        // Scoped to the run so the limit is lifted before the checks read files back.
        FileSizeLimit limit(sizeLimit);
#endif
        outcome = runToEnd(settingsFor(root));
    }
    QVERIFY(!outcome.success);
    QStringList expected;
    for (const QString &message : messages)
        expected << QString(message).replace(QLatin1String("<dir>"),
                                             QDir::toNativeSeparators(parent));
    QCOMPARE(outcome.messages, expected);

    // Nothing temporary is left, nothing under the package's name, and the
    // description is either the form's or, when the run stopped at it,
    // exactly what it was.
    QCOMPARE(filesBelow(parent), before);
    // Rewritten descriptions differ from the tree's original; untouched ones must be
    // byte-identical.
    QCOMPARE(readFile(root + QStringLiteral("/upgrade_config.xml")) != description,
             descriptionRewritten);
}

// Names that would leave the tree's parent directory or hold separators, dots or control
// characters.
void tst_PackagingRun::refusedNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("parent") << "../victim";
    QTest::newRow("absolute") << "/tmp/victim";
    QTest::newRow("backslash") << "a\\b";
    QTest::newRow("dot") << ".";
    // Surrounding spaces are trimmed before the name is judged, so this is refused as "..".
    QTest::newRow("dot dot") << " .. ";
    QTest::newRow("tab") << "a\tb";
    QTest::newRow("line end") << "a\nb";
}

void tst_PackagingRun::refusedNames()
{
    QFETCH(QString, name);
    QTemporaryDir tmp;
    // One level deeper, so "../victim" would resolve to victim.rcc in the temporary directory,
    // where a file already sits.
    const QString root = tmp.path() + QStringLiteral("/sub/upgrade");
    QVERIFY(makeUpgradeTree(root));
    QVERIFY(writeFile(tmp.path() + QStringLiteral("/victim.rcc"), "someone else's"));
    const QStringList before = filesBelow(tmp.path());
    const QByteArray description = readFile(root + QStringLiteral("/upgrade_config.xml"));

    const Outcome outcome = runToEnd(settingsFor(root, name));
    // Refused at start, so no finished signal and no files touched, and the description stays as
    // it was.
    QVERIFY(!outcome.started);
    // The message carries the trimmed name, so " .. " is reported as "..".
    QCOMPARE(outcome.messages, QStringList{"升级包名不合法:" + name.trimmed()});
    QCOMPARE(filesBelow(tmp.path()), before);
    QCOMPARE(readFile(root + QStringLiteral("/upgrade_config.xml")), description);
}

void tst_PackagingRun::compilersThatWork_data()
{
    QTest::addColumn<QByteArray>("compiler"); // a stand-in's body
    // A wrapper that reads its input first would wait for ever on an open one.
    QTest::newRow("reading its input") << QByteArray("cat > /dev/null; exec \"$REAL_RCC\" \"$@\"");
    // As a compiler that writes a file of its own and renames it would.
    QTest::newRow("replacing its output")
        << QByteArray("\"$REAL_RCC\" -binary \"$2\" -o new.part && mv new.part \"$4\"");
}

void tst_PackagingRun::compilersThatWork()
{
    QFETCH(QByteArray, compiler);
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    StandInCompiler standIn;
    QVERIFY(standIn.install(compiler));
    const Outcome outcome = runToEnd(settingsFor(root));
    QCOMPARE(outcome.messages, QStringList{"升级包生成成功"});
    // The readme proves the package was read back from the renamed file.
    QCOMPARE(packageContents(tmp.path() + QStringLiteral("/pkg.rcc")).value("upgrade/readme.txt"),
             QByteArray("readme\n"));
}

void tst_PackagingRun::unreadableStopsTheRun_data()
{
    QTest::addColumn<bool>("directory");
    QTest::newRow("directory that can be entered, not listed") << true;
    QTest::newRow("file that cannot be read") << false;
}

void tst_PackagingRun::unreadableStopsTheRun()
{
    QFETCH(bool, directory);
    // Root ignores the missing read permission, so neither row could fail.
    if (runningAsRoot())
        QSKIP("root reads everything");
#ifndef Q_OS_UNIX
    QSKIP("Unix permissions");
#else
    QTemporaryDir tmp;
    const QString root = QDir(tmp.path()).absolutePath() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    QVERIFY(applyOps(root, {"touch update/secret/inside.txt", "mkdir update/secret/empty"}));
    const QStringList before = filesBelow(tmp.path());
    const QString target = root + (directory ? QStringLiteral("/update/secret")
                                             : QStringLiteral("/update/secret/inside.txt"));
    // 0300 leaves write and search but no read, so the directory can be entered but not listed;
    // 0200 leaves a file write-only.
    QVERIFY(::chmod(QFile::encodeName(target).constData(), directory ? 0300 : 0200) == 0);

    const QString reason = QString::fromUtf8(directory ? "无法读取目录:%1" : "无法读取文件:%1")
                               .arg(QDir::toNativeSeparators(target));
    // A check finds what the run would.
    PackagingRun check;
    QSignalSpy told(&check, &PackagingRun::message);
    // inspect runs only the checks and reports the same reason through message, with no closing
    // failure line.
    const bool checked = check.inspect(settingsFor(root));
    const Outcome outcome = runToEnd(settingsFor(root));
    ::chmod(QFile::encodeName(target).constData(), 0700);
    QVERIFY(!checked);
    QCOMPARE(told.size(), 1);
    QCOMPARE(told.first().first().toString(), reason);
    QCOMPARE(check.failure(), PackagingRun::Failure::Unreadable);
    // The unreadable entry is found before the run starts, so start itself returns false.
    QVERIFY(!outcome.started);
    QCOMPARE(outcome.messages, (QStringList{reason, failure}));
    QCOMPARE(filesBelow(tmp.path()), before); // no placeholder stays
#endif
}

void tst_PackagingRun::sideBySide_data()
{
    QTest::addColumn<QString>("tree"); // of the second run, in the first one's parent
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("refusal"); // "<dir>" for the parent; empty: both run

    // The second run targets the first one's tree under another package name and is refused for
    // the tree.
    QTest::newRow("the same tree") << "upgrade"
                                   << "other"
                                   << "升级目录正在打包中:<dir>/upgrade";
    // A different tree aimed at the same package path is refused for the package.
    QTest::newRow("the same name from another tree") << "my_upgrade"
                                                     << "pkg"
                                                     << "升级包正在生成中:<dir>/pkg.rcc";
    // Nothing shared, so both runs must complete and each package holds only its own tree.
    QTest::newRow("other tree, other name") << "my_upgrade"
                                            << "other"
                                            << "";
}

// The compiler script holds the first run in its compile step until the sentinel exists, so the
// second start always happens while the first is active.
void tst_PackagingRun::sideBySide()
{
    QFETCH(QString, tree);
    QFETCH(QString, name);
    QFETCH(QString, refusal);
    QTemporaryDir tmp;
    const QString parent = QDir(tmp.path()).absolutePath();
    for (const char *dir : {"upgrade", "my_upgrade"})
        QVERIFY(makeUpgradeTree(parent + '/' + dir));
    QVERIFY(applyOps(parent, {"touch upgrade/add/first.txt", "touch my_upgrade/add/second.txt"}));
    const QString sentinel = parent + QStringLiteral("/go");
    StandInCompiler standIn;
    // Each compiler waits, at most ten seconds, until both runs have started.
    QVERIFY(standIn.install("i=0; while [ ! -e '" + QFile::encodeName(sentinel) +
                            "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                            "exec \"$REAL_RCC\" \"$@\""));

    PackagingRun first;
    QSignalSpy firstDone(&first, &PackagingRun::finished);
    QVERIFY(first.start(settingsFor(parent + QStringLiteral("/upgrade"))));
    // Taken while the first run has its placeholders and collection file on disk, so a refused
    // second run must leave even those unchanged.
    const auto during = snapshot(parent);

    PackagingRun second;
    QStringList told;
    connect(&second, &PackagingRun::message, [&told](const QString &text) { told << text; });
    QSignalSpy secondDone(&second, &PackagingRun::finished);
    const bool started = second.start(settingsFor(parent + '/' + tree, name));
    if (!refusal.isEmpty()) {
        // Turned away before it wrote anything: the first run's files, the
        // trees and their descriptions are as they were.
        QVERIFY(!started);
        QCOMPARE(told, (QStringList{QString(refusal).replace(QLatin1String("<dir>"),
                                                             QDir::toNativeSeparators(parent)),
                                    failure}));
        // Both refusals report the same Busy failure; only the message tells them apart.
        QCOMPARE(second.failure(), PackagingRun::Failure::Busy);
        QCOMPARE(snapshot(parent), during);
    }
    // Releases the waiting compilers.
    QVERIFY(writeFile(sentinel, ""));
    QVERIFY(firstDone.wait(30000));
    QVERIFY(firstDone.first().first().toBool());
    if (started) {
        // The second run may already have finished while the first was awaited.
        QVERIFY(!secondDone.isEmpty() || secondDone.wait(30000));
        QVERIFY(secondDone.first().first().toBool());
    }

    // Each package carries its own tree, and only its own placeholders.
    QVERIFY(QFile::remove(sentinel));
    const auto packaged = [&](const QString &package, const QString &root) {
        QMap<QString, QByteArray> contents = packageContents(parent + '/' + package);
        for (auto it = contents.begin(); it != contents.end();)
            it = it.key().endsWith(UpgradeTree::placeholderName) ? contents.erase(it) : ++it;
        return contents == treeContents(parent + '/' + root);
    };
    QVERIFY(packaged("pkg.rcc", "upgrade"));
    if (started)
        QVERIFY(packaged("other.rcc", "my_upgrade"));
    QStringList expected = {"pkg.rcc"};
    if (started)
        expected << "other.rcc";
    // Hidden is included so no leftover dot-file escapes the check; only the packages remain.
    QCOMPARE(QDir(parent).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             (started ? QStringList{"other.rcc", "pkg.rcc"} : QStringList{"pkg.rcc"}));
    QCOMPARE(filesBelow(parent).filter(UpgradeTree::placeholderName), QStringList());
}

void tst_PackagingRun::treeChangedDuringCompile_data()
{
    QTest::addColumn<QByteArray>("change"); // shell, in the parent, before the compiler runs
    QTest::addColumn<QString>("first");     // the change reported, below the tree

    // Each row's command runs in the parent before the real compiler, so the change lands between
    // the run's listing and the compile.
    QTest::newRow("file added") << QByteArray("echo late > upgrade/add/late.txt") << "add/late.txt";
    // Once read: a listed file that is gone makes the compiler itself fail.
    QTest::newRow("file removed")
        << QByteArray("\"$REAL_RCC\" \"$@\" && rm upgrade/add/early.txt && exit 0")
        << "add/early.txt";
    // Same name, new size, caught as a change.
    QTest::newRow("file grown") << QByteArray("echo more >> upgrade/readme.txt") << "readme.txt";
    QTest::newRow("empty directory added")
        << QByteArray("mkdir upgrade/update/fresh") << "update/fresh";
    // delete started out empty and was carried with a placeholder; a new subdirectory means it is
    // no longer what was packaged.
    QTest::newRow("carried directory no longer empty")
        << QByteArray("mkdir upgrade/delete/inner") << "delete/inner";
}

void tst_PackagingRun::treeChangedDuringCompile()
{
    QFETCH(QByteArray, change);
    QFETCH(QString, first);
    QTemporaryDir tmp;
    const QString parent = QDir(tmp.path()).absolutePath();
    const QString root = parent + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    QVERIFY(applyOps(root, {"touch add/early.txt"}));
    StandInCompiler standIn;
    // The row's command runs first and the script then replaces itself with the real compiler,
    // except where the command already called it and exited.
    QVERIFY(standIn.install(change + "\nexec \"$REAL_RCC\" \"$@\""));

    const Outcome outcome = runToEnd(settingsFor(root));
    QVERIFY(outcome.started);
    QVERIFY(!outcome.success);
    // Only the first changed path is reported, relative to the tree but in native form.
    QCOMPARE(outcome.messages, (QStringList{"升级目录在打包期间被修改:" +
                                                QDir::toNativeSeparators(root + '/' + first),
                                            failure}));
    // A detected change leaves no package and no collection file in the parent.
    QCOMPARE(QDir(parent).entryList(QDir::Files | QDir::Hidden), QStringList());
    QCOMPARE(filesBelow(root).filter(UpgradeTree::placeholderName), QStringList());
}

// No GUI application object; PackagingRun needs only an event loop.
QTEST_GUILESS_MAIN(tst_PackagingRun)
#include "tst_packagingrun.moc"
