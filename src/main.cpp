#include "CommandLine.h"
#include "MainWindow.h"
#include "SignalWatcher.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QTextCodec>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <cstdio>
#include <windows.h>
#endif

// The command line runs when the first argument is one of its commands or
// asks for help or the version, needing neither a display nor a platform
// plugin; any other arguments belong to the toolkit and go to the window.
int main(int argc, char **argv)
{
    bool outputClosed = false;
#ifdef Q_OS_UNIX
    // A standard descriptor that is closed (as a supervisor may start the
    // tool) is opened on the null device before anything else: the next file
    // or socket the tool opened would take its number, and the messages meant
    // for the user would go there.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            if (fd == 1)
                outputClosed = true;
            ::open("/dev/null", O_RDWR);
        }
    }
    // A log reader that goes away turns a write into an error, not the end
    // of the tool in the middle of a run.
    ::signal(SIGPIPE, SIG_IGN);
#endif

    QCoreApplication::setApplicationName(QStringLiteral("upgrade-packager"));
    QCoreApplication::setApplicationVersion(QStringLiteral(UPGRADE_PACKAGER_VERSION));

    // File names are UTF-8 on the disk whatever the locale says; under LANG=C
    // or an empty environment a Chinese file name could not even be named.
    if (QTextCodec::codecForLocale()->mibEnum() != 106)
        QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

    if (CommandLine::wanted(argc, argv)) {
#ifdef Q_OS_WIN
        // A window program has no console of its own; borrow the caller's.
        if (AttachConsole(ATTACH_PARENT_PROCESS)) {
            std::freopen("CONOUT$", "w", stdout);
            std::freopen("CONOUT$", "w", stderr);
        }
#endif
        // The arguments as given, before anything decodes them.
        QByteArrayList raw;
        for (int i = 0; i < argc; ++i)
            raw.append(QByteArray(argv[i]));
        QCoreApplication app(argc, argv);
        // The placeholder writer's debug lines are for the window's developers.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
        return CommandLine::run(app, raw, outputClosed);
    }

    QApplication app(argc, argv);

    // Installed before the first widget exists, so every widget is born styled.
    app.setStyleSheet(MainWindow::applicationStyleSheet());

    MainWindow window;
    // A signal ends a run the way closing the window does, then the tool.
    SignalWatcher watcher;
    QObject::connect(&watcher, &SignalWatcher::signalled, &window, [&window] {
        window.close();
        // Also out of a dialog's own loop, should one be open.
        QCoreApplication::quit();
    });
    window.show();
    return app.exec();
}
