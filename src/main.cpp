#include "CommandLine.h"
#include "MainWindow.h"
#include "SignalWatcher.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QTextCodec>

#ifdef Q_OS_WIN
#include <cstdio>
#include <windows.h>
#endif

// Without arguments the window opens; with any, the command line runs on a
// QCoreApplication and needs neither a display nor a platform plugin.
int main(int argc, char **argv)
{
    QCoreApplication::setApplicationName(QStringLiteral("upgrade-packager"));
    QCoreApplication::setApplicationVersion(QStringLiteral(UPGRADE_PACKAGER_VERSION));

    // File names are UTF-8 on the disk whatever the locale says; under LANG=C
    // or an empty environment a Chinese file name could not even be named.
    if (QTextCodec::codecForLocale()->mibEnum() != 106)
        QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

    if (argc > 1) {
#ifdef Q_OS_WIN
        // A window program has no console of its own; borrow the caller's.
        if (AttachConsole(ATTACH_PARENT_PROCESS)) {
            std::freopen("CONOUT$", "w", stdout);
            std::freopen("CONOUT$", "w", stderr);
        }
#endif
        QCoreApplication app(argc, argv);
        // The placeholder writer's debug lines are for the window's developers.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
        return CommandLine::run(app);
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
