/*
 * Runs the tool's command-line mode. wanted decides from argv[1] alone whether a command line is
 * handled here. run builds a Command, which rejects arguments that are not valid UTF-8, parses the
 * options with QCommandLineParser and dispatches to package, check, verify or info. package and
 * check drive a PackagingRun, with a Reporter that turns its signals into stderr lines and keeps
 * its messages; verify and info open the package through PackageCheck. Most results end in
 * Command::finish, which, when --json was given, writes one compact JSON object to stdout.
 * Progress and errors go to stderr, so stdout carries only help, version, info text or that
 * object.
 */
#include "CommandLine.h"
#include "PackageCheck.h"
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
#include <QTextCodec>
#include <QTimer>
#include <cstdio>
#include <cstring>

#ifdef Q_OS_WIN
#include <io.h>
// The Windows C runtime spells these POSIX calls with a leading underscore; the macros let
// Reporter use one spelling on every platform.
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace CommandLine {

namespace {

// Only these words as the first argument send the process here; wanted compares argv[1] with each
// of them byte for byte.
const char *const commands[] = {"package", "check", "verify", "info"};

// What the user is told goes to stderr; a reader that went away is no reason
// to stop a run, so a failed write there is let go.
void printTo(FILE *stream, const QString &text)
{
    // Each piece is flushed at once so that progress lines and the compiler's raw diagnostics
    // appear on stderr in the order they were written.
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// What a caller reads from stdout must arrive whole, or the status says so.
bool writeOutput(const QByteArray &bytes)
{
    // A short write counts as a failure even if the flush then succeeds, and ferror also catches
    // an error the stream recorded on an earlier write.
    const bool written =
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) == size_t(bytes.size());
    return std::fflush(stdout) == 0 && written && !std::ferror(stdout);
}

bool validUtf8(const QByteArray &bytes)
{
    // The converter state counts characters the codec could not decode and bytes left over in an
    // unfinished sequence at the end. Either makes the argument invalid, so an argument cut off in
    // the middle of a character is refused too.
    QTextCodec::ConverterState state;
    QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

// A list value given as its item data or as its label, as the form shows it.
bool choose(const QVector<PackageDescription::Choice> &choices, const QString &given, int *data)
{
    // The first matching choice wins, and on a miss *data is left untouched. The id is compared as
    // decimal text, so '41' matches data 41 but '041' and ' 41' do not. Labels are translated in
    // the MainWindow context before a case-insensitive comparison, so the label the window shows
    // in the current language is accepted.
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

// Stage names for the progress lines on stderr; a value outside the switch gives an empty string.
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
    case PackagingRun::Stage::Relisting:
        return QStringLiteral("复查升级目录");
    case PackagingRun::Stage::Verifying:
        return QStringLiteral("校验升级包");
    case PackagingRun::Stage::Publishing:
        return QStringLiteral("保存升级包");
    }
    return QString();
}

// The key a stage has in the JSON "stages" object: the enumerator's own name, lower-cased, so
// Stage::Compiling becomes "compiling".
QString stageKey(PackagingRun::Stage stage)
{
    return QString::fromLatin1(QMetaEnum::fromType<PackagingRun::Stage>().valueToKey(int(stage)))
        .toLower();
}

// The stable names of the kinds of failure, for machines.
QString failureCode(PackagingRun::Failure failure)
{
    // None has no code and falls through to the empty string.
    switch (failure) {
    case PackagingRun::Failure::None:
        break;
    case PackagingRun::Failure::Refused:
        return QStringLiteral("refused");
    case PackagingRun::Failure::TreeIncomplete:
        return QStringLiteral("tree-incomplete");
    case PackagingRun::Failure::Busy:
        return QStringLiteral("busy");
    case PackagingRun::Failure::Unreadable:
        return QStringLiteral("unreadable");
    case PackagingRun::Failure::UnpackableName:
        return QStringLiteral("bad-file-name");
    case PackagingRun::Failure::BadValue:
        return QStringLiteral("bad-value");
    case PackagingRun::Failure::NameTooLong:
        return QStringLiteral("name-too-long");
    case PackagingRun::Failure::NotWritable:
        return QStringLiteral("not-writable");
    case PackagingRun::Failure::DescriptionFormat:
        return QStringLiteral("description-format");
    case PackagingRun::Failure::WriteFailed:
        return QStringLiteral("write-failed");
    case PackagingRun::Failure::CompilerMissing:
        return QStringLiteral("compiler-missing");
    case PackagingRun::Failure::CompilerFailed:
        return QStringLiteral("compiler-failed");
    case PackagingRun::Failure::PackageMismatch:
        return QStringLiteral("package-mismatch");
    case PackagingRun::Failure::TreeChanged:
        return QStringLiteral("tree-changed");
    case PackagingRun::Failure::Interrupted:
        return QStringLiteral("interrupted");
    }
    return QString();
}

// Appended to the --help text so that scripts can map each exit status and JSON "code" to its
// meaning. The codes in this table are the ones failureCode, readValues, verify, info and usage
// put into "code".
const char *const epilogue = R"(Exit status and, with --json, "code":
  0                      success
  1  refused             no product line, path or name, or one that is refused
  1  tree-incomplete     a required directory or file is missing
  1  busy                another run holds the directory or the package's name
  1  unreadable          a directory or file cannot be read
  1  bad-file-name       a name in the tree the compiler cannot carry
  1  bad-value           a value the description cannot store
  1  description-value   a value in the description that no list holds
  1  name-too-long       the package's files would not fit the file system
  1  not-writable        a directory the run must write into
  1  description-format  upgrade_config.xml is not a description
  1  write-failed        a file could not be written whole
  1  compiler-missing    rcc cannot be started
  1  compiler-failed     rcc failed; its messages are in "diagnostics"
  1  package-mismatch    the package is not the tree
  1  tree-changed        the tree changed while it was packed
  1  not-a-package       the file is not a package
  1                      the JSON could not be written (told on stderr)
  2  usage               the command line is wrong
130  interrupted         SIGINT, SIGTERM or SIGHUP; the run was cleaned up

Without --product, --platform or --update-db the description's values are
used; a description without a product line, or with a value no list holds,
is refused.
)";

// Reports a run on stderr as it goes.
class Reporter : public QObject
{
public:
    // m_terminal is decided once, at construction: when stderr is a terminal, the compile stage
    // gets a live seconds counter; otherwise every stage is one plain line. Compiler diagnostics
    // are written as raw bytes after any in-place line is ended, and get a trailing newline so the
    // next line starts at column 0. They are not added to m_messages.
    Reporter(PackagingRun &run, bool quiet)
        : m_run(run), m_quiet(quiet), m_terminal(isatty(fileno(stderr)))
    {
        connect(&run, &PackagingRun::message, this, [this](const QString &text) { add(text); });
        connect(&run, &PackagingRun::compilerDiagnostics, this, [this](const QByteArray &text) {
            finishInPlace();
            std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
            if (!text.endsWith('\n'))
                std::fputc('\n', stderr);
            std::fflush(stderr);
        });
        connect(&run, &PackagingRun::stageStarted, this, &Reporter::stage);
        // One tick a second drives the rewrite of the elapsed time; the timer runs only while a
        // compile line is in place.
        m_ticker.setInterval(1000);
        connect(&m_ticker, &QTimer::timeout, this, &Reporter::tick);
    }

    // Quiet keeps the errors: every message but the success line.
    void add(const QString &text)
    {
        // Every message is kept for the JSON "messages" array even in quiet mode; quiet filters
        // only what is printed.
        m_messages.append(text);
        if (!m_quiet || text != PackagingRun::text("升级包生成成功"))
            line(text);
    }

    void stage(PackagingRun::Stage stage)
    {
        // A new stage ends the previous in-place compile line first, so that line's final count is
        // printed before anything else.
        m_ticker.stop();
        finishInPlace();
        if (m_quiet)
            return;
        QString text = stageText(stage);
        // The Collecting line carries the listing's file count and byte total as the run holds
        // them when that stage starts.
        if (stage == PackagingRun::Stage::Collecting) {
            const UpgradeTree::Listing &listing = m_run.listing();
            text +=
                QStringLiteral(": %1 个文件, %2 字节").arg(listing.files.size()).arg(listing.bytes);
        }
        if (stage == PackagingRun::Stage::Compiling && m_terminal) {
            // The elapsed seconds are rewritten in place on a terminal only;
            // a log file gets one plain line.
            m_compileClock.start();
            // The line is printed without a newline. tick rewrites it from column 0 with '\r', and
            // finishInPlace ends it.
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
    // Rounds to whole seconds: 2499 ms shows as 2 s and 2500 ms as 3 s.
    void tick()
    {
        printTo(stderr, QStringLiteral("\r%1 %2 s")
                            .arg(m_stageLine)
                            .arg(qRound(m_compileClock.elapsed() / 1000.0)));
    }

    // Does nothing unless a compile line is in place, so every output path can call it first. When
    // one is in place, one last count is printed before the newline, so the line ends with the
    // final elapsed time rather than that of the last tick.
    void finishInPlace()
    {
        if (!m_inPlace)
            return;
        m_inPlace = false;
        m_ticker.stop();
        tick();
        printTo(stderr, QStringLiteral("\n"));
    }

    // The run must outlive the reporter. Both are locals in check and package, where the run is
    // declared first and so is destroyed last.
    PackagingRun &m_run;
    const bool m_quiet;
    const bool m_terminal;
    QStringList m_messages;
    QTimer m_ticker;
    QElapsedTimer m_compileClock;
    QString m_stageLine;
    bool m_inPlace = false;
};

// A stage that appears more than once in stageTimes is summed under its one key: two Checking
// entries of 0.2 and 0.3 give "checking": 0.5.
QJsonObject stageTimes(const PackagingRun &run)
{
    QJsonObject stages;
    for (const auto &stage : run.stageTimes())
        stages.insert(stageKey(stage.first),
                      stages.value(stageKey(stage.first)).toDouble() + stage.second);
    return stages;
}

// A directory or file as the user means it: relative paths, "." and ".."
// and links resolved, so that its own name is judged, not the way to it.
QString resolved(const QString &given)
{
    // canonicalFilePath follows links and is empty when the path does not exist. In that case the
    // absolute path is only cleaned, so a missing 'pkg/../x' still becomes an absolute path ending
    // in '/x' for the messages.
    const QFileInfo info(QDir::fromNativeSeparators(given));
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

class Command
{
public:
    // --json is read from the raw arguments before any parsing, so that even a usage error or an
    // argument that is not UTF-8 is reported as JSON. raw.mid(1) skips the program name, and only
    // the exact spelling '--json' counts here.
    Command(const QByteArrayList &raw, bool outputClosed)
        : m_json(raw.mid(1).contains("--json")), m_outputClosed(outputClosed)
    {
    }

    int run(QCoreApplication &app, const QByteArrayList &raw);

private:
    int usage(const QString &problem);
    // Ends the command: the JSON object when asked for, then the status;
    // JSON that cannot be written whole makes the status a failure.
    int finish(int status, QJsonObject object);
    int failure(const QString &code, const QString &message, QJsonObject object = {});
    bool readValues(PackagingRun::Settings *settings, QString *code, QString *problem);
    int package(const PackagingRun::Settings &settings);
    int check(const PackagingRun::Settings &settings);
    int verify(const QString &packageFile, const QString &dir);
    int info(const QString &packageFile);

    // The options are members because run and readValues later look each one up by identity,
    // taking their addresses in their lists.
    QCommandLineParser m_parser;
    QCommandLineOption m_product{QStringLiteral("product"),
                                 QStringLiteral("40..44 or the product's label; default: the "
                                                "description's software_product_id"),
                                 QStringLiteral("id|label")};
    QCommandLineOption m_platform{
        QStringLiteral("platform"),
        QStringLiteral("0..3 or the platform's label; default: the description's upgrade_type"),
        QStringLiteral("id|label")};
    QCommandLineOption m_updateDb{QStringLiteral("update-db"),
                                  QStringLiteral("default: the description's if_upgrade_db"),
                                  QStringLiteral("0|1")};
    QCommandLineOption m_from{QStringLiteral("from"),
                              QStringLiteral("default: software_version_from"),
                              QStringLiteral("version")};
    QCommandLineOption m_to{QStringLiteral("to"), QStringLiteral("default: software_version_to"),
                            QStringLiteral("version")};
    QCommandLineOption m_name{QStringLiteral("name"),
                              QStringLiteral("default: the automatic name, as the window "
                                             "composes it"),
                              QStringLiteral("name")};
    QCommandLineOption m_jsonOption{QStringLiteral("json"),
                                    QStringLiteral("one JSON object on stdout at the end")};
    QCommandLineOption m_quietOption{{QStringLiteral("q"), QStringLiteral("quiet")},
                                     QStringLiteral("errors only")};
    // m_json and m_outputClosed are fixed at construction. m_quiet, by contrast, is known only
    // after a successful parse, so earlier usage errors ignore it.
    const bool m_json;
    const bool m_outputClosed;
    bool m_quiet = false;
    QStringList m_messages; // outside a run's reporter
};

// The problem goes to stderr in every mode. With --json the object also carries it as its only
// message, in place of m_messages.
int Command::usage(const QString &problem)
{
    printTo(stderr, QStringLiteral("upgrade-packager: %1\n"
                                   "Try 'upgrade-packager --help' for more information.\n")
                        .arg(problem));
    return finish(UsageError, {{QStringLiteral("result"), QStringLiteral("failure")},
                               {QStringLiteral("code"), QStringLiteral("usage")},
                               {QStringLiteral("messages"), QJsonArray{problem}}});
}

// A "messages" key the caller already set is kept; otherwise the messages gathered outside a run
// are filled in. Without --json nothing reaches stdout and the status passes through unchanged.
int Command::finish(int status, QJsonObject object)
{
    if (!m_json)
        return status;
    if (!object.contains(QStringLiteral("messages")))
        object.insert(QStringLiteral("messages"), QJsonArray::fromStringList(m_messages));
    // A standard output that was closed when the tool started went to the
    // null device: the caller gets nothing, and must be told.
    if (m_outputClosed ||
        !writeOutput(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n')) {
        printTo(stderr, QStringLiteral("upgrade-packager: 无法写入标准输出\n"));
        // Only a success is turned into a failure. A usage or interrupted status keeps its own
        // value, so its reason survives.
        return status == Success ? Failure : status;
    }
    return status;
}

// Records the message, prints it, then sets "result" and "code" over any keys the caller passed,
// so those two keys always describe this failure.
int Command::failure(const QString &code, const QString &message, QJsonObject object)
{
    m_messages.append(message);
    printTo(stderr, message + QLatin1Char('\n'));
    object.insert(QStringLiteral("result"), QStringLiteral("failure"));
    object.insert(QStringLiteral("code"), code);
    return finish(Failure, object);
}

// The order of the checks matters: the raw arguments are checked before parsing, help and version
// take precedence over a command, and the command and its argument count are checked before the
// options. Only then is the tree's description read.
int Command::run(QCoreApplication &app, const QByteArrayList &raw)
{
    m_parser.setApplicationDescription(QStringLiteral(
        "Turns an upgrade directory into an upgrade package (<name>.rcc next to the directory)\n"
        "and checks packages against directories.\n"
        "Without arguments, or with the toolkit's own, the window opens."));
    m_parser.addPositionalArgument(
        QStringLiteral("command"),
        QStringLiteral("package <dir>: check, describe, compile and verify\n"
                       "check <dir>: check only and show what a run would pack; writes nothing\n"
                       "verify <package.rcc> <dir>: does the package hold exactly this tree?\n"
                       "info <package.rcc>: what is this package?"));
    m_parser.addOptions(
        {m_product, m_platform, m_updateDb, m_from, m_to, m_name, m_jsonOption, m_quietOption});
    const QCommandLineOption help = m_parser.addHelpOption();
    const QCommandLineOption version = m_parser.addVersionOption();

    // An argument that is not UTF-8 could only be guessed at, and the guess
    // would name another file or store another value.
    for (int i = 1; i < raw.size(); ++i) {
        if (validUtf8(raw.at(i)))
            continue;
        const QByteArray &argument = raw.at(i);
        QString what;
        // The offending argument is named without being echoed. For '--name=<bad>' the part before
        // '=' is shown. For '--name <bad>' the preceding argument is named, and because it was
        // already checked, decoding it as UTF-8 is exact. Any other argument is named only by its
        // position.
        if (argument.startsWith("--") && argument.contains('='))
            what = QStringLiteral("the value of %1")
                       .arg(QString::fromLatin1(argument.left(argument.indexOf('='))));
        else if (argument.startsWith('-'))
            what = QStringLiteral("option %1").arg(i);
        else if (i > 1 && raw.at(i - 1).startsWith("--") && !raw.at(i - 1).contains('='))
            what = QStringLiteral("the value of %1").arg(QString::fromUtf8(raw.at(i - 1)));
        else
            what = QStringLiteral("argument %1").arg(i);
        return usage(QStringLiteral("%1 is not valid UTF-8").arg(what));
    }

    // Parse errors, such as an unknown option or a missing value, become usage errors.
    if (!m_parser.parse(app.arguments()))
        return usage(m_parser.errorText());
    m_quiet = m_parser.isSet(m_quietOption);
    // --help-all is treated like --help. Both write the parser's help with the exit-status table
    // to stdout and ignore --json.
    if (m_parser.isSet(help) || m_parser.isSet(QStringLiteral("help-all"))) {
        const QByteArray text =
            (m_parser.helpText() + QLatin1Char('\n') + QString::fromLatin1(epilogue)).toLocal8Bit();
        return writeOutput(text) ? Success : Failure;
    }
    if (m_parser.isSet(version))
        return writeOutput(QStringLiteral("upgrade-packager %1\n")
                               .arg(app.applicationVersion())
                               .toLocal8Bit())
                   ? Success
                   : Failure;

    const QStringList positional = m_parser.positionalArguments();
    if (positional.isEmpty())
        return usage(QStringLiteral("a command is needed: package, check, verify or info"));
    const QString command = positional.first();
    const bool onTree = command == QLatin1String("package") || command == QLatin1String("check");
    // Counts include the command itself, so 'verify a.rcc dir' needs 3 and 'info a.rcc' needs 2;
    // any unknown word gives 0.
    const int expected = onTree || command == QLatin1String("info") ? 2
                         : command == QLatin1String("verify")       ? 3
                                                                    : 0;
    if (expected == 0)
        return usage(QStringLiteral("unknown command '%1'").arg(command));
    // 'verify a.rcc' lacks only the directory, so the directory is named. 'verify' alone reaches
    // the last branch and names the package.
    if (positional.size() < expected)
        return usage(command == QLatin1String("verify") && positional.size() == 2
                         ? QStringLiteral("the upgrade directory is missing")
                     : onTree ? QStringLiteral("the upgrade directory is missing")
                              : QStringLiteral("the package is missing"));
    // positional.at(expected) is the first argument past those the command takes.
    if (positional.size() > expected)
        return usage(QStringLiteral("unexpected argument '%1'").arg(positional.at(expected)));
    // Only package and check use these values, so verify and info refuse them rather than ignore
    // them: 'info x.rcc --name y' gives "info takes no --name".
    if (!onTree) {
        for (const QCommandLineOption *option :
             {&m_product, &m_platform, &m_updateDb, &m_from, &m_to, &m_name}) {
            if (m_parser.isSet(*option))
                return usage(
                    QStringLiteral("%1 takes no --%2").arg(command, option->names().constFirst()));
        }
    }

    // Paths are resolved before use, so the messages and the JSON carry absolute paths.
    if (command == QLatin1String("verify"))
        return verify(resolved(positional.at(1)), resolved(positional.at(2)));
    if (command == QLatin1String("info"))
        return info(resolved(positional.at(1)));

    PackagingRun::Settings settings;
    settings.path = resolved(positional.at(1));
    QString code;
    QString problem;
    if (!readValues(&settings, &code, &problem)) {
        // readValues reports a bad option value under "usage" so that it exits with the usage
        // status. Anything else it finds is a failure with its own code.
        if (code == QLatin1String("usage"))
            return usage(problem);
        return failure(code, problem);
    }
    return command == QLatin1String("check") ? check(settings) : package(settings);
}

// What the form would hold had the window opened on this directory, with the
// options over it. A value the form could not show is refused, not guessed.
bool Command::readValues(PackagingRun::Settings *settings, QString *code, QString *problem)
{
    // Only the entries are used from here on; a key that is not among them counts as absent below.
    PackageDescription::Entries entries;
    PackageDescription::read(PackageDescription::filePath(settings->path), &entries);
    // The last of a repeated key counts, as in the window.
    const auto stored = [&entries](const QString &key, QString *value) {
        bool found = false;
        for (const auto &entry : qAsConst(entries)) {
            if (entry.first == key) {
                *value = entry.second;
                found = true;
            }
        }
        return found;
    };
    // Each List ties an option to its description key and its choice list. data points into
    // settings->values, so a match is written straight into the settings.
    struct List
    {
        const QCommandLineOption &option;
        const QString &key;
        const QVector<PackageDescription::Choice> &choices;
        int *data;
    };
    PackageDescription::Values &values = settings->values;
    const List lists[] = {
        {m_product, PackageDescription::keyProduct, PackageDescription::products(),
         &values.product},
        {m_platform, PackageDescription::keyPlatform, PackageDescription::platforms(),
         &values.platform},
        {m_updateDb, PackageDescription::keyUpdateDb, PackageDescription::databaseChoices(),
         &values.updateDb},
    };
    // The options first: a usage error says so whatever the description holds.
    for (const List &list : lists) {
        // The first option with no matching id or label ends the whole check as a usage error.
        if (m_parser.isSet(list.option) &&
            !choose(list.choices, m_parser.value(list.option), list.data)) {
            *code = QStringLiteral("usage");
            *problem = QStringLiteral("--%1 takes one of the list's ids or labels, not '%2'")
                           .arg(list.option.names().constFirst(), m_parser.value(list.option));
            return false;
        }
    }
    // Only lists whose option was not given fall back to the description.
    for (const List &list : lists) {
        if (m_parser.isSet(list.option))
            continue;
        QString value;
        const bool present = stored(list.key, &value);
        *list.data = PackageDescription::numberOf(value);
        // A blank value never counts as listed, even when numberOf turns it into a listed number,
        // so a key that is present with an empty value is refused.
        const bool listed =
            present && std::any_of(list.choices.cbegin(), list.choices.cend(),
                                   [&](const PackageDescription::Choice &c) {
                                       return c.data == *list.data && !value.trimmed().isEmpty();
                                   });
        // Without a product the window shows its base entry, which no run
        // takes; a missing platform or database choice is its first entry.
        if (&list.option == &m_product && (!present || *list.data == 40)) {
            *code = QStringLiteral("refused");
            *problem = PackagingRun::text("请选择一个产品线补丁");
            return false;
        }
        // A missing platform or database key passes with whatever numberOf gave for an empty
        // value. Only a value that is present but not listed is refused, and the message shows it
        // as 'key=value'.
        if (present && !listed) {
            *code = QStringLiteral("description-value");
            *problem = PackagingRun::text("配置文件中的值无效:%1")
                           .arg(list.key + QLatin1Char('=') + value);
            return false;
        }
    }

    // Versions are trimmed whichever source they come from, and an absent key gives an empty
    // version. Both lookups share value, and stored writes it only when it finds the key, which
    // the conditional tests before reading it.
    QString value;
    values.versionFrom = m_parser.isSet(m_from) ? m_parser.value(m_from).trimmed()
                         : stored(PackageDescription::keyVersionFrom, &value) ? value.trimmed()
                                                                              : QString();
    values.versionTo = m_parser.isSet(m_to) ? m_parser.value(m_to).trimmed()
                       : stored(PackageDescription::keyVersionTo, &value) ? value.trimmed()
                                                                          : QString();
    // A --name value is stored untrimmed; check trims it when it builds the package path. Without
    // --name, the name is composed from the chosen product's label and the target version.
    settings->name = m_parser.isSet(m_name)
                         ? m_parser.value(m_name)
                         : PackageDescription::composeName(
                               PackageDescription::productLabel(values.product), values.versionTo);
    return true;
}

int Command::check(const PackagingRun::Settings &settings)
{
    // inspect runs only the examining part of a run. The package path is built in the listing's
    // parent from the trimmed name: name ' X ' with parent /data gives /data/X.rcc.
    PackagingRun run;
    Reporter reporter(run, m_quiet);
    const bool ok = run.inspect(settings);
    const UpgradeTree::Listing &listing = run.listing();
    const QString package = QDir::toNativeSeparators(
        QDir(listing.parent).absoluteFilePath(settings.name.trimmed() + QStringLiteral(".rcc")));
    // With --json the summary goes only into the object, which keeps stderr free of it.
    if (ok && !m_quiet && !m_json)
        printTo(stderr, QStringLiteral("%1 个文件, %2 字节, %3 个空目录; 升级包: %4\n")
                            .arg(listing.files.size())
                            .arg(listing.bytes)
                            .arg(listing.emptyDirectories.size())
                            .arg(package));
    // On problems the counts are zero and "package" is null, so a caller cannot take a partial
    // listing for a result. The messages are the reporter's, and finish keeps them because the key
    // is set.
    QJsonObject object{
        {QStringLiteral("result"), ok ? QStringLiteral("ok") : QStringLiteral("problems")},
        {QStringLiteral("files"), ok ? listing.files.size() : 0},
        {QStringLiteral("bytes"), ok ? double(listing.bytes) : 0.0},
        {QStringLiteral("emptyDirectories"), ok ? listing.emptyDirectories.size() : 0},
        {QStringLiteral("name"), settings.name.trimmed()},
        {QStringLiteral("package"), ok ? QJsonValue(package) : QJsonValue()},
        {QStringLiteral("messages"), QJsonArray::fromStringList(reporter.messages())}};
    if (!ok)
        object.insert(QStringLiteral("code"), failureCode(run.failure()));
    return finish(ok ? Success : Failure, object);
}

int Command::package(const PackagingRun::Settings &settings)
{
    // The Reporter is connected before start, so messages from the preparing steps are caught too.
    PackagingRun run;
    Reporter reporter(run, m_quiet);
    QElapsedTimer clock;
    clock.start();

    bool interrupted = false;
    bool success = false;
    // Watching from before the first write: a signal that comes while the run
    // is still preparing is acted on as soon as the loop runs.
    SignalWatcher watcher;
    // A start that fails enters no loop. success and interrupted stay false, so the status is
    // Failure and the run's own failure code is reported.
    if (run.start(settings)) {
        QEventLoop loop;
        // On a signal, abort is requested and the loop is left without waiting for finished.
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
    // Measured from before start, so it covers the preparation as well as the loop: 2340 ms gives
    // 2.34, printed with two decimals.
    const double seconds = clock.elapsed() / 1000.0;
    const QString sha256 = QString::fromLatin1(run.sha256());
    if (status == Success && !m_quiet && !m_json)
        reporter.line(QStringLiteral("%1 (%2 字节, %3 个文件, %4 秒, SHA-256 %5)")
                          .arg(package)
                          .arg(packageInfo.size())
                          .arg(run.listing().files.size())
                          .arg(seconds, 0, 'f', 2)
                          .arg(sha256));
    // files and placeholders come from the listing even on failure. The package path and size
    // appear only on success, and size is a double because JSON numbers are doubles.
    QJsonObject object{
        {QStringLiteral("result"), status == Success       ? QStringLiteral("success")
                                   : status == Interrupted ? QStringLiteral("interrupted")
                                                           : QStringLiteral("failure")},
        {QStringLiteral("package"), status == Success ? QJsonValue(package) : QJsonValue()},
        {QStringLiteral("size"), status == Success ? double(packageInfo.size()) : 0.0},
        {QStringLiteral("files"), run.listing().files.size()},
        {QStringLiteral("placeholders"), run.listing().placeholders.size()},
        {QStringLiteral("seconds"), seconds},
        {QStringLiteral("messages"), QJsonArray::fromStringList(reporter.messages())},
        {QStringLiteral("stages"), stageTimes(run)}};
    if (status == Success) {
        object.insert(QStringLiteral("sha256"), sha256);
    } else {
        // An interruption takes precedence over whatever failure the abort left in the run.
        object.insert(QStringLiteral("code"),
                      interrupted ? QStringLiteral("interrupted") : failureCode(run.failure()));
        // Compiler output is included only with a failure, decoded as UTF-8 for the JSON string.
        if (!run.diagnostics().isEmpty())
            object.insert(QStringLiteral("diagnostics"), QString::fromUtf8(run.diagnostics()));
    }
    return finish(status, object);
}

int Command::verify(const QString &packageFile, const QString &dir)
{
    // The package is opened before the directory is checked, so when both are wrong the bad
    // package is what gets reported.
    PackageCheck::Package package(packageFile);
    QString problem;
    if (!package.open(&problem))
        return failure(
            QStringLiteral("not-a-package"),
            PackagingRun::text("不是有效的升级包:%1").arg(QDir::toNativeSeparators(packageFile)));
    if (!QFileInfo(dir).isDir())
        return failure(QStringLiteral("tree-incomplete"),
                       PackagingRun::missingMessage(QDir::toNativeSeparators(dir)));

    // The tree as a run would pack it: every visible file, and a placeholder
    // where a directory is empty.
    UpgradeTree::Listing listing = UpgradeTree::walk(dir);
    PackagingRun::Failure kind = PackagingRun::Failure::None;
    // A walk that finds something a run would refuse fails with the same code that a run would
    // give.
    const QString unusable = PackagingRun::walkProblem(listing, &kind);
    if (!unusable.isEmpty())
        return failure(failureCode(kind), unusable);
    UpgradeTree::listVirtualPlaceholders(listing);

    QString difference;
    QByteArray sha256;
    // On a mismatch the difference text goes into the message. On a match, sha256 is what the
    // output reports for the package.
    if (!package.matches(listing, &difference, &sha256))
        return failure(QStringLiteral("package-mismatch"),
                       PackagingRun::text("升级包校验失败:%1").arg(difference));
    const QString line =
        PackagingRun::text("升级包与目录一致:%1").arg(QDir::toNativeSeparators(dir));
    // Kept in m_messages so that finish puts it into the JSON.
    m_messages.append(line);
    if (!m_quiet && !m_json)
        printTo(stderr, line + QLatin1Char('\n'));
    return finish(Success, {{QStringLiteral("result"), QStringLiteral("success")},
                            {QStringLiteral("package"), QDir::toNativeSeparators(packageFile)},
                            {QStringLiteral("directory"), QDir::toNativeSeparators(dir)},
                            {QStringLiteral("files"), listing.files.size()},
                            {QStringLiteral("sha256"), QString::fromLatin1(sha256)}});
}

int Command::info(const QString &packageFile)
{
    PackageCheck::Package package(packageFile);
    QString problem;
    if (!package.open(&problem))
        return failure(
            QStringLiteral("not-a-package"),
            PackagingRun::text("不是有效的升级包:%1").arg(QDir::toNativeSeparators(packageFile)));
    const PackageCheck::Contents &contents = package.contents();

    // The upgrade directory is the package's one top-level directory.
    QStringList top;
    // Collects the first path segments in order of appearance: files 'up/a.txt' and 'up/b/c' with
    // directory 'up' give the single top entry 'up'.
    for (const QString &path : contents.files + contents.directories) {
        const QString first = path.section(QLatin1Char('/'), 0, 0);
        if (!top.contains(first))
            top.append(first);
    }
    // A directory is named only when there is exactly one top entry and that entry is a directory;
    // a lone top-level file, or several entries, give none.
    const QString directory =
        top.size() == 1 && contents.directories.contains(top.first()) ? top.first() : QString();
    // Counts files whose last segment is the placeholder name inside some directory. A placeholder
    // at the package root has no leading '/' and is not counted.
    const int placeholders =
        std::count_if(contents.files.cbegin(), contents.files.cend(), [](const QString &path) {
            return path.endsWith(QLatin1Char('/') + UpgradeTree::placeholderName);
        });
    PackageDescription::Entries entries;
    // Read only from the single top directory, with a limit of 16 << 20, that is 16 MiB, passed to
    // fileData. A null result counts as no description.
    const QByteArray description =
        directory.isEmpty()
            ? QByteArray()
            : package.fileData(directory + QStringLiteral("/upgrade_config.xml"), 16 << 20);
    // The entries are shown only when read returned Ok; otherwise described is false.
    const bool described =
        !description.isNull() &&
        PackageDescription::read(description, &entries) == PackageDescription::Status::Ok;
    const qint64 bytes = package.contentBytes();
    const QByteArray sha256 = package.sha256();

    // The text output shows these six keys in this order, while the JSON carries every entry.
    // insert replaces an earlier value, so the last of a repeated key wins, as in readValues.
    const QStringList keys = {PackageDescription::keyPlatform,    PackageDescription::keyProduct,
                              PackageDescription::keyVersionFrom, PackageDescription::keyVersionTo,
                              PackageDescription::keyUpdateDb,    PackageDescription::keyExePath};
    QJsonObject values;
    for (const auto &entry : qAsConst(entries))
        values.insert(entry.first, entry.second);

    // Without --json, info writes its text to stdout, since the text is the command's result.
    // --quiet has no effect here.
    if (!m_json) {
        QString text = QStringLiteral("升级包: %1\n格式版本: %2\n升级目录: %3\n"
                                      "文件: %4 (占位文件 %5)\n字节: %6\nSHA-256: %7\n")
                           .arg(QDir::toNativeSeparators(packageFile))
                           .arg(contents.formatVersion)
                           .arg(directory.isEmpty() ? QStringLiteral("(无)") : directory)
                           .arg(contents.files.size())
                           .arg(placeholders)
                           .arg(bytes)
                           .arg(QString::fromLatin1(sha256));
        // An unreadable description gets this one line in place of the key lines.
        if (!described)
            text += QStringLiteral("配置文件: (无法读取)\n");
        for (const QString &key : keys) {
            if (described)
                text += QStringLiteral("%1: %2\n")
                            .arg(key, values.contains(key) ? values.value(key).toString()
                                                           : QStringLiteral("(无)"));
        }
        return writeOutput(text.toLocal8Bit()) ? Success : Failure;
    }
    // "description" is null when no description could be read, and "directory" is null when the
    // package has no single top directory.
    return finish(Success,
                  {{QStringLiteral("result"), QStringLiteral("success")},
                   {QStringLiteral("package"), QDir::toNativeSeparators(packageFile)},
                   {QStringLiteral("formatVersion"), contents.formatVersion},
                   {QStringLiteral("directory"), directory.isEmpty() ? QJsonValue() : directory},
                   {QStringLiteral("files"), contents.files.size()},
                   {QStringLiteral("placeholders"), placeholders},
                   {QStringLiteral("bytes"), double(bytes)},
                   {QStringLiteral("sha256"), QString::fromLatin1(sha256)},
                   {QStringLiteral("description"), described ? QJsonValue(values) : QJsonValue()}});
}

} // namespace

// Decides from argv[1] alone, so the command or the help or version option must come first.
// '--json package dir' returns false, so --json has to follow the command.
bool wanted(int argc, char **argv)
{
    if (argc < 2)
        return false;
    for (const char *command : commands) {
        if (std::strcmp(argv[1], command) == 0)
            return true;
    }
    for (const char *option : {"-h", "--help", "--help-all", "-v", "--version"}) {
        if (std::strcmp(argv[1], option) == 0)
            return true;
    }
    return false;
}

// rawArguments are the undecoded arguments, used for the UTF-8 check and for finding --json.
// outputClosed says whether stdout was already closed at start, which makes finish report a
// failure.
int run(QCoreApplication &app, const QByteArrayList &rawArguments, bool outputClosed)
{
    Command command(rawArguments, outputClosed);
    return command.run(app, rawArguments);
}

} // namespace CommandLine
