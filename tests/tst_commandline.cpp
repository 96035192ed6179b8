/*
 * Runs the packager's command-line mode from start to finish: it starts the built executable as a
 * separate process on temporary upgrade trees, then checks exit codes, standard error, JSON output
 * and the files left behind. The helpers in the anonymous namespace start the tool directly,
 * through bash, or as user 65534 through setpriv, and all of them pass through finish, which turns
 * the ended process into a Result. Many tests use StandInCompiler to put a shell script named rcc
 * first on PATH, so the compile can be slowed, failed or watched. Snapshots taken before and after
 * each run show that a refusal writes nothing. The tests rely on these exit codes: 0 for success,
 * 1 for a refusal or failure, 2 for a usage error and 130 for an interrupted run.
 */
#include "UpgradeTree.h"
#include "treeutil.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#ifdef Q_OS_UNIX
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace TestUtil;

namespace {

// What a finished run left: its exit code and both output streams, read only after the process
// ended.
struct Result
{
    // Stays -1 when the run did not finish within finish's time limit; finish sets -2 when the
    // process ended abnormally, so neither value can be mistaken for the tool's own codes 0, 1, 2
    // and 130.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// The build passes in the executable's path as a macro; every test runs that program rather than
// linking its code.
const QString toolPath = QStringLiteral(UPGRADE_PACKAGER_EXECUTABLE);

// Removes the two variables that would let a toolkit window find a display or a platform plugin,
// so a run that tried to open one would fail instead of passing quietly.
QProcessEnvironment
withoutDisplay(QProcessEnvironment env = QProcessEnvironment::systemEnvironment())
{
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return env;
}

// Waits up to a minute; a tool that hangs is killed and reaped so that no process outlives the
// test, and the Result keeps exitCode -1 with both outputs empty.
Result finish(QProcess &tool)
{
    Result result;
    if (!tool.waitForFinished(60000)) {
        tool.kill();
        tool.waitForFinished();
        return result;
    }
    // A process that crashed or was killed has no meaningful exit code, so it is reported as -2.
    result.exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -2;
    result.out = tool.readAllStandardOutput();
    result.err = tool.readAllStandardError();
    return result;
}

// The tool as a pipeline starts it: its own process, no display, no window.
Result runTool(const QStringList &arguments,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
               const QString &directory = QString())
{
    QProcess process;
    // The given environment is filtered as well, so callers that add variables such as
    // SOURCE_DATE_EPOCH still run without a display.
    process.setProcessEnvironment(withoutDisplay(environment));
    // An empty directory means the test's own working directory; directoryResolved passes one to
    // test relative paths.
    process.setWorkingDirectory(directory);
    process.start(toolPath, arguments);
    return finish(process);
}

// The tool started by a shell script, as "$0", with the arguments after it:
// for what only a shell arranges (descriptors, ignored signals, pipes, bytes
// that are not UTF-8).
Result runScript(const QByteArray &script, const QStringList &arguments = {})
{
    QProcess process;
    process.setProcessEnvironment(withoutDisplay());
    // With bash -c, the word after the script becomes "$0" and the rest become "$1" onward, which
    // is how the scripts in the test data name the tool and its arguments.
    process.start(QStringLiteral("bash"),
                  QStringList{"-c", QString::fromUtf8(script), toolPath} + arguments);
    return finish(process);
}

// As an ordinary user, where root reads and writes everything.
Result runAsNobody(const QStringList &arguments)
{
    QProcess process;
    process.setProcessEnvironment(withoutDisplay());
    // Any user can enter "/", which may not hold for the test's own working directory.
    process.setWorkingDirectory(QStringLiteral("/"));
    // Both user and group become 65534, and --clear-groups drops root's supplementary groups, so
    // no group permission lets the tool through.
    process.start(QStringLiteral("setpriv"),
                  QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", toolPath} +
                      arguments);
    return finish(process);
}

// Parses standard output as a single JSON object; on bad output it warns with the raw text and
// returns an empty object, so the caller's comparisons fail right after that warning.
QJsonObject jsonOf(const Result &result)
{
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(result.out, &error).object();
    if (error.error != QJsonParseError::NoError)
        qWarning("not one JSON object: %s", result.out.constData());
    return object;
}

#ifdef Q_OS_UNIX
bool giveToNobody(const QString &path)
{
    // Gives a whole tree to user and group 65534, so runs through runAsNobody can write there;
    // returns false when chown fails.
    return QProcess::execute(QStringLiteral("chown"), {"-R", "65534:65534", path}) == 0;
}
#endif

} // namespace

// Each slot tests one behaviour of the command line; every _data slot supplies the table rows for
// the slot of the same name.
class tst_CommandLine : public QObject
{
    Q_OBJECT

private slots:
    void exitStatus_data();
    void exitStatus();
    void json();
    void descriptionCarriesOptions();
    void checkChangesNothing();
    void interrupted_data();
    void interrupted();
    void compilerDiesWithTheTool();
    void reproducible();
    void emptyEnvironment();
    void secondRunIsTurnedAway();
    void killedRunIsCleanedUpByTheNext();
    void unixManners_data();
    void unixManners();
    void compilerDiagnostics();
    void readableThroughAccessList();
    void toolkitOptionsOpenTheWindow();
    void checkPredictsPackage_data();
    void checkPredictsPackage();
    void argumentsNotUtf8_data();
    void argumentsNotUtf8();
    void descriptionValues_data();
    void descriptionValues();
    void directoryResolved_data();
    void directoryResolved();
    void verifyAndInfo();
    void notAPackage();
    void failureCodes_data();
    void failureCodes();
};

void tst_CommandLine::exitStatus_data()
{
    QTest::addColumn<QStringList>("arguments"); // "<dir>" stands for the upgrade directory
    QTest::addColumn<bool>("hideCompiler");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stderrHas");

    // The label KAVO and the number 41 both give the name "KAVO7720M__x64()_upgrade.rcc" that the
    // slot looks for: with no --to, the version after the underscore and the part in parentheses
    // stay empty.
    QTest::newRow("package") << QStringList{"package", "<dir>", "--product", "KAVO"} << false << 0
                             << "升级包生成成功";
    QTest::newRow("trailing separator")
        << QStringList{"package", "<dir>/", "--product", "41"} << false << 0 << "升级包生成成功";
    // The sample description names product 40, which the tool refuses when no --product overrides
    // it.
    QTest::newRow("base product, from the description")
        << QStringList{"package", "<dir>"} << false << 1 << "请选择一个产品线补丁";
    // A name that would climb out of the directory is refused with exit 1; it is not a usage
    // error.
    QTest::newRow("name refused") << QStringList{"package", "<dir>",  "--product",
                                                 "41",      "--name", "../x"}
                                  << false << 1 << "升级包名不合法:../x";
    // Only a directory named upgrade is accepted, so the tree's add subdirectory is refused
    // although it exists.
    QTest::newRow("not named upgrade") << QStringList{"package", "<dir>/add", "--product", "41"}
                                       << false << 1 << "请选择目录名为upgrade的目录";
    QTest::newRow("no compiler") << QStringList{"package", "<dir>", "--product", "41"} << true << 1
                                 << "无法启动资源编译器rcc";
    // check prints the name package would write, here for the HOLM label, and writes nothing.
    QTest::newRow("check") << QStringList{"check", "<dir>", "--product", "HOLM"} << false << 0
                           << "HOLM7720M__x64()_upgrade.rcc";
    // Usage errors exit 2 and either point at --help or name the offending value.
    QTest::newRow("extra argument") << QStringList{"package", "<dir>", "<dir>", "--product", "41"}
                                    << false << 2 << "unexpected argument";
    QTest::newRow("unknown option")
        << QStringList{"package", "<dir>", "--fast"} << false << 2 << "--help";
    QTest::newRow("product outside the list")
        << QStringList{"package", "<dir>", "--product", "45"} << false << 2 << "45";
    QTest::newRow("platform outside the list")
        << QStringList{"package", "<dir>", "--platform", "Solaris"} << false << 2 << "Solaris";
    QTest::newRow("database outside the list")
        << QStringList{"package", "<dir>", "--update-db", "2"} << false << 2 << "--update-db";
    QTest::newRow("no directory") << QStringList{"package"} << false << 2 << "--help";
    // Help exits 0 with nothing on standard error; its text goes to standard output and is checked
    // in the slot.
    QTest::newRow("help") << QStringList{"--help"} << false << 0 << "";
    QTest::newRow("help with the toolkit's options")
        << QStringList{"--help-all"} << false << 0 << "";
    // --product belongs to package and check, so info rejects it as a usage error.
    QTest::newRow("option of another command")
        << QStringList{"info", "<dir>/x.rcc", "--product", "41"} << false << 2 << "--product";
    // -q silences progress, but refusals still reach standard error.
    QTest::newRow("quiet keeps the refusal")
        << QStringList{"package", "<dir>", "-q"} << false << 1 << "请选择一个产品线补丁";
}

void tst_CommandLine::exitStatus()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, hideCompiler);
    QFETCH(int, exitCode);
    QFETCH(QString, stderrHas);

    // Every tree is built as tmp/upgrade, so the package, which is written beside the tree, lands
    // directly in tmp.
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    // replaceInStrings replaces inside each string as well, so "<dir>/" and "<dir>/add" become
    // paths below the tree.
    arguments.replaceInStrings(QStringLiteral("<dir>"), root);
    // Created in every row, so PATH is restored when the row ends, whether or not the compiler was
    // hidden.
    StandInCompiler standIn;
    if (hideCompiler)
        standIn.hideAll();
    // filesBelow includes hidden files, so a lock or temporary file left behind would show up in
    // the comparison.
    const QStringList before = filesBelow(tmp.path());

    const Result result = runTool(arguments);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(QString::fromUtf8(result.err).contains(stderrHas), result.err.constData());
    QStringList after = filesBelow(tmp.path());
    // Only a successful package run may add files; every other row, help and check included, must
    // leave the directory exactly as it was.
    if (exitCode == 0 && arguments.first() == QLatin1String("package")) {
        QVERIFY(after.contains("KAVO7720M__x64()_upgrade.rcc"));
        // The final line on standard error carries the time taken and the package's SHA-256.
        QVERIFY(result.err.trimmed().contains("秒, SHA-256 "));
    } else {
        QCOMPARE(after, before);
    }
    // Both help rows must list the --product syntax and the failure code names, tree-changed among
    // them.
    if (arguments.first().startsWith(QLatin1String("--help"))) {
        QVERIFY(result.out.contains("--product <id|label>"));
        QVERIFY(result.out.contains("tree-changed"));
    }
}

