#include "CommandLine.h"
#include "PackageDescription.h"
#include "PackagingRun.h"
#include "SignalWatcher.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QTimer>
#include <cstdio>

#ifdef Q_OS_WIN
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace CommandLine {

namespace {

void printTo(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

int usageError(const QString &problem)
{
    printTo(stderr, QStringLiteral("upgrade-packager: %1\n"
                                   "Try 'upgrade-packager --help' for more information.\n")
                        .arg(problem));
    return UsageError;
}

// A list value given as its item data or as its label, as the form shows it.
bool choose(const QVector<PackageDescription::Choice> &choices, const QString &given, int *data)
{
    for (const PackageDescription::Choice &choice : choices) {
        const QString label = QCoreApplication::translate("MainWindow", choice.label);
        if (given == QString::number(choice.data) ||
            given.compare(label, Qt::CaseInsensitive) == 0) {
            *data = choice.data;
            return true;
        }
    }
    return false;
}

QString stageText(PackagingRun::Stage stage)
{
    switch (stage) {
    case PackagingRun::Stage::Checking:
        return QStringLiteral("检查升级目录");
    case PackagingRun::Stage::Describing:
        return QStringLiteral("写入配置文件");
    case PackagingRun::Stage::Placing:
        return QStringLiteral("放置空目录占位文件");
    case PackagingRun::Stage::Collecting:
        return QStringLiteral("写入资源清单");
    case PackagingRun::Stage::Compiling:
        return QStringLiteral("编译升级包");
    case PackagingRun::Stage::Verifying:
        return QStringLiteral("校验升级包");
    }
    return QString();
}

QString stageKey(PackagingRun::Stage stage)
{
    return QString::fromLatin1(QMetaEnum::fromType<PackagingRun::Stage>().valueToKey(int(stage)))
        .toLower();
}

// Reports a run on stderr (and stdout for --json) as it goes.
class Reporter : public QObject
{
public:
    Reporter(PackagingRun &run, bool quiet)
        : m_run(run), m_quiet(quiet), m_terminal(isatty(fileno(stderr)))
    {
        connect(&run, &PackagingRun::message, this, [this](const QString &text) {
            m_messages.append(text);
            // Quiet keeps the errors: every message but the success line.
            if (!m_quiet || text != PackagingRun::text("升级包生成成功"))
                line(text);
        });
        connect(&run, &PackagingRun::compilerDiagnostics, this, [this](const QByteArray &text) {
            finishInPlace();
            std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
        });
        connect(&run, &PackagingRun::stageStarted, this, &Reporter::stage);
        m_ticker.setInterval(1000);
        connect(&m_ticker, &QTimer::timeout, this, &Reporter::tick);
    }

    void stage(PackagingRun::Stage stage)
    {
        m_ticker.stop();
        finishInPlace();
        if (m_quiet)
            return;
        QString text = stageText(stage);
        if (stage == PackagingRun::Stage::Collecting) {
            const UpgradeTree::Listing &listing = m_run.listing();
            text +=
                QStringLiteral(": %1 个文件, %2 字节").arg(listing.files.size()).arg(listing.bytes);
        }
        if (stage == PackagingRun::Stage::Compiling && m_terminal) {
            // The elapsed seconds are rewritten in place on a terminal only;
            // a log file gets one plain line.
            m_compileClock.start();
            m_stageLine = text;
            m_inPlace = true;
            printTo(stderr, text + QStringLiteral(" 0 s"));
            m_ticker.start();
            return;
        }
        line(text);
    }

    void line(const QString &text)
    {
        finishInPlace();
        printTo(stderr, text + QLatin1Char('\n'));
    }

    const QStringList &messages() const { return m_messages; }

private:
    void tick()
    {
        printTo(stderr, QStringLiteral("\r%1 %2 s")
                            .arg(m_stageLine)
                            .arg(qRound(m_compileClock.elapsed() / 1000.0)));
    }

    void finishInPlace()
    {
        if (!m_inPlace)
            return;
        m_inPlace = false;
        m_ticker.stop();
        tick();
        printTo(stderr, QStringLiteral("\n"));
    }

    PackagingRun &m_run;
    const bool m_quiet;
    const bool m_terminal;
    QStringList m_messages;
    QTimer m_ticker;
    QElapsedTimer m_compileClock;
    QString m_stageLine;
    bool m_inPlace = false;
};

QJsonObject stageTimes(const PackagingRun &run)
{
    QJsonObject stages;
    for (const auto &stage : run.stageTimes())
        stages.insert(stageKey(stage.first),
                      stages.value(stageKey(stage.first)).toDouble() + stage.second);
    return stages;
}

void printJson(const QJsonObject &object)
{
    printTo(stdout, QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) +
                        QLatin1Char('\n'));
}

} // namespace

int run(QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Turns an upgrade directory into an upgrade package (<name>.rcc next to the directory).\n"
        "Without arguments the window opens."));
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("package: check, describe, compile and verify\n"
                                                "check: check only and show what a run would "
                                                "pack; writes nothing"));
    parser.addPositionalArgument(
        QStringLiteral("dir"), QStringLiteral("the upgrade directory (its name ends in upgrade)"));
    const QCommandLineOption product(
        QStringLiteral("product"),
        QStringLiteral("40..44 or the product's label; default: the description's "
                       "software_product_id"),
        QStringLiteral("id|label"));
    const QCommandLineOption platform(
        QStringLiteral("platform"),
        QStringLiteral("0..3 or the platform's label; default: the description's upgrade_type"),
        QStringLiteral("id|label"));
    const QCommandLineOption updateDb(QStringLiteral("update-db"),
                                      QStringLiteral("default: the description's if_upgrade_db"),
                                      QStringLiteral("0|1"));
    const QCommandLineOption from(QStringLiteral("from"),
                                  QStringLiteral("default: software_version_from"),
                                  QStringLiteral("version"));
    const QCommandLineOption to(QStringLiteral("to"),
                                QStringLiteral("default: software_version_to"),
                                QStringLiteral("version"));
    const QCommandLineOption name(
        QStringLiteral("name"),
        QStringLiteral("default: the automatic name, as the window composes it"),
        QStringLiteral("name"));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("one JSON object on stdout at the end"));
    const QCommandLineOption quiet({QStringLiteral("q"), QStringLiteral("quiet")},
                                   QStringLiteral("errors only"));
    parser.addOptions({product, platform, updateDb, from, to, name, json, quiet});
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();

    if (!parser.parse(app.arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(help)) {
        printTo(stdout, parser.helpText());
        return Success;
    }
    if (parser.isSet(version)) {
        printTo(stdout, QStringLiteral("upgrade-packager %1\n").arg(app.applicationVersion()));
        return Success;
    }

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return usageError(QStringLiteral("a command is needed: package or check"));
    const QString command = positional.first();
    if (command != QLatin1String("package") && command != QLatin1String("check"))
        return usageError(QStringLiteral("unknown command '%1'").arg(command));
    if (positional.size() != 2)
        return usageError(positional.size() < 2
                              ? QStringLiteral("the upgrade directory is missing")
                              : QStringLiteral("unexpected argument '%1'").arg(positional.at(2)));
    // A trailing separator from a shell's completion is no part of the name.
    const QString dir = QDir::cleanPath(QDir::fromNativeSeparators(positional.at(1)));

    // What the form would hold had the window opened on this directory.
    PackageDescription::Entries entries;
    PackageDescription::read(PackageDescription::filePath(dir), &entries);
    PackagingRun::Settings settings;
    settings.path = dir;
    settings.values = PackageDescription::valuesOf(entries);
    if (parser.isSet(product) &&
        !choose(PackageDescription::products(), parser.value(product), &settings.values.product))
        return usageError(QStringLiteral("unknown product '%1'").arg(parser.value(product)));
    if (parser.isSet(platform) &&
        !choose(PackageDescription::platforms(), parser.value(platform), &settings.values.platform))
        return usageError(QStringLiteral("unknown platform '%1'").arg(parser.value(platform)));
    if (parser.isSet(updateDb) && !choose(PackageDescription::databaseChoices(),
                                          parser.value(updateDb), &settings.values.updateDb))
        return usageError(
            QStringLiteral("--update-db takes 0 or 1, not '%1'").arg(parser.value(updateDb)));
    if (parser.isSet(from))
        settings.values.versionFrom = parser.value(from).trimmed();
    if (parser.isSet(to))
        settings.values.versionTo = parser.value(to).trimmed();
    settings.name = parser.isSet(name)
                        ? parser.value(name)
                        : PackageDescription::composeName(
                              PackageDescription::productLabel(settings.values.product),
                              settings.values.versionTo);

    const bool asJson = parser.isSet(json);
    PackagingRun run;
    Reporter reporter(run, parser.isSet(quiet));
    QElapsedTimer clock;
    clock.start();

    if (command == QLatin1String("check")) {
        const bool ok = run.inspect(settings);
        const UpgradeTree::Listing &listing = run.listing();
        if (asJson) {
            QJsonObject result{
                {QStringLiteral("result"), ok ? QStringLiteral("ok") : QStringLiteral("problems")},
                {QStringLiteral("files"), listing.files.size()},
                {QStringLiteral("bytes"), double(listing.bytes)},
                {QStringLiteral("emptyDirectories"), listing.emptyDirectories.size()},
                {QStringLiteral("name"), settings.name.trimmed()},
                {QStringLiteral("messages"), QJsonArray::fromStringList(reporter.messages())}};
            printJson(result);
        } else if (ok && !parser.isSet(quiet)) {
            printTo(stderr, QStringLiteral("%1 个文件, %2 字节, %3 个空目录; 升级包: %4\n")
                                .arg(listing.files.size())
                                .arg(listing.bytes)
                                .arg(listing.emptyDirectories.size())
                                .arg(QDir::toNativeSeparators(
                                    QDir(listing.parent)
                                        .absoluteFilePath(settings.name.trimmed() +
                                                          QStringLiteral(".rcc")))));
        }
        return ok ? Success : Failure;
    }

    bool interrupted = false;
    bool success = false;
    // Watching from before the first write: a signal that comes while the run
    // is still preparing is acted on as soon as the loop runs.
    SignalWatcher watcher;
    if (run.start(settings)) {
        QEventLoop loop;
        QObject::connect(&watcher, &SignalWatcher::signalled, &loop, [&] {
            interrupted = true;
            run.abort();
            loop.quit();
        });
        QObject::connect(&run, &PackagingRun::finished, &loop, [&](bool ok) {
            success = ok;
            loop.quit();
        });
        loop.exec();
    }
    // A compiler that had finished when the signal came still gives a checked
    // package, and that is what the status reports.
    const int status = success ? Success : interrupted ? Interrupted : Failure;

    const QString package = QDir::toNativeSeparators(run.packageFile());
    const QFileInfo packageInfo(run.packageFile());
    const double seconds = clock.elapsed() / 1000.0;
    const int placeholders = run.listing().placeholders.size();
    if (asJson) {
        const QString result = status == Success       ? QStringLiteral("success")
                               : status == Interrupted ? QStringLiteral("interrupted")
                                                       : QStringLiteral("failure");
        printJson(
            {{QStringLiteral("result"), result},
             {QStringLiteral("package"), status == Success ? QJsonValue(package) : QJsonValue()},
             {QStringLiteral("size"), status == Success ? double(packageInfo.size()) : 0.0},
             {QStringLiteral("files"), run.listing().files.size()},
             {QStringLiteral("placeholders"), placeholders},
             {QStringLiteral("seconds"), seconds},
             {QStringLiteral("messages"), QJsonArray::fromStringList(reporter.messages())},
             {QStringLiteral("stages"), stageTimes(run)}});
    } else if (status == Success && !parser.isSet(quiet)) {
        reporter.line(QStringLiteral("%1 (%2 字节, %3 个文件, %4 秒)")
                          .arg(package)
                          .arg(packageInfo.size())
                          .arg(run.listing().files.size())
                          .arg(seconds, 0, 'f', 2));
    }
    return status;
}

} // namespace CommandLine
