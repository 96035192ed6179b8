// Times whole packaging runs of the command line against the bare resource
// compiler on the same generated upgrade tree, alternately, and prints the
// medians and their ratios, and the share of each stage after the compiler
// (relisting the tree, checking the package, syncing it to the disk):
//   bench_packaging [runs=5] [files=20000] [directories=2000] [empty=300] [megabytes=200]
#include "UpgradeTree.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

// Builds the synthetic upgrade tree: the seven fixed directories, a readme and a config, then the
// nested directories, then the files. It returns false on the first directory or file that cannot
// be made or fully written.
bool generateTree(const QString &root, int files, int directories, int empty, qint64 bytes)
{
    for (const char *dir : {"add", "db/db_after", "db/db_before", "delete", "shell/shell_after",
                            "shell/shell_before", "update"}) {
        if (!QDir().mkpath(root + QLatin1Char('/') + QLatin1String(dir)))
            return false;
    }
    QFile readme(root + QStringLiteral("/readme.txt"));
    QFile config(root + QStringLiteral("/upgrade_config.xml"));
    if (!readme.open(QIODevice::WriteOnly) || !config.open(QIODevice::WriteOnly))
        return false;
    readme.write("benchmark\n");
    config.write(
        "<root><module><item key=\"software_version_to\" value=\"V1_B\"/></module></root>\n");

    QStringList dirs;
    for (int i = 0; i < directories; ++i) {
        // Odd indices go under update and even ones under add, grouped 50 to an m directory; for
        // example, i=51 gives update/m1/s1 and i=0 gives add/m0/s0.
        const QString dir = QStringLiteral("%1/%2/m%3/s%4")
                                .arg(root, i % 2 ? QStringLiteral("update") : QStringLiteral("add"))
                                .arg(i / 50)
                                .arg(i % 50);
        if (!QDir().mkpath(dir))
            return false;
        // The first `empty` directories get no files, so with the defaults 300 of the 2000 stay
        // empty.
        if (i >= empty)
            dirs << dir;
    }

    // A fixed seed makes every invocation generate the same sizes and bytes, so results from
    // separate invocations compare.
    QRandomGenerator rng(20000);
    // With the defaults, average = 209715200 / 20000 = 10485 bytes; sizes are drawn from 1 to
    // 2*average, so their mean and the total stay near the requested amount.
    const qint64 average = bytes / files;
    const QByteArray text = QByteArray("upgrade payload line with some repetition 0123456789\n")
                                .repeated(int(average * 2 / 54 + 1));
    for (int i = 0; i < files; ++i) {
        const qint64 size = rng.bounded(int(average * 2)) + 1;
        QByteArray data;
        // Odd files take repetitive text that compresses well, while even files take random words
        // that do not, so the compiler meets both kinds.
        if (i % 2) {
            data = text.left(int(size));
        } else {
            data.resize(int(size));
            rng.fillRange(reinterpret_cast<quint32 *>(data.data()), int(size / 4));
        }
        // Files are dealt round-robin over the non-empty directories, so file i lands in dirs[i %
        // count].
        QFile file(QStringLiteral("%1/f%2.bin").arg(dirs.at(i % dirs.size())).arg(i));
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
            return false;
    }
    return true;
}

double median(QVector<double> v)
{
    std::sort(v.begin(), v.end());
    // For an even count this takes the upper of the two middle values; for example, {1,2,3,4}
    // gives 3. An empty vector gives 0.
    return v.isEmpty() ? 0 : v.at(v.size() / 2);
}