void tst_CommandLine::json()
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    // The one file in add leaves six of the seven required directories empty, which gives the six
    // placeholders counted below.
    QVERIFY(applyOps(root, {"touch add/a.txt"}));

    // "--to V2_B3" is split at the underscore: V2 follows the product and model, and B3 goes in
    // the parentheses; product 42 gives the Quorvane prefix, as the expected name shows.
    const Result result = runTool({"package", root, "--product", "42", "--to", "V2_B3", "--json"});
    QCOMPARE(result.exitCode, 0);
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(result.out, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QString package =
        QDir(tmp.path()).absoluteFilePath("Quorvane7720M_V2_x64(B3)_upgrade.rcc");
    QCOMPARE(object.value("result").toString(), QStringLiteral("success"));
    // The package path in the JSON is absolute and uses native separators.
    QCOMPARE(object.value("package").toString(), QDir::toNativeSeparators(package));
    // JSON numbers are doubles, so size is converted back to a 64-bit integer before the
    // comparison.
    QCOMPARE(qint64(object.value("size").toDouble()), QFileInfo(package).size());
    // readme, description, a.txt and six placeholders (add has a file).
    QCOMPARE(object.value("files").toInt(), 9);
    QCOMPARE(object.value("placeholders").toInt(), 6);
    QVERIFY(object.value("seconds").toDouble() > 0);
    QCOMPARE(object.value("messages").toArray(), QJsonArray{"升级包生成成功"});
    QVERIFY(object.value("stages").toObject().contains("compiling"));
    // A success carries no code field; only failures have one.
    QVERIFY(!object.contains("code"));
    QCOMPARE(object.value("sha256").toString().toLatin1(),
             QCryptographicHash::hash(readFile(package), QCryptographicHash::Sha256).toHex());

    // A refusal is an object too, and so is a usage error.
    const Result refused = runTool({"package", root, "--product", "40", "--json"});
    // Product 40 is refused with exit 1, code refused and a null package.
    QCOMPARE(refused.exitCode, 1);
    const QJsonObject failed = jsonOf(refused);
    QCOMPARE(failed.value("result").toString(), QStringLiteral("failure"));
    QCOMPARE(failed.value("code").toString(), QStringLiteral("refused"));
    QVERIFY(failed.value("package").isNull());
    QCOMPARE(failed.value("messages").toArray(), QJsonArray{"请选择一个产品线补丁"});
    // Three usage errors: no directory, an unknown option after --json, and two packages given to
    // info; --json must still take effect when parsing fails later in the line.
    for (const QStringList &wrong :
         {QStringList{"package", "--json"}, QStringList{"check", root, "--json", "--fast"},
          QStringList{"info", "--json", "a.rcc", "b.rcc"}}) {
        const Result usage = runTool(wrong);
        QCOMPARE(usage.exitCode, 2);
        QCOMPARE(jsonOf(usage).value("code").toString(), QStringLiteral("usage"));
    }
}

void tst_CommandLine::descriptionCarriesOptions()
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    // Labels match regardless of case: "virm" gives the VIRM prefix and product id 44 in the
    // description.
    const Result result = runTool({"package", root, "--product", "virm", "--platform", "Kylin",
                                   "--update-db", "1", "--from", " V1_A ", "--to", "V2_B", "-q"});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QByteArray()); // quiet: nothing but errors
    // packageContents reads the description as it was packed, below the tree's directory name.
    const QByteArray config = packageContents(tmp.path() + "/VIRM7720M_V2_x64(B)_upgrade.rcc")
                                  .value("upgrade/upgrade_config.xml");
    // Each option appears in the packed description: Kylin becomes upgrade_type 3 with exe_path
    // kylin10d_debug, and --from loses its surrounding spaces.
    for (const char *entry :
         {"key=\"upgrade_type\" value=\"3\"", "key=\"software_product_id\" value=\"44\"",
          "key=\"software_version_from\" value=\"V1_A\"",
          "key=\"software_version_to\" value=\"V2_B\"", "key=\"if_upgrade_db\" value=\"1\"",
          "key=\"exe_path\" value=\"kylin10d_debug\""})
        QVERIFY2(config.contains(entry), entry);

    // Without options, the description's values are the defaults: the same
    // package name again.
    const Result again = runTool({"package", root, "--json"});
    // This run has no --product and still succeeds, so the first run must have written its values
    // back into the tree's own upgrade_config.xml, replacing the sample's refused product 40.
    QCOMPARE(again.exitCode, 0);
    QVERIFY(QJsonDocument::fromJson(again.out).object().value("package").toString().endsWith(
        "VIRM7720M_V2_x64(B)_upgrade.rcc"));
}

