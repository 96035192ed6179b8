#include "treeutil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#ifdef Q_OS_UNIX
#include <csignal>
#endif

using namespace TestUtil;

namespace {

struct Result
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// The tool as a pipeline starts it: its own process, no display, no window.
Result runTool(const QStringList &arguments,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess tool;
    QProcessEnvironment env = environment;
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral(UPGRADE_PACKAGER_EXECUTABLE), arguments);
    Result result;
    if (!tool.waitForFinished(60000)) {
        tool.kill();
        tool.waitForFinished();
        return result;
    }
    result.exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -2;
    result.out = tool.readAllStandardOutput();
    result.err = tool.readAllStandardError();
    return result;
}

} // namespace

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
};

void tst_CommandLine::exitStatus_data()
{
    QTest::addColumn<QStringList>("arguments"); // "<dir>" stands for the upgrade directory
    QTest::addColumn<bool>("hideCompiler");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stderrHas");

    QTest::newRow("package") << QStringList{"package", "<dir>", "--product", "KAVO"} << false << 0
                             << "升级包生成成功";
    QTest::newRow("trailing separator")
        << QStringList{"package", "<dir>/", "--product", "41"} << false << 0 << "升级包生成成功";
    QTest::newRow("base product, from the description")
        << QStringList{"package", "<dir>"} << false << 1 << "请选择一个产品线补丁";
    QTest::newRow("name refused") << QStringList{"package", "<dir>",  "--product",
                                                 "41",      "--name", "../x"}
                                  << false << 1 << "升级包名不合法:../x";
    QTest::newRow("not named upgrade") << QStringList{"package", "<dir>/add", "--product", "41"}
                                       << false << 1 << "请选择目录名为upgrade的目录";
    QTest::newRow("no compiler") << QStringList{"package", "<dir>", "--product", "41"} << true << 1
                                 << "无法启动资源编译器rcc";
    QTest::newRow("check") << QStringList{"check", "<dir>", "--product", "HOLM"} << false << 0
                           << "HOLM7720M__x64()_upgrade.rcc";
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
    QTest::newRow("help") << QStringList{"--help"} << false << 0 << "";
}

void tst_CommandLine::exitStatus()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, hideCompiler);
    QFETCH(int, exitCode);
    QFETCH(QString, stderrHas);

    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    arguments.replaceInStrings(QStringLiteral("<dir>"), root);
    StandInCompiler standIn;
    if (hideCompiler)
        standIn.hideAll();
    const QStringList before = filesBelow(tmp.path());

    const Result result = runTool(arguments);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(QString::fromUtf8(result.err).contains(stderrHas), result.err.constData());
    QStringList after = filesBelow(tmp.path());
    if (exitCode == 0 && arguments.first() == QLatin1String("package")) {
        QVERIFY(after.contains("KAVO7720M__x64()_upgrade.rcc"));
        QVERIFY(result.err.trimmed().contains("秒, SHA-256 "));
    } else {
        QCOMPARE(after, before);
    }
    if (arguments.contains(QStringLiteral("--help")))
        QVERIFY(result.out.contains("--product <id|label>"));
}

void tst_CommandLine::json()
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    QVERIFY(applyOps(root, {"touch add/a.txt"}));

    const Result result = runTool({"package", root, "--product", "42", "--to", "V2_B3", "--json"});
    QCOMPARE(result.exitCode, 0);
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(result.out, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QString package =
        QDir(tmp.path()).absoluteFilePath("Quorvane7720M_V2_x64(B3)_upgrade.rcc");
    QCOMPARE(object.value("result").toString(), QStringLiteral("success"));
    QCOMPARE(object.value("package").toString(), QDir::toNativeSeparators(package));
    QCOMPARE(qint64(object.value("size").toDouble()), QFileInfo(package).size());
    // readme, description, a.txt and six placeholders (add has a file).
    QCOMPARE(object.value("files").toInt(), 9);
    QCOMPARE(object.value("placeholders").toInt(), 6);
    QVERIFY(object.value("seconds").toDouble() > 0);
    QCOMPARE(object.value("messages").toArray(), QJsonArray{"升级包生成成功"});
    QVERIFY(object.value("stages").toObject().contains("compiling"));

    // A refusal is an object too.
    const Result refused = runTool({"package", root, "--product", "40", "--json"});
    QCOMPARE(refused.exitCode, 1);
    const QJsonObject failed = QJsonDocument::fromJson(refused.out).object();
    QCOMPARE(failed.value("result").toString(), QStringLiteral("failure"));
    QVERIFY(failed.value("package").isNull());
    QCOMPARE(failed.value("messages").toArray(), QJsonArray{"请选择一个产品线补丁"});
}