// Runs a program to its end and returns its wall time in milliseconds, or -1.
double timed(const QString &program, const QStringList &arguments, const QString &directory,
             QByteArray *output = nullptr)
{
#ifdef Q_OS_UNIX
    // What the last run wrote is on the disk before the next one is timed.
    ::sync();
#endif
    QProcess process;
    process.setWorkingDirectory(directory);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    // The wait has no time limit, and a crash or any non-zero exit code yields -1.
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return -1;
    // The time is read before standard output is collected, so reading the output is not counted
    // in the run.
    const double ms = clock.nsecsElapsed() / 1e6;
    if (output)
        *output = process.readAllStandardOutput();
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Turning debug messages off keeps them from mixing into the printed table.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    const QStringList args = app.arguments();
    const auto arg = [&](int i, int fallback) {
        // A missing argument takes its fallback, and a non-numeric one reads as 0 through toInt.
        return args.size() > i ? args.at(i).toInt() : fallback;
    };
    const int runs = arg(1, 5), files = arg(2, 20000), directories = arg(3, 2000),
              empty = arg(4, 300);
    // The size is widened to 64 bits before multiplying, so a megabyte count above 2047 does not
    // overflow int.
    const qint64 bytes = qint64(arg(5, 200)) * 1024 * 1024;

    QTemporaryDir tmp;
    const QString parent = QDir(tmp.path()).absolutePath();
    // Both programs run with the parent as their working directory, so the tree is addressed as
    // upgrade and the packages land beside it.
    const QString root = parent + QStringLiteral("/upgrade");
    std::printf("generating %d files in %d directories (%d empty), %lld MB ...\n", files,
                directories, empty, bytes / 1024 / 1024);
    if (!generateTree(root, files, directories, empty, bytes)) {
        std::fprintf(stderr, "cannot generate the tree\n");
        return 1;
    }

    QVector<double> toolWall, own, compile, check, relist, sync, bare;
    QMap<QString, QVector<double>> stageTimes;
    // The tool's run: from the process's start to its exit.
    const auto runTool = [&]() -> bool {
        QByteArray json;
        const double wall =
            timed(QStringLiteral(UPGRADE_PACKAGER_EXECUTABLE),
                  {"package", root, "--product", "41", "--name", "bench", "--json", "--quiet"},
                  parent, &json);
        // Output that is missing or not JSON gives an empty object here, which then fails the
        // verifying check below.
        const QJsonObject stages =
            QJsonDocument::fromJson(json).object().value("stages").toObject();
        // The package is removed before the result is judged, so a failed run leaves nothing
        // behind either.
        QFile::remove(parent + QStringLiteral("/bench.rcc"));
        if (wall < 0 || !stages.contains("verifying")) {
            std::fprintf(stderr, "the tool failed: %s\n", json.constData());
            return false;
        }
        toolWall << wall;
        double staged = 0;
        for (auto it = stages.begin(); it != stages.end(); ++it) {
            stageTimes[it.key()] << it.value().toDouble();
            staged += it.value().toDouble();
        }
        // Start-up, the clean-up after the check and the exit.
        stageTimes[QStringLiteral("(outside the stages)")] << wall - staged;
        compile << stages.value("compiling").toDouble();
        check << stages.value("verifying").toDouble();
        relist << stages.value("relisting").toDouble();
        sync << stages.value("publishing").toDouble();
        own << wall - compile.last() - check.last() - relist.last() - sync.last();
        return true;
    };
    // The bare compiler on the same listing: placeholders and collection are
    // prepared outside the timing.
    const auto runBare = [&]() -> bool {
        // The placeholders are written before timing, so the compiler is given the same file set
        // the tool packages.
        UpgradeTree::Listing listing = UpgradeTree::walk(root);
        QString failed;
        if (!UpgradeTree::writePlaceholders(listing, &failed)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(failed));
            return false;
        }
        QFile collection(parent + QStringLiteral("/bare.qrc"));
        collection.open(QIODevice::WriteOnly);
        collection.write("<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource>\n");
        for (const QString &file : qAsConst(listing.files))
            collection.write("<file>" + file.toHtmlEscaped().toUtf8() + "</file>\n");
        collection.write("</qresource>\n</RCC>\n");
        collection.close();
        // The collection and the package are named relative to the parent, which is the working
        // directory passed to timed.
        const double ms =
            timed(QStringLiteral("rcc"), {"-binary", "bare.qrc", "-o", "bare.rcc"}, parent);
        // Clean-up runs whether or not the compiler succeeded, so the next run starts again from
        // the generated tree.
        UpgradeTree::removePlaceholders(listing);
        QFile::remove(parent + QStringLiteral("/bare.qrc"));
        QFile::remove(parent + QStringLiteral("/bare.rcc"));
        if (ms < 0) {
            std::fprintf(stderr, "the bare compiler failed\n");
            return false;
        }
        bare << ms;
        return true;
    };

    for (int run = 0; run < runs; ++run) {
        // Alternating which goes first, so that neither always inherits the
        // other's leftovers in the caches.
        const bool ok = run % 2 ? runBare() && runTool() : runTool() && runBare();
        if (!ok)
            return 1;
        std::printf("run %d: tool %.0f ms (own work %.0f, rcc %.0f, relisting %.0f, check %.0f, "
                    "sync %.0f), bare rcc %.0f ms\n",
                    run + 1, toolWall.last(), own.last(), compile.last(), relist.last(),
                    check.last(), sync.last(), bare.last());
    }

    // Every ratio below is relative to this median of the bare compiler's times.
    const double rcc = median(bare);
    std::printf("\nmedian of %d runs, %d files, %lld MB\n", runs, files, bytes / 1024 / 1024);
    std::printf("  bare rcc:                                    %8.0f ms\n", rcc);
    std::printf("  tool, whole run:                             %8.0f ms  (%.3f x bare rcc)\n",
                median(toolWall), median(toolWall) / rcc);
    std::printf("  tool's own work (all but what follows):     %8.0f ms  (%.1f %% of rcc)\n",
                median(own), 100 * median(own) / rcc);
    std::printf("  relisting the tree after rcc:                %8.0f ms  (%.1f %% of rcc)\n",
                median(relist), 100 * median(relist) / rcc);
    std::printf("  content check and digest:                    %8.0f ms  (%.1f %% of rcc)\n",
                median(check), 100 * median(check) / rcc);
    std::printf("  sync and rename:                             %8.0f ms  (%.1f %% of rcc)\n",
                median(sync), 100 * median(sync) / rcc);
    std::printf("  rcc inside the tool's run:                   %8.0f ms\n", median(compile));
    std::printf("  the tool's stages:\n");
    // QMap iterates in key order, so stages print alphabetically, and "(outside the stages)" comes
    // ahead of the lowercase stage names.
    for (auto it = stageTimes.cbegin(); it != stageTimes.cend(); ++it)
        std::printf("    %-22s %8.1f ms\n", qPrintable(it.key()), median(it.value()));
    return 0;
}