void tst_CommandLine::checkChangesNothing()
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    // update/b/c.txt leaves update and its subdirectory non-empty, which gives 4 files (readme,
    // description, a.txt, c.txt) and 5 empty directories: db_after, db_before, delete, shell_after
    // and shell_before.
    QVERIFY(applyOps(root, {"touch add/a.txt", "touch update/b/c.txt"}));
    const auto before = snapshot(tmp.path());
    QTest::qWait(20); // a rewrite would show in the timestamps

    const Result result = runTool({"check", root, "--product", "41", "--to", "V9_Z", "--json"});
    QCOMPARE(result.exitCode, 0);
    const QJsonObject object = QJsonDocument::fromJson(result.out).object();
    // check reports "ok" where package reports "success".
    QCOMPARE(object.value("result").toString(), QStringLiteral("ok"));
    QCOMPARE(object.value("files").toInt(), 4);
    QCOMPARE(object.value("emptyDirectories").toInt(), 5);
    // check works out the name package would write, taking V9 and Z from --to.
    QCOMPARE(object.value("name").toString(), QStringLiteral("KAVO7720M_V9_x64(Z)_upgrade"));
    // The bytes and timestamps of every file, hidden ones included, are unchanged, so check wrote
    // no placeholder and no lock.
    QCOMPARE(snapshot(tmp.path()), before);

    // A missing required file is a problem that check reports with exit 1.
    QVERIFY(QFile::remove(root + QStringLiteral("/readme.txt")));
    const Result problem = runTool({"check", root, "--product", "41"});
    QCOMPARE(problem.exitCode, 1);
    QVERIFY(problem.err.contains("目标路径:readme.txt不存在"));
    // With --json and -q together, the problem still goes to standard error, while the JSON gives
    // result problems and code tree-incomplete.
    const Result quietJson = runTool({"check", root, "--product", "41", "--json", "-q"});
    QCOMPARE(quietJson.exitCode, 1);
    QVERIFY(quietJson.err.contains("目标路径:readme.txt不存在"));
    QCOMPARE(jsonOf(quietJson).value("result").toString(), QStringLiteral("problems"));
    QCOMPARE(jsonOf(quietJson).value("code").toString(), QStringLiteral("tree-incomplete"));
}

void tst_CommandLine::interrupted_data()
{
    QTest::addColumn<int>("signalNumber");
#ifdef Q_OS_UNIX
    // INT, TERM and HUP must all end the run the same way, with exit 130.
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
#endif
}

void tst_CommandLine::interrupted()
{
#ifndef Q_OS_UNIX
    QSKIP("Unix signals");
#else
    QFETCH(int, signalNumber);
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    const QStringList before = filesBelow(tmp.path());
    StandInCompiler standIn;
    // The script's fourth argument is the output file the tool asks the compiler for; writing to
    // it and then sleeping leaves a non-empty temporary package while the tool waits.
    QVERIFY(standIn.install("echo partial > \"$4\"; exec sleep 30"));

    QProcess tool;
    tool.start(toolPath, {"package", root, "--product", "41", "--name", "pkg"});
    QVERIFY(tool.waitForStarted());
    // The compiler writes beside the tree under the hidden name ".pkg.rcc.part", not as pkg.rcc; a
    // size above zero means the script has reached its sleep.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(tmp.path() + QStringLiteral("/.pkg.rcc.part")).size() > 0,
                             10000);
    ::kill(pid_t(tool.processId()), signalNumber);
    QVERIFY(tool.waitForFinished(10000));
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    // 130 arrives as a normal exit, not as death by the signal, so the tool catches the signal and
    // exits by itself.
    QCOMPARE(tool.exitCode(), 130);
    // The partial output, the lock and the placeholders must all be gone, hidden files included.
    QCOMPARE(filesBelow(tmp.path()), before);
#endif
}

void tst_CommandLine::compilerDiesWithTheTool()
{
#ifndef Q_OS_LINUX
    QSKIP("the parent-death signal is Linux's");
#else
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    StandInCompiler standIn;
    const QString pidFile = tmp.path() + QStringLiteral("/compiler.pid");
    // $$ is the script's process id, and exec keeps that id for sleep, so the file names the very
    // process that must end with the tool.
    QVERIFY(standIn.install("echo $$ > '" + QFile::encodeName(pidFile) + "'; exec sleep 30"));

    QProcess tool;
    tool.start(toolPath, {"package", root, "--product", "41"});
    // Waiting for the newline makes sure the id is read complete, not half-written.
    QTRY_VERIFY_WITH_TIMEOUT(readFile(pidFile).endsWith('\n'), 10000);
    const QString proc =
        QStringLiteral("/proc/") + QString::fromLatin1(readFile(pidFile).trimmed());
    // The compiler is still running before the tool is killed, so if it disappears afterwards, the
    // tool's death caused it.
    QVERIFY(QFile::exists(proc));
    tool.kill(); // no chance to clean up
    QVERIFY(tool.waitForFinished(10000));
    // Gone, or at most a zombie waiting for its new parent to reap it.
    QTRY_VERIFY_WITH_TIMEOUT(
        !QFile::exists(proc) || readFile(proc + QStringLiteral("/stat")).contains(") Z "), 10000);
#endif
}

void tst_CommandLine::reproducible()
{
    // Two trees, the same content, packed by two processes at different times.
    QTemporaryDir first;
    QTemporaryDir second;
    QByteArray packages[2];
    int i = 0;
    for (QTemporaryDir *tmp : {&first, &second}) {
        // The wait comes only between the two trees, so that all of the second tree's files get
        // later times than the first's.
        if (i > 0)
            QTest::qWait(1100); // other modification times in the second tree
        const QString root = tmp->path() + QStringLiteral("/upgrade");
        QVERIFY(makeUpgradeTree(root));
        // A non-ASCII file name is included, so its encoding inside the package must come out the
        // same as well.
        QVERIFY(applyOps(root, {"touch add/a.txt", "touch update/中文.txt"}));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // SOURCE_DATE_EPOCH fixes the time the tool records, so only the tree's content may affect
        // the bytes.
        env.insert(QStringLiteral("SOURCE_DATE_EPOCH"), QStringLiteral("1700000000"));
        // The platform is given as the number 2, and --name fixes the file name so both packages
        // can be read from a known path.
        const Result result = runTool({"package", root, "--product", "41", "--platform", "2",
                                       "--update-db", "1", "--to", "V1_B", "--name", "pkg"},
                                      env);
        QCOMPARE(result.exitCode, 0);
        packages[i++] = readFile(tmp->path() + QStringLiteral("/pkg.rcc"));
    }
    QVERIFY(!packages[0].isEmpty());
    // Comparing hex strings makes a failure print the differing bytes in readable form.
    QCOMPARE(packages[0].toHex(), packages[1].toHex());
}

