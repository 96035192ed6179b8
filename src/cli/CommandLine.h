#ifndef COMMANDLINE_H
#define COMMANDLINE_H

class QCoreApplication;

// The command line: the same packaging run as the window's start button, with
// the form's values taken from options or, where none is given, from the
// directory's package description.
//
//   upgrade-packager package <dir> [options]   check, describe, compile, verify
//   upgrade-packager check <dir> [options]     check only; writes nothing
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

// Runs the command given by the application's arguments and returns the exit
// status; the application's event loop runs while the compiler works.
int run(QCoreApplication &app);

} // namespace CommandLine

#endif // COMMANDLINE_H