void tst_CommandLine::descriptionCarriesOptions()
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    const Result result = runTool({"package", root, "--product", "virm", "--platform", "Kylin",
                                   "--update-db", "1", "--from", " V1_A ", "--to", "V2_B", "-q"});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QByteArray()); // quiet: nothing but errors
    const QByteArray config = packageContents(tmp.path() + "/VIRM7720M_V2_x64(B)_upgrade.rcc")
                                  .value("upgrade/upgrade_config.xml");
    for (const char *entry :
         {"key=\"upgrade_type\" value=\"3\"", "key=\"software_product_id\" value=\"44\"",
          "key=\"software_version_from\" value=\"V1_A\"",
          "key=\"software_version_to\" value=\"V2_B\"", "key=\"if_upgrade_db\" value=\"1\"",
          "key=\"exe_path\" value=\"kylin10d_debug\""})
        QVERIFY2(config.contains(entry), entry);

    // Without options, the description's values are the defaults: the same
    // package name again.
    const Result again = runTool({"package", root, "--json"});
    QCOMPARE(again.exitCode, 0);
    QVERIFY(QJsonDocument::fromJson(again.out).object().value("package").toString().endsWith(
        "VIRM7720M_V2_x64(B)_upgrade.rcc"));
}

void tst_CommandLine::checkChangesNothing()
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(root));
    QVERIFY(applyOps(root, {"touch add/a.txt", "touch update/b/c.txt"}));
    const auto before = snapshot(tmp.path());
    QTest::qWait(20); // a rewrite would show in the timestamps

    const Result result = runTool({"check", root, "--product", "41", "--to", "V9_Z", "--json"});
    QCOMPARE(result.exitCode, 0);
    const QJsonObject object = QJsonDocument::fromJson(result.out).object();
    QCOMPARE(object.value("result").toString(), QStringLiteral("ok"));
    QCOMPARE(object.value("files").toInt(), 4);
    QCOMPARE(object.value("emptyDirectories").toInt(), 5);
    QCOMPARE(object.value("name").toString(), QStringLiteral("KAVO7720M_V9_x64(Z)_upgrade"));
    QCOMPARE(snapshot(tmp.path()), before);

    QVERIFY(QFile::remove(root + QStringLiteral("/readme.txt")));
    const Result problem = runTool({"check", root, "--product", "41"});
    QCOMPARE(problem.exitCode, 1);
    QVERIFY(problem.err.contains("目标路径:readme.txt不存在"));
}

void tst_CommandLine::interrupted_data()
{
    QTest::addColumn<int>("signalNumber");
#ifdef Q_OS_UNIX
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
    QVERIFY(standIn.install("echo partial > pkg.rcc; exec sleep 30"));

    QProcess tool;
    tool.start(QStringLiteral(UPGRADE_PACKAGER_EXECUTABLE),
               {"package", root, "--product", "41", "--name", "pkg"});
    QVERIFY(tool.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(tmp.path() + QStringLiteral("/pkg.rcc")), 10000);
    ::kill(pid_t(tool.processId()), signalNumber);
    QVERIFY(tool.waitForFinished(10000));
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    QCOMPARE(tool.exitCode(), 130);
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
    QVERIFY(standIn.install("echo $$ > '" + QFile::encodeName(pidFile) + "'; exec sleep 30"));

    QProcess tool;
    tool.start(QStringLiteral(UPGRADE_PACKAGER_EXECUTABLE), {"package", root, "--product", "41"});
    QTRY_VERIFY_WITH_TIMEOUT(readFile(pidFile).endsWith('\n'), 10000);
    const QString proc =
        QStringLiteral("/proc/") + QString::fromLatin1(readFile(pidFile).trimmed());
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
        if (i > 0)
            QTest::qWait(1100); // other modification times in the second tree
        const QString root = tmp->path() + QStringLiteral("/upgrade");
        QVERIFY(makeUpgradeTree(root));
        QVERIFY(applyOps(root, {"touch add/a.txt", "touch update/中文.txt"}));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SOURCE_DATE_EPOCH"), QStringLiteral("1700000000"));
        const Result result = runTool({"package", root, "--product", "41", "--platform", "2",
                                       "--update-db", "1", "--to", "V1_B", "--name", "pkg"},
                                      env);
        QCOMPARE(result.exitCode, 0);
        packages[i++] = readFile(tmp->path() + QStringLiteral("/pkg.rcc"));
    }
    QVERIFY(!packages[0].isEmpty());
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
    QProcess tool;
    // As a pipeline step with no environment at all.
    tool.start(QStringLiteral("env"), {"-i", QStringLiteral(UPGRADE_PACKAGER_EXECUTABLE), "package",
                                       root, "--product", "41", "--name", "升级包"});
    QVERIFY(tool.waitForFinished(60000));
    QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
    QVERIFY(packageContents(tmp.path() + QStringLiteral("/升级包.rcc"))
                .contains("upgrade/update/中文/说明.txt"));
#endif
}

QTEST_GUILESS_MAIN(tst_CommandLine)
#include "tst_commandline.moc"