void tst_CommandLine::emptyEnvironment()
{
#ifndef Q_OS_UNIX
    QSKIP("env -i");
#else
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    QVERIFY(applyOps(root, {"touch update/中文/说明.txt"}));
    // env -i leaves no LANG, PATH or HOME; main then sets UTF-8 as the locale codec, and that is
    // what lets the Chinese path and package name below be named at all.
    QProcess tool;
    // As a pipeline step with no environment at all.
    tool.start(QStringLiteral("env"),
               {"-i", toolPath, "package", root, "--product", "41", "--name", "升级包"});
    QVERIFY(tool.waitForFinished(60000));
    QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
    // The package name is non-ASCII too, so the output file name and the stored path must both
    // come through intact.
    QVERIFY(packageContents(tmp.path() + QStringLiteral("/升级包.rcc"))
                .contains("upgrade/update/中文/说明.txt"));
#endif
}

void tst_CommandLine::secondRunIsTurnedAway()
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    const QString sentinel = tmp.path() + QStringLiteral("/go");
    StandInCompiler standIn;
    // The script checks for the sentinel every 0.05 s, up to 200 times (about ten seconds), and
    // then runs the real compiler, so the first run stays busy until the test releases it.
    QVERIFY(standIn.install("i=0; while [ ! -e '" + QFile::encodeName(sentinel) +
                            "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                            "exec \"$REAL_RCC\" \"$@\""));
    QProcess first;
    first.setProcessEnvironment(withoutDisplay());
    first.start(toolPath, {"package", root, "--product", "41", "--name", "first"});
    // The first run's temporary file appearing shows that it has taken the tree and started
    // compiling.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(tmp.path() + QStringLiteral("/.first.rcc.part")), 10000);

    // A retried job on the same workspace, while the first still compiles.
    const Result second =
        runTool({"package", root, "--product", "41", "--name", "second", "--json"});
    QCOMPARE(second.exitCode, 1);
    // The busy message names the tree's absolute path in native separators.
    QVERIFY(second.err.contains(
        ("升级目录正在打包中:" + QDir::toNativeSeparators(QDir(root).absolutePath())).toUtf8()));
    QCOMPARE(jsonOf(second).value("code").toString(), QStringLiteral("busy"));
    // check is turned away as well while a package run holds the tree.
    const Result check = runTool({"check", root, "--product", "41", "--name", "second"});
    QCOMPARE(check.exitCode, 1);

    // Creating the sentinel lets the first compile go ahead.
    QVERIFY(writeFile(sentinel, ""));
    QVERIFY(first.waitForFinished(30000));
    QCOMPARE(first.exitCode(), 0);
    // The sentinel is removed so that the listing below sees only what the tool left.
    QVERIFY(QFile::remove(sentinel));
    // The listing includes hidden files, so this shows that the first run's lock and temporary
    // file are gone and that the refused run left nothing.
    QCOMPARE(QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"first.rcc"});
}

void tst_CommandLine::killedRunIsCleanedUpByTheNext()
{
#ifndef Q_OS_UNIX
    QSKIP("SIGKILL");
#else
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    QVERIFY(applyOps(root, {"touch add/a.txt"}));
    // The tree's files are recorded before the run, so the placeholders the run adds are not among
    // them.
    const QStringList tree = filesBelow(root);
    QStringList left;
    {
        // StandInCompiler ends with the block, which restores PATH, so the next run uses the real
        // compiler.
        StandInCompiler standIn;
        QVERIFY(standIn.install("echo partial > \"$4\"; exec sleep 30"));
        QProcess killed;
        killed.setProcessEnvironment(withoutDisplay());
        killed.start(toolPath, {"package", root, "--product", "41", "--name", "pkg"});
        QTRY_VERIFY_WITH_TIMEOUT(
            QFileInfo(tmp.path() + QStringLiteral("/.pkg.rcc.part")).size() > 0, 10000);
        killed.kill(); // a CI job's timeout: no chance to clean up
        QVERIFY(killed.waitForFinished(10000));
        left = filesBelow(tmp.path());
    }
    // Nothing under the package's name, whatever else stayed.
    QVERIFY(!left.contains("pkg.rcc"));
    // SIGKILL gives the tool no chance to remove its lock or the placeholders it wrote into empty
    // directories.
    QVERIFY(left.contains(".pkg.rcc.lock"));
    // filter keeps every path that contains the placeholder name, at any depth.
    QVERIFY(!left.filter(UpgradeTree::placeholderName).isEmpty());

    // The next run on the tree, under another name, takes the debris away.
    const Result next = runTool({"package", root, "--product", "41", "--name", "again"});
    // A lock left by a dead run does not make this run report busy.
    QCOMPARE(next.exitCode, 0);
    QStringList expected = QStringList{"again.rcc"};
    for (const QString &file : tree)
        expected << "upgrade/" + file;
    expected.sort();
    // Only the new package and the original tree files remain: the old lock, the partial file and
    // every placeholder were removed, and pkg.rcc never existed.
    QCOMPARE(filesBelow(tmp.path()), expected);
#endif
}

// Each row is a bash script that sets up what a shell, nohup or a pipeline gives a process; in the
// nohup row HUP is ignored before the tool starts, and the expected exit 0 means that ignored
// signal stays ignored for the whole run.
void tst_CommandLine::unixManners_data()
{
    QTest::addColumn<QByteArray>("script"); // "$0" is the tool; "$@" its arguments
    QTest::addColumn<bool>("json");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("stderrHas");

    // The run is well under way when the signal comes.
    QTest::newRow("nohup") << QByteArray("trap '' HUP; \"$0\" \"$@\" & pid=$!; sleep 0.3; "
                                         "kill -HUP $pid; wait $pid")
                           << false << 0 << QByteArray();
    // With both outputs closed, main reopens them on the null device, and a plain run still
    // succeeds.
    QTest::newRow("closed descriptors")
        << QByteArray("exec \"$0\" \"$@\" >&- 2>&-") << false << 0 << QByteArray();
    // head exits after the first line, so later writes meet a closed pipe; main ignores SIGPIPE,
    // and PIPESTATUS[0] returns the tool's code rather than head's, which must still be 0.
    QTest::newRow("a log reader that stops")
        << QByteArray("\"$0\" \"$@\" 2>&1 | head -n 1 >/dev/null; exit ${PIPESTATUS[0]}") << false
        << 0 << QByteArray();
    // Every write to /dev/full fails, so the JSON cannot be written; the run exits 1 and says so
    // on standard error.
    QTest::newRow("JSON into a full disk") << QByteArray("exec \"$0\" \"$@\" >/dev/full") << true
                                           << 1 << QByteArray("无法写入标准输出");
    // Here the JSON writes go to the null device that main opened, and they succeed; the only sign
    // of the closed output is the flag main passes to CommandLine::run.
    QTest::newRow("JSON with stdout closed")
        << QByteArray("exec \"$0\" \"$@\" >&-") << true << 1 << QByteArray("无法写入标准输出");
}

