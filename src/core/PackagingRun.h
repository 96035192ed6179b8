#ifndef PACKAGINGRUN_H
#define PACKAGINGRUN_H

#include "PackageDescription.h"
#include "RunLock.h"
#include "UpgradeTree.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QProcess>

// One packaging run, the same for the window and the command line: refuse
// what cannot be packed, check the tree, write the description, carry empty
// directories, write the collection file, have the resource compiler write
// the package into a temporary file, check that the tree did not change
// meanwhile, check the package's content against the tree and only then
// put it under its name. It reports every message through message() (the
// window's log texts) and its outcome through finished(); it reads no widget.
//
// Everything that can be known before the compiler starts is checked before
// anything is written. A run that has started the compiler ends with a
// checked package under the package's name, or with no file of that name;
// either way the placeholders, the collection file and the temporary package
// are gone. One run at a time holds an upgrade directory, and a package's
// name in its parent.
class PackagingRun : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        QString path; // the upgrade directory, as given
        QString name; // the package's base name
        PackageDescription::Values values;
    };

    enum class Stage
    {
        Checking,
        Describing,
        Placing,
        Collecting,
        Compiling,
        Relisting,
        Verifying,
        Publishing
    };
    Q_ENUM(Stage)

    // What kind of failure ended the last run or check.
    enum class Failure
    {
        None,
        Refused,           // the form's values: no product, path or name, or a bad one
        TreeIncomplete,    // a required entry is missing
        Busy,              // another run holds the directory or the package's name
        Unreadable,        // a directory, file or description that cannot be read
        UnpackableName,    // a name in the tree the compiler cannot carry
        BadValue,          // a value the description cannot store
        NameTooLong,       // the package's files would not fit the file system's names
        NotWritable,       // a directory the run must write into
        DescriptionFormat, // the description is not one the tool can write into
        WriteFailed,       // a write failed: description, placeholder, collection, package
        CompilerMissing,   // the compiler cannot be started
        CompilerFailed,    // it failed or crashed
        PackageMismatch,   // the package is not a package, or not the tree
        TreeChanged,       // the tree changed while the compiler read it
        Interrupted,       // ended from outside
    };
    Q_ENUM(Failure)

    explicit PackagingRun(QObject *parent = nullptr);
    ~PackagingRun() override;

    // The whole run up to the compiler's start. False: the run is over, its
    // messages (ending in the failure line, unless it was refused) are out and
    // nothing of it is left on disk. True: the compiler works and finished()
    // follows.
    bool start(const Settings &settings);

    // Checks what start() checks before it writes, writing nothing.
    bool inspect(const Settings &settings);

    // Writes the collection file for the directory (walking it unless this run
    // already has) and starts the compiler. False: nothing was started and the
    // collection file is gone; a reason may have been reported, the failure
    // line has not.
    bool startCompiler(const QString &path, const QString &name);

    // Ends the running run as the compiler's exit code says: a good exit is
    // checked against the tree; then the temporary files go, and on failure
    // the package too.
    void end(int exitCode);

    // Stops the compiler and takes everything of the run away. A compiler that
    // had already exited well is not stopped: that run ends as usual.
    void abort();

    bool isActive() const { return m_active; }
    const UpgradeTree::Listing &listing() const { return m_listing; }
    QString packageFile() const { return m_packageFile; }
    Failure failure() const { return m_failure; }
    // The package's SHA-256 (hex), once a run has checked it.
    QByteArray sha256() const { return m_sha256; }
    // What a failed compiler wrote to its error channel, capped.
    QByteArray diagnostics() const { return m_diagnostics; }
    // Milliseconds spent in each stage of the last run, in the order entered.
    const QVector<QPair<Stage, double>> &stageTimes() const { return m_stageTimes; }

    // The reason a run with these settings is refused before anything is
    // looked at; empty when there is none.
    static QString refusal(const Settings &settings);
    // Writes the values into the directory's description; on failure the
    // reason is in `problem`, and its kind in `failure` when asked for.
    static bool describe(const QString &path, const PackageDescription::Values &values,
                         QString *problem, Failure *failure = nullptr);
    // Walks the directory and writes its placeholders; on failure the reason
    // is in `problem` and no placeholder of this call is left.
    static bool place(const QString &path, UpgradeTree::Listing *listing, QString *problem);
    // The message for a missing required entry.
    static QString missingMessage(const QString &entry);
    // A message text in the window's translation context.
    static QString text(const char *source);
    // What the walk could not read or name, and its kind; empty when it read
    // everything.
    static QString walkProblem(const UpgradeTree::Listing &listing, Failure *failure);

signals:
    void message(const QString &text);
    void stageStarted(PackagingRun::Stage stage);
    void finished(bool success);
    // What the compiler wrote to its error channel, handed on when it failed.
    void compilerDiagnostics(const QByteArray &text);

private:
    // Everything that decides whether the run can go on, in the order the
    // user is told: the refusals, the layout, whether another run holds the
    // directory, the values, the name, the tree's walk, the directories to
    // write into and the description. Holding: the locks are taken and kept;
    // otherwise only asked about. False: the reason is reported.
    bool admit(const Settings &settings, bool holding);
    // Report why the directory cannot be had, if it cannot.
    bool treeFree(RunLock::State state, const QString &root);
    bool lockTree(const QString &root);
    bool lockPackage(const QString &parent, const QString &name);
    bool report(Failure failure, const QString &text);
    bool publish();
    void cleanUp(bool success);
    void enterStage(Stage stage);
    void closeStage();
    void fail();

    bool m_active = false;
    bool m_walked = false;
    RunLock m_lock;
    UpgradeTree::Listing m_listing;
    QString m_collectionFile;
    QString m_packageFile;
    QFile m_temporary; // the compiler's output until the check passes
    QPointer<QProcess> m_process;
    QByteArray m_diagnostics;
    QByteArray m_sha256;
    Failure m_failure = Failure::None;
    // Tells a late signal of an ended run's process from one of the current run.
    quint64 m_serial = 0;

    QElapsedTimer m_stageClock;
    bool m_inStage = false;
    QVector<QPair<Stage, double>> m_stageTimes;
};

#endif // PACKAGINGRUN_H
