#ifndef COMMANDLINE_H
#define COMMANDLINE_H

#include <QByteArrayList>

class QCoreApplication;

// The command line: the same packaging run as the window's start button, with
// the form's values taken from options or, where none is given, from the
// directory's package description; and what whoever receives a package needs
// to check it.
//
//   upgrade-packager package <dir> [options]      check, describe, compile, verify
//   upgrade-packager check <dir> [options]        check only; writes nothing
//   upgrade-packager verify <package.rcc> <dir>   does the package hold exactly this tree?
//   upgrade-packager info <package.rcc>           what is this package?
//
// Exit status: 0 success, 1 refused or failed, 2 usage error, 130 interrupted.
namespace CommandLine {

enum ExitStatus
{
    Success = 0,
    Failure = 1,
    UsageError = 2,
    Interrupted = 130
};

// Whether these arguments are the command line's: the first one is a command,
// or asks for help or the version. Any others are the toolkit's and belong to
// the window.
bool wanted(int argc, char **argv);

// Runs the command and returns the exit status; the application's event loop
// runs while the compiler works. `rawArguments` are the process's arguments
// as they came, before anything decoded them; `outputClosed` says that
// standard output was closed when the tool started.
int run(QCoreApplication &app, const QByteArrayList &rawArguments, bool outputClosed = false);

} // namespace CommandLine

#endif // COMMANDLINE_H