void tst_CommandLine::unixManners()
{
#ifndef Q_OS_UNIX
    QSKIP("Unix descriptors and signals");
#else
    QFETCH(QByteArray, script);
    QFETCH(bool, json);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, stderrHas);
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    const QStringList tree = filesBelow(root);
    StandInCompiler standIn;
    // Slow enough for a signal or a closed pipe to come while it works.
    QVERIFY(standIn.install("sleep 0.6; exec \"$REAL_RCC\" \"$@\""));

    QStringList arguments = {"package", root, "--product", "41", "--name", "pkg"};
    if (json)
        arguments << "--json";
    // The script sees the tool as "$0" and these arguments as "$@".
    const Result result = runScript(script, arguments);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.contains(stderrHas), result.err.constData());
    // The package was written and checked either way; nothing else stays.
    QStringList expected = {"pkg.rcc"};
    for (const QString &file : tree)
        expected << "upgrade/" + file;
    expected.sort();
    QCOMPARE(filesBelow(tmp.path()), expected);
    // Reading one packed file back shows that the package is complete, not just present.
    QCOMPARE(packageContents(tmp.path() + QStringLiteral("/pkg.rcc")).value("upgrade/readme.txt"),
             QByteArray("readme\n"));
#endif
}

void tst_CommandLine::compilerDiagnostics()
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    StandInCompiler standIn;
    // The script prints an error the way a compiler would and then fails.
    QVERIFY(standIn.install("echo 'RCC: Error in pkg.qrc: line 7' >&2; exit 1"));
    for (bool json : {false, true}) {
        QStringList arguments = {"package", root, "--product", "41", "--name", "pkg", "-q"};
        if (json)
            arguments << "--json";
        const Result result = runTool(arguments);
        QCOMPARE(result.exitCode, 1);
        // Even with -q, the compiler's own error reaches standard error, followed directly by the
        // tool's failure message.
        QVERIFY2(result.err.contains("RCC: Error in pkg.qrc: line 7\n升级包生成失败"),
                 result.err.constData());
        if (json) {
            QCOMPARE(jsonOf(result).value("code").toString(), QStringLiteral("compiler-failed"));
            // In JSON, the diagnostics are passed on word for word as well, trailing newline
            // included.
            QCOMPARE(jsonOf(result).value("diagnostics").toString(),
                     QStringLiteral("RCC: Error in pkg.qrc: line 7\n"));
        }
    }
    // The expression "^" matches the start of each entry and prefixes every tree path with
    // "upgrade/": after both failures, tmp holds nothing but the tree's original files.
    QCOMPARE(filesBelow(tmp.path()),
             filesBelow(root).replaceInStrings(QRegularExpression("^"), "upgrade/"));
}

