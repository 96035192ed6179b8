// Times whole packaging runs through the real window on a large generated
// upgrade tree and prints the medians:
//   bench_packaging [runs=5] [files=20000] [directories=2000] [empty=300] [megabytes=200]
#include "MainWindow.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextEdit>
#include <algorithm>
#include <cstdio>

namespace {

// A figure from /proc/self/status in KiB (Linux only; -1 elsewhere).
qint64 memoryKiB(const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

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
        const QString dir = QStringLiteral("%1/%2/m%3/s%4")
                                .arg(root, i % 2 ? QStringLiteral("update") : QStringLiteral("add"))
                                .arg(i / 50)
                                .arg(i % 50);
        if (!QDir().mkpath(dir))
            return false;
        if (i >= empty)
            dirs << dir;
    }

    QRandomGenerator rng(20000);
    const qint64 average = bytes / files;
    const QByteArray text = QByteArray("upgrade payload line with some repetition 0123456789\n")
                                .repeated(int(average * 2 / 54 + 1));
    for (int i = 0; i < files; ++i) {
        const qint64 size = rng.bounded(int(average * 2)) + 1;
        QByteArray data;
        if (i % 2) {
            data = text.left(int(size));
        } else {
            data.resize(int(size));
            rng.fillRange(reinterpret_cast<quint32 *>(data.data()), int(size / 4));
        }
        QFile file(QStringLiteral("%1/f%2.bin").arg(dirs.at(i % dirs.size())).arg(i));
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
            return false;
    }
    return true;
}

double median(QVector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v.at(v.size() / 2);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The placeholder writer names every directory it fills; not wanted here.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    const QStringList args = app.arguments();
    const auto arg = [&](int i, int fallback) {
        return args.size() > i ? args.at(i).toInt() : fallback;
    };
    const int runs = arg(1, 5), files = arg(2, 20000), directories = arg(3, 2000),
              empty = arg(4, 300);
    const qint64 bytes = qint64(arg(5, 200)) * 1024 * 1024;

    QTemporaryDir tmp;
    const QString root = tmp.path() + QStringLiteral("/upgrade");
    std::printf("generating %d files in %d directories (%d empty), %lld MB ...\n", files,
                directories, empty, bytes / 1024 / 1024);
    if (!generateTree(root, files, directories, empty, bytes)) {
        std::fprintf(stderr, "cannot generate the tree\n");
        return 1;
    }
    const qint64 memoryBefore = memoryKiB("VmHWM");

    QVector<double> prepare, compile, finish, cleanupWalk;
    qint64 anonymous = 0;
    for (int run = 0; run < runs; ++run) {
        MainWindow window;
        window.findChild<QLineEdit *>(QStringLiteral("lineEdit_path"))->setText(root);
        window.findChild<QComboBox *>(QStringLiteral("cb_id"))->setCurrentIndex(1);
        window.findChild<QLineEdit *>(QStringLiteral("lineEdit_name"))
            ->setText(QStringLiteral("bench"));
        auto *start = window.findChild<QPushButton *>(QStringLiteral("pushButton_2"));

        QElapsedTimer clock;
        clock.start();
        start->click();
        const qint64 prepared = clock.nsecsElapsed();
        anonymous = qMax(anonymous, memoryKiB("RssAnon"));
        qint64 compiled = 0;
        auto *process = window.findChild<QProcess *>();
        if (!process) {
            std::fprintf(stderr, "run %d did not start: %s\n", run,
                         qPrintable(window.findChild<QTextEdit *>()->toPlainText()));
            return 1;
        }
        QObject::connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished),
                         [&] { compiled = clock.nsecsElapsed(); });
        while (!start->isEnabled())
            app.processEvents(QEventLoop::WaitForMoreEvents);
        const qint64 ended = clock.nsecsElapsed();
        anonymous = qMax(anonymous, memoryKiB("RssAnon"));
        const QString log = window.findChild<QTextEdit *>()->toPlainText();
        if (log != QStringLiteral("升级包生成成功")) {
            std::fprintf(stderr, "run %d failed: %s\n", run, qPrintable(log));
            return 1;
        }

        // The end of a run checks the package and walks the tree for the
        // placeholders; timing the walk alone separates the two.
        clock.restart();
        window.removeDefaultEmptyFiles(root);
        cleanupWalk << clock.nsecsElapsed() / 1e6;

        prepare << prepared / 1e6;
        compile << (compiled - prepared) / 1e6;
        finish << (ended - compiled) / 1e6;
        std::printf("run %d: tool %.0f ms + %.0f ms, rcc %.0f ms\n", run + 1, prepare.last(),
                    finish.last(), compile.last());
    }

    const double tool = median(prepare) + median(finish);
    const double check = qMax(0.0, median(finish) - median(cleanupWalk));
    std::printf("\nmedian of %d runs\n", runs);
    std::printf("  tool, before rcc (check, config, placeholders, collection, start): %8.0f ms\n",
                median(prepare));
    std::printf("  tool, after rcc (package check, clean-up):                        %8.0f ms\n",
                median(finish));
    std::printf("    of which the package check (end minus the clean-up walk):       %8.0f ms\n",
                check);
    std::printf("  rcc:                                                              %8.0f ms\n",
                median(compile));
    std::printf("  tool / rcc: %.2f %%   package check / rcc: %.2f %%\n",
                100 * tool / median(compile), 100 * check / median(compile));
    // The package is checked through a read-only mapping: the pages it touches
    // count as resident file pages, not as memory the tool holds.
    std::printf("  peak resident memory: %lld KiB after generating, %lld KiB after the runs\n",
                memoryBefore, memoryKiB("VmHWM"));
    std::printf("  anonymous memory, highest after a run's start or end: %lld KiB; file-backed "
                "now: %lld KiB\n",
                anonymous, memoryKiB("RssFile"));
    return 0;
}
