#ifndef PACKAGINGRUN_H
#define PACKAGINGRUN_H

#include "PackageDescription.h"
#include "UpgradeTree.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QProcess>

// One packaging run, the same for the window and the command line: refuse
// what cannot be packed, check the tree, write the description, carry empty
// directories, write the collection file, have the resource compiler write
// the package and check the package's content against the tree. It reports
// every message through message() (the window's log texts) and its outcome
// through finished(); it reads no widget.
//
// A run that has started the compiler ends with a checked package under the
// package's name, or with no file of that name; either way the placeholders
// and the collection file are gone.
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
        Verifying
    };
    Q_ENUM(Stage)

    explicit PackagingRun(QObject *parent = nullptr);
    ~PackagingRun() override;

    // The whole run up to the compiler's start. False: the run is over, its
    // messages (ending in the failure line, unless it was refused) are out and
    // nothing of it is left on disk. True: the compiler works and finished()
    // follows.
    bool start(const Settings &settings);

    // Checks what start() checks and walks the tree, writing nothing.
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
    // Milliseconds spent in each stage of the last run, in the order entered.
    const QVector<QPair<Stage, double>> &stageTimes() const { return m_stageTimes; }

    // The reason a run with these settings is refused before anything is
    // looked at; empty when there is none.
    static QString refusal(const Settings &settings);
    // Writes the values into the directory's description; on failure the
    // reason is in `problem`.
    static bool describe(const QString &path, const PackageDescription::Values &values,
                         QString *problem);
    // Walks the directory and writes its placeholders; on failure the reason
    // is in `problem` and no placeholder of this call is left.
    static bool place(const QString &path, UpgradeTree::Listing *listing, QString *problem);
    // The message for a missing required entry.
    static QString missingMessage(const QString &entry);
    // A message text in the window's translation context.
    static QString text(const char *source);

signals:
    void message(const QString &text);
    void stageStarted(PackagingRun::Stage stage);
    void finished(bool success);
    // What the compiler wrote to its error channel, handed on when it failed.
    void compilerDiagnostics(const QByteArray &text);

private:
    // The refusals, then the layout; false when the run goes no further, its
    // reason reported.
    bool admitted(const Settings &settings);
    void enterStage(Stage stage);
    void closeStage();
    void fail();
    bool verifyPackage();

    bool m_active = false;
    bool m_walked = false;
    UpgradeTree::Listing m_listing;
    QString m_collectionFile;
    QString m_packageFile;
    QPointer<QProcess> m_process;
    QByteArray m_diagnostics;
    // Tells a late signal of an ended run's process from one of the current run.
    quint64 m_serial = 0;

    QElapsedTimer m_stageClock;
    bool m_inStage = false;
    QVector<QPair<Stage, double>> m_stageTimes;
};

#endif // PACKAGINGRUN_H