void tst_CommandLine::readableThroughAccessList()
{
#ifndef Q_OS_LINUX
    QSKIP("POSIX access lists and setpriv");
#else
    // Only root can give the tree to another user, and both setfacl and setpriv must be installed.
    if (!runningAsRoot() || QStandardPaths::findExecutable("setfacl").isEmpty() ||
        QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("needs root, setfacl and setpriv to run the tool as another user");
    QTemporaryDir tmp;
    const QString parent = tmp.path() + QStringLiteral("/work");
    const QString root = parent + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    // QTemporaryDir creates its directory closed to other users; mode 0755 lets user 65534 reach
    // the tree below it.
    QVERIFY(::chmod(QFile::encodeName(tmp.path()).constData(), 0755) == 0);
    // The parent is given to that user, so the tool may write the package and its lock there.
    QVERIFY(giveToNobody(parent));
    // Root's file, closed to everyone by its mode; an access list lets nobody read it.
    const QString secret = root + QStringLiteral("/update/secret.txt");
    QVERIFY(writeFile(secret, "for nobody's eyes"));
    // Mode 0600 on a root-owned file denies user 65534 by its permission bits alone, so the
    // success below shows that the tool reads through the access list, which the mode does not
    // show.
    QVERIFY(::chmod(QFile::encodeName(secret).constData(), 0600) == 0);
    // setfacl fails on file systems without access-list support, and the test then skips instead
    // of failing.
    if (QProcess::execute("setfacl", {"-m", "u:nobody:r", secret}) != 0)
        QSKIP("the file system takes no access lists");

    const Result check = runAsNobody({"check", root, "--product", "41"});
    QVERIFY2(check.exitCode == 0, check.err.constData());
    const Result package = runAsNobody({"package", root, "--product", "41", "--name", "pkg"});
    QVERIFY2(package.exitCode == 0, package.err.constData());
    // The packed copy holds the secret's real bytes, so the file was read, not just listed.
    QCOMPARE(
        packageContents(parent + QStringLiteral("/pkg.rcc")).value("upgrade/update/secret.txt"),
        QByteArray("for nobody's eyes"));

    // And where nothing lets it read, the check says so before anything is written.
    QVERIFY(QProcess::execute("setfacl", {"-b", secret}) == 0);
    // The snapshot is taken as root, which can read everything, so it can be compared after
    // nobody's run.
    const auto before = snapshot(parent);
    const Result closed = runAsNobody({"check", root, "--product", "41", "--json"});
    QCOMPARE(closed.exitCode, 1);
    QCOMPARE(jsonOf(closed).value("code").toString(), QStringLiteral("unreadable"));
    // The message names the unreadable file by its full path, and check reports it as code
    // unreadable before any package exists.
    QVERIFY(closed.err.contains(("无法读取文件:" + secret).toUtf8()));
    QCOMPARE(snapshot(parent), before);
#endif
}

void tst_CommandLine::toolkitOptionsOpenTheWindow()
{
    // The toolkit's own options go to the window, which opens and waits.
    QProcess window;
    QProcessEnvironment env = withoutDisplay();
    env.insert("QT_QPA_FONTDIR", "/usr/share/fonts");
    window.setProcessEnvironment(env);
    // Neither -platform nor -style is a command, so the tool must take the window path and leave
    // these options to the toolkit, whose offscreen platform needs no display.
    window.start(toolPath, {"-platform", "offscreen", "-style", "fusion"});
    QVERIFY(window.waitForStarted());
    // Still running after 1.5 s means the window opened and its event loop waits; an early exit
    // shows its standard error in the failure.
    QVERIFY2(!window.waitForFinished(1500), window.readAllStandardError().constData());
#ifdef Q_OS_UNIX
    window.terminate(); // ends it as closing the window does
#else
    window.kill();
#endif
    QVERIFY(window.waitForFinished(10000));
    // On Unix, exit code 0 after SIGTERM comes from main's SignalWatcher closing the window and
    // quitting the loop.
    QCOMPARE(window.exitStatus(), QProcess::NormalExit);
    QCOMPARE(window.exitCode(), 0);
    // An "Unknown option" complaint would mean the toolkit's options reached the command-line
    // parser.
    QVERIFY(!window.readAllStandardError().contains("Unknown option"));
}

void tst_CommandLine::checkPredictsPackage_data()
{
    QTest::addColumn<QByteArray>("file");     // made in the tree, named by these bytes
    QTest::addColumn<QStringList>("options"); // for check and package alike
    QTest::addColumn<bool>("readOnlyParent");
    QTest::addColumn<QString>("message"); // "<dir>" stands for the tree's parent
    QTest::addColumn<QString>("code");

    // 250 characters, used below as a name given on its own.
    const QString longName = QString(250, QLatin1Char('n'));
    // BEL is a control character that XML 1.0 cannot hold; it is refused as bad-value, and the
    // message names the description key.
    QTest::newRow("control character in a version")
        << QByteArray() << QStringList{"--from", "V1\u0007"} << false
        << "配置项的值不合法:software_version_from"
        << "bad-value";
    // U+FFFE is a noncharacter, outside the characters XML allows.
    QTest::newRow("a value no XML can hold") << QByteArray() << QStringList{"--to", "V1_\uFFFE"}
                                             << false << "配置项的值不合法:software_version_to"
                                             << "bad-value";
    // A 300-character build part makes the derived name "KAVO7720M_V1_x64(xxx…)_upgrade" too long,
    // and the message shows the whole derived name.
    QTest::newRow("long version makes a long name")
        << QByteArray() << QStringList{"--to", "V1_" + QString(300, QLatin1Char('x'))} << false
        << "升级包名过长:KAVO7720M_V1_x64(" + QString(300, QLatin1Char('x')) + ")_upgrade"
        << "name-too-long";
    // A name given directly is refused for its length too, with no options adding to it.
    QTest::newRow("long name") << QByteArray() << QStringList{"--name", longName} << false
                               << "升级包名过长:" + longName << "name-too-long";
    // The byte 0xFF is not valid UTF-8; the message escapes it as \xff within the full path, where
    // <dir> is later replaced by the tree's parent.
    QTest::newRow("file name not UTF-8")
        << QByteArray("add/bad\xFF.txt") << QStringList() << false
        << QString::fromUtf8("无法打包的文件名:<dir>/upgrade/add/bad\\xff.txt") << "bad-file-name";
    // A control byte in a file name is escaped the same way, as \x01.
    QTest::newRow("control character in a file name")
        << QByteArray("update/a\x01z") << QStringList() << false
        << QString::fromUtf8("无法打包的文件名:<dir>/upgrade/update/a\\x01z") << "bad-file-name";
    // readOnlyParent leaves the package's directory unwritable, and both commands must notice that
    // before any compile.
    QTest::newRow("parent not writable")
        << QByteArray() << QStringList() << true << "无法写入目录:<dir>"
        << "not-writable";
}

void tst_CommandLine::checkPredictsPackage()
{
#ifndef Q_OS_UNIX
    QSKIP("Unix names and permissions");
#else
    QFETCH(QByteArray, file);
    QFETCH(QStringList, options);
    QFETCH(bool, readOnlyParent);
    QFETCH(QString, message);
    QFETCH(QString, code);
    QTemporaryDir tmp;
    const QString parent = QDir(tmp.path()).absolutePath() + QStringLiteral("/work");
    const QString root = parent + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    QVERIFY(applyOps(root, {"touch add/a.txt"}));
    // creat takes raw bytes, so the name reaches the disk exactly as given; close(-1) fails, so
    // the check also catches a failed creat.
    if (!file.isEmpty())
        QVERIFY(::close(::creat((QFile::encodeName(root) + '/' + file).constData(), 0644)) == 0);
    // chmod does not stop root from writing, so when the tests run as root, the tool runs as user
    // 65534 instead.
    const bool asNobody = readOnlyParent && runningAsRoot();
    if (readOnlyParent) {
        if (asNobody) {
            if (QStandardPaths::findExecutable("setpriv").isEmpty())
                QSKIP("needs setpriv to run the tool as another user");
            // Opening tmp lets that user reach the tree while the parent stays root's, so the user
            // cannot write beside the tree.
            QVERIFY(::chmod(QFile::encodeName(tmp.path()).constData(), 0755) == 0);
            QVERIFY(giveToNobody(root)); // the parent stays root's
        } else {
            // For an ordinary user, clearing the parent's write bits is enough.
            QVERIFY(::chmod(QFile::encodeName(parent).constData(), 0555) == 0);
        }
    }
    const auto before = snapshot(parent);
    QTest::qWait(20); // a rewrite would show in the timestamps

    const QString expected = QString(message).replace(QLatin1String("<dir>"), parent);
    // check and package must give the same message and code and leave the files untouched, so
    // check predicts exactly the refusal package would meet.
    for (const char *command : {"check", "package"}) {
        const QStringList arguments =
            QStringList{command, root, "--product", "41", "--json"} + options;
        const Result result = asNobody ? runAsNobody(arguments) : runTool(arguments);
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(QString::fromUtf8(result.err).contains(expected), result.err.constData());
        QCOMPARE(jsonOf(result).value("code").toString(), code);
        // package adds its general failure message on the line after the specific one.
        if (QLatin1String(command) == QLatin1String("package"))
            QVERIFY(result.err.contains((expected + "\n升级包生成失败").toUtf8()));
        // Neither run wrote anything, placeholders and locks included.
        QCOMPARE(snapshot(parent), before);
    }
    ::chmod(QFile::encodeName(parent).constData(), 0755);
#endif
}

void tst_CommandLine::argumentsNotUtf8_data()
{
    QTest::addColumn<QByteArray>("arguments"); // as the shell passes them; $dir is the tree
    QTest::addColumn<QByteArray>("named");
    // printf with \377 gives the single byte 0xFF, which no UTF-8 decoding accepts; the message
    // must name the option it came with.
    QTest::newRow("a value") << QByteArray("--name \"$(printf 'pkg\\377')\"")
                             << QByteArray("--name");
    // The same holds for a value joined to its option by "=": the option is still named, although
    // the bytes sit in the same argument.
    QTest::newRow("a value after =")
        << QByteArray("--to=\"$(printf 'V1_\\377')\"") << QByteArray("--to");
    // A positional argument is named "argument"; the path is not even the tree, so the refusal
    // comes before any file is looked at.
    QTest::newRow("the directory")
        << QByteArray("--product 41 \"$(printf '/tmp/\\377upgrade')\"") << QByteArray("argument");
}

void tst_CommandLine::argumentsNotUtf8()
{
#ifndef Q_OS_UNIX
    QSKIP("bytes in arguments");
#else
    QFETCH(QByteArray, arguments);
    QFETCH(QByteArray, named);
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    const QStringList before = filesBelow(tmp.path());
    // $1 is root, given after $0, so the script can name the tree while the appended text carries
    // the bad bytes; exec makes the tool's exit code the script's.
    const Result result = runScript(
        "dir=\"$1\"; exec \"$0\" package \"$dir\" --product 41 --json " + arguments, {root});
    // Arguments that cannot be decoded are usage errors: exit 2, code usage, nothing written.
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(named) && result.err.contains("not valid UTF-8"),
             result.err.constData());
    QCOMPARE(jsonOf(result).value("code").toString(), QStringLiteral("usage"));
    QCOMPARE(filesBelow(tmp.path()), before);
#endif
}

void tst_CommandLine::descriptionValues_data()
{
    QTest::addColumn<QByteArray>("entries"); // inside module
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("message"); // empty: packaged
    QTest::addColumn<QString>("code");

    // These entries set a valid platform and database choice, so the rows that fail do so only
    // because of the product.
    const QByteArray others = "<item key=\"upgrade_type\" value=\"2\"/>"
                              "<item key=\"if_upgrade_db\" value=\"1\"/>";
    // 45 is not among the accepted products; the message gives the key and the raw value.
    QTest::newRow("product outside the list")
        << "<item key=\"software_product_id\" value=\"45\"/>" + others << QStringList()
        << "配置文件中的值无效:software_product_id=45"
        << "description-value";
    QTest::newRow("product of letters")
        << "<item key=\"software_product_id\" value=\"KAVO\"/>" + others << QStringList()
        << "配置文件中的值无效:software_product_id=KAVO"
        << "description-value";
    // A missing product is treated like 40: it is refused, not reported as invalid.
    QTest::newRow("no product") << others << QStringList() << "请选择一个产品线补丁"
                                << "refused";
    QTest::newRow("base product") << "<item key=\"software_product_id\" value=\"40\"/>" + others
                                  << QStringList() << "请选择一个产品线补丁"
                                  << "refused";
    // upgrade_type 7 is outside the platform list.
    QTest::newRow("platform outside the list")
        << QByteArray("<item key=\"software_product_id\" value=\"41\"/>"
                      "<item key=\"upgrade_type\" value=\"7\"/>")
        << QStringList() << "配置文件中的值无效:upgrade_type=7"
        << "description-value";
    // A bad value that an option replaces is never used, so the run succeeds.
    QTest::newRow("database choice outside the list, overridden")
        << QByteArray("<item key=\"software_product_id\" value=\"41\"/>"
                      "<item key=\"if_upgrade_db\" value=\"2\"/>")
        << QStringList{"--update-db", "1"} << ""
        << "";
    // The spaces around the id are trimmed, and the missing upgrade_type takes a default.
    QTest::newRow("product with spaces, no platform")
        << QByteArray("<item key=\"software_product_id\" value=\" 42 \"/>") << QStringList() << ""
        << "";
    QTest::newRow("product outside the list, overridden")
        << "<item key=\"software_product_id\" value=\"45\"/>" + others
        << QStringList{"--product", "HOLM"} << ""
        << "";
}

void tst_CommandLine::descriptionValues()
{
    QFETCH(QByteArray, entries);
    QFETCH(QStringList, options);
    QFETCH(QString, message);
    QFETCH(QString, code);
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    // The description is replaced whole, so only these entries exist, and without --product the
    // product comes from here.
    QVERIFY(writeFile(root + QStringLiteral("/upgrade_config.xml"),
                      "<root><module>" + entries + "</module></root>\n"));
    const auto before = snapshot(tmp.path());
    const Result result =
        runTool(QStringList{"package", root, "--name", "pkg", "--json"} + options);
    // Rows with an empty message only require the package to be made.
    if (message.isEmpty()) {
        QVERIFY2(result.exitCode == 0, result.err.constData());
        return;
    }
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(QString::fromUtf8(result.err).contains(message), result.err.constData());
    QCOMPARE(jsonOf(result).value("code").toString(), code);
    // Refusals based on description values happen before anything is written.
    QCOMPARE(snapshot(tmp.path()), before);
}

void tst_CommandLine::directoryResolved_data()
{
    QTest::addColumn<QString>("directory"); // where the tool starts, below the temporary one
    QTest::addColumn<QString>("given");
    // Each row starts the tool somewhere else and names the tree differently; every row must
    // resolve to the same tree and put pkg.rcc beside it.
    QTest::newRow("dot, inside the tree") << "upgrade"
                                          << ".";
    QTest::newRow("relative") << ""
                              << "upgrade";
    // Seen from add, ".." is the tree itself.
    QTest::newRow("dot dot") << "upgrade/add"
                             << "..";
    // "link" is a symbolic link to the tree, lying in the same directory.
    QTest::newRow("through a link") << ""
                                    << "link";
}

void tst_CommandLine::directoryResolved()
{
    QFETCH(QString, directory);
    QFETCH(QString, given);
    QTemporaryDir tmp;
    // canonicalPath resolves any links in the temporary directory's own path, so the expected path
    // matches the resolved path the tool reports.
    const QString parent = QDir(tmp.path()).canonicalPath();
    const QString root = parent + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    // The link sits next to the tree, so the parent of its resolved target is parent as well.
    QVERIFY(QFile::link(root, parent + QStringLiteral("/link")));
    const Result result =
        runTool({"package", given, "--product", "41", "--name", "pkg", "--json"},
                QProcessEnvironment::systemEnvironment(), parent + '/' + directory);
    QVERIFY2(result.exitCode == 0, result.err.constData());
    // The package always lands in the resolved tree's parent, written with native separators.
    QCOMPARE(jsonOf(result).value("package").toString(),
             QDir::toNativeSeparators(parent + QStringLiteral("/pkg.rcc")));
}

void tst_CommandLine::verifyAndInfo()
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    QVERIFY(applyOps(root, {"touch add/a.txt", "touch add/a2.txt", "touch update/lib/b.txt"}));
    // HOLM and Linux come back below as product 43, upgrade_type 2 and exe_path centos7_debug.
    const Result packed =
        runTool({"package", root, "--product", "HOLM", "--platform", "Linux", "--update-db", "1",
                 "--from", "V1_A", "--to", "V2_B", "--name", "pkg", "--json"});
    QCOMPARE(packed.exitCode, 0);
    const QString package = tmp.path() + QStringLiteral("/pkg.rcc");
    // The package's SHA-256, compared later with what verify and info report.
    const QString sha256 = jsonOf(packed).value("sha256").toString();

    // The receiving side: the same tree matches, in words and in JSON.
    const Result same = runTool({"verify", package, root});
    QVERIFY2(same.exitCode == 0, same.err.constData());
    // verify with --json reports the package's SHA-256, so a receiver can compare it with the
    // sender's.
    const Result sameJson = runTool({"verify", package, root, "--json"});
    QCOMPARE(sameJson.exitCode, 0);
    QCOMPARE(jsonOf(sameJson).value("sha256").toString(), sha256);

    // A copy elsewhere under the same name, placeholders unpacked or not.
    QTemporaryDir receiver;
    const QString copy = receiver.path() + QStringLiteral("/upgrade");
    // The copy gets files only; the next loop recreates the required directories, the empty ones
    // included.
    for (const QString &file : filesBelow(root))
        QVERIFY(writeFile(copy + '/' + file, readFile(root + '/' + file)));
    for (const QString &dir : requiredDirectories())
        QVERIFY(QDir().mkpath(copy + '/' + dir));
    // One placeholder is unpacked into delete while the other empty directories have none; verify
    // must accept both forms.
    QVERIFY(writeFile(copy + "/delete/" + UpgradeTree::placeholderName,
                      UpgradeTree::placeholderContent()));
    QCOMPARE(runTool({"verify", package, copy}).exitCode, 0);

    // Every kind of difference names its first path.
    struct Change
    {
        QStringList ops;
        QString named;
    };
    // Each change is made on a fresh copy made with cp -a; a new empty directory appears as the
    // placeholder the package would carry for it, and rm followed by touch leaves readme with the
    // content "x": same name, other bytes.
    for (const Change &change :
         {Change{{"rm add/a.txt"}, "upgrade/add/a.txt"},
          Change{{"touch add/extra.txt"}, "upgrade/add/extra.txt"},
          Change{{"mkdir delete/inner"}, "upgrade/delete/inner/" + UpgradeTree::placeholderName},
          Change{{"rm readme.txt", "touch readme.txt"}, "upgrade/readme.txt"}}) {
        QTemporaryDir changed;
        const QString other = changed.path() + QStringLiteral("/upgrade");
        QVERIFY(QProcess::execute("cp", {"-a", root, changed.path()}) == 0);
        QVERIFY(applyOps(other, change.ops));
        const Result result = runTool({"verify", package, other, "--json"});
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(QString::fromUtf8(result.err).contains("升级包校验失败:" + change.named),
                 result.err.constData());
        QCOMPARE(jsonOf(result).value("code").toString(), QStringLiteral("package-mismatch"));
    }

    const Result info = runTool({"info", package, "--json"});
    QCOMPARE(info.exitCode, 0);
    const QJsonObject object = jsonOf(info);
    // info reads the packed directory's name, upgrade, from the package.
    QCOMPARE(object.value("directory").toString(), QStringLiteral("upgrade"));
    QCOMPARE(object.value("sha256").toString(), sha256);
    // The package is expected to report format version 3.
    QCOMPARE(object.value("formatVersion").toInt(), 3);
    // readme, description, a.txt, a2.txt, b.txt and the five empty directories' placeholders.
    QCOMPARE(object.value("files").toInt(), 10);
    QCOMPARE(object.value("placeholders").toInt(), 5);
    // The expected byte count is the sum of all packed file sizes, as packageContents reads them
    // back.
    qint64 bytes = 0;
    for (const QByteArray &content : packageContents(package))
        bytes += content.size();
    QCOMPARE(qint64(object.value("bytes").toDouble()), bytes);
    const QJsonObject description = object.value("description").toObject();
    // Description values come back as strings: HOLM as "43".
    QCOMPARE(description.value("software_product_id").toString(), QStringLiteral("43"));
    QCOMPARE(description.value("upgrade_type").toString(), QStringLiteral("2"));
    QCOMPARE(description.value("software_version_to").toString(), QStringLiteral("V2_B"));
    QCOMPARE(description.value("exe_path").toString(), QStringLiteral("centos7_debug"));
    const Result text = runTool({"info", package});
    QCOMPARE(text.exitCode, 0);
    // Plain-text info writes to standard output, with one "key: value" line for each description
    // entry.
    QVERIFY(text.out.contains(("SHA-256: " + sha256).toUtf8()));
    QVERIFY(text.out.contains("software_version_from: V1_A"));
}

void tst_CommandLine::notAPackage()
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    QByteArray random(5000, Qt::Uninitialized);
    // The seeded generator gives the same bytes on every run; 5000 / 4 = 1250 words fill the whole
    // array.
    QRandomGenerator(5).fillRange(reinterpret_cast<quint32 *>(random.data()), random.size() / 4);
    QByteArray header = random;
    // The second sample starts with the resource file's "qres" magic and a version number, so only
    // the rest is garbage; the third sample is an empty file.
    header.replace(0, 8, QByteArray("qres\0\0\0\3", 8));
    // Both verify and info must reject each sample with code not-a-package and the file's path in
    // the message.
    for (const QByteArray &bytes : {random, header, QByteArray()}) {
        const QString file = tmp.path() + QStringLiteral("/bad.rcc");
        QVERIFY(writeFile(file, bytes));
        for (const QStringList &arguments :
             {QStringList{"verify", file, root, "--json"}, QStringList{"info", file, "--json"}}) {
            const Result result = runTool(arguments);
            QCOMPARE(result.exitCode, 1);
            QVERIFY(result.err.contains(("不是有效的升级包:" + file).toUtf8()));
            QCOMPARE(jsonOf(result).value("code").toString(), QStringLiteral("not-a-package"));
        }
    }
    // A file that does not exist also fails, with exit 1.
    const Result missing = runTool({"info", tmp.path() + QStringLiteral("/none.rcc")});
    QCOMPARE(missing.exitCode, 1);
}

void tst_CommandLine::failureCodes_data()
{
    QTest::addColumn<QByteArray>("script");   // "$0" is the tool, "$@" its arguments
    QTest::addColumn<QByteArray>("compiler"); // a stand-in's body; empty: the real one
    QTest::addColumn<QByteArray>("config");   // empty: the usual description
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("untouched"); // refused before anything was written

    // Runs the tool unchanged, with the arguments given.
    const QByteArray plain = "exec \"$0\" \"$@\"";
    // With no closing tags, the description is not well-formed XML, and it is refused before
    // anything is written.
    QTest::newRow("description-format") << plain << QByteArray() << QByteArray("<root><module>")
                                        << 1 << "description-format" << true;
    // A description that does not fit under a limit of 1 KiB a file.
    QByteArray large = sampleConfig();
    // Over 1100 bytes of comment make the description larger than one block of ulimit -f 1, which
    // bash counts in 1024-byte units.
    large.replace("</root>", "<!-- " + QByteArray(1100, 'x') + " --></root>");
    // The run rewrites the description, and a file that size cannot be written under the limit;
    // trapping XFSZ makes the write fail instead of killing the tool, and the row is not untouched
    // because writing had begun.
    QTest::newRow("write-failed") << QByteArray("trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"")
                                  << QByteArray() << large << 1 << "write-failed" << false;
    // With PATH pointing nowhere, rcc cannot be found, and nothing is written.
    QTest::newRow("compiler-missing")
        << QByteArray("PATH=/nonexistent exec \"$0\" \"$@\"") << QByteArray() << QByteArray() << 1
        << "compiler-missing" << true;
    // The script adds a file to the tree before compiling; its relative path works because the
    // compiler starts in the tree's parent, and the tool then finds the tree different from what
    // it checked.
    QTest::newRow("tree-changed") << plain
                                  << QByteArray(
                                         "touch upgrade/add/late.txt; exec \"$REAL_RCC\" \"$@\"")
                                  << QByteArray() << 1 << "tree-changed" << false;
    // $2 is the tree, so the loop watches the tree's parent for the temporary file, up to 200
    // times 0.05 s apart, before sending TERM.
    QTest::newRow("interrupted")
        << QByteArray("\"$0\" \"$@\" & pid=$!\n"
                      // Once the compiler works: its output is there.
                      "for i in $(seq 200); do ls -a \"$(dirname \"$2\")\" | grep -q 'rcc.part$' "
                      "&& break; sleep 0.05; done\n"
                      "kill -TERM $pid; wait $pid")
        << QByteArray("exec sleep 30") << QByteArray() << 130 << "interrupted" << false;
}

void tst_CommandLine::failureCodes()
{
#ifndef Q_OS_UNIX
    QSKIP("shell scripts");
#else
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, compiler);
    QFETCH(QByteArray, config);
    QFETCH(int, exitCode);
    QFETCH(QString, code);
    QFETCH(bool, untouched);
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    if (!config.isEmpty())
        QVERIFY(writeFile(root + QStringLiteral("/upgrade_config.xml"), config));
    StandInCompiler standIn;
    if (!compiler.isEmpty())
        QVERIFY(standIn.install(compiler));
    const auto before = snapshot(tmp.path());
    QTest::qWait(20); // a rewrite would show in the timestamps
    const Result result = runScript(script, {"package", root, "--product", "41", "--json"});
    // Rows marked untouched must leave every byte and timestamp as it was.
    if (untouched)
        QCOMPARE(snapshot(tmp.path()), before);
    QCOMPARE(result.exitCode, exitCode);
    const QJsonObject object = jsonOf(result);
    QCOMPARE(object.value("code").toString(), code);
    // An interrupted run reports result interrupted; every other row reports failure.
    QCOMPARE(object.value("result").toString(),
             exitCode == 130 ? QStringLiteral("interrupted") : QStringLiteral("failure"));
    // Every failure carries at least one message; an interrupted run may carry none.
    QVERIFY(!object.value("messages").toArray().isEmpty() || exitCode == 130);
    // Whatever the failure, tmp's top level must hold no package, temporary file or lock, hidden
    // ones included.
    QCOMPARE(QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
#endif
}

// The test process needs no display of its own; only the tool it starts decides whether a window
// opens.
QTEST_GUILESS_MAIN(tst_CommandLine)
#include "tst_commandline.moc"
