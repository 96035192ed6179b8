#ifndef RUNLOCK_H
#define RUNLOCK_H

#include <QString>
#include <memory>

class QLockFile;

// Who packs what. A run holds its upgrade directory, and its package's name in
// the directory's parent, for as long as it lasts; a second run that would
// touch either is turned away before it writes anything. The system releases
// both when the process ends, however it ends: a killed run leaves nothing
// that blocks the next one.
//
// On Unix the upgrade directory itself is locked, so no file goes into the
// tree for it, and the package's name by a hidden file in the parent,
// ".<name>.rcc.lock", which names the directory whose run holds it. A run
// that was killed leaves that file behind; the next run on its directory
// finds it and takes away what the killed run left next to it.
class RunLock
{
public:
    enum class State
    {
        Free,        // taken, or nobody holds it (probe)
        TreeBusy,    // another run holds the upgrade directory
        PackageBusy, // another run writes a package of that name in the parent
        Failed,      // the directory or the parent cannot be opened
    };

    RunLock();
    ~RunLock();
    RunLock(const RunLock &) = delete;
    RunLock &operator=(const RunLock &) = delete;

    // The upgrade directory alone; nothing is written.
    State lockTree(const QString &root);
    // The package's name in the parent, after the directory.
    State lockPackage(const QString &parent, const QString &name);
    // Gives up both; the package's lock file goes.
    void release();
    bool holdsTree() const;
    bool holdsPackage() const;

    // Whether a run holds the directory or the package's name; takes nothing
    // and writes nothing.
    static State probe(const QString &root, const QString &parent, const QString &name);

    // With both held: removes what earlier runs on this directory that
    // never ended left in the parent, their collection files, temporary
    // packages and lock files.
    void removeLeftovers() const;

    // The files of a run next to the upgrade directory besides the
    // collection file and the package.
    static QString lockFileName(const QString &name);
    static QString temporaryPackageName(const QString &name);

private:
    QString m_root;
    QString m_parent;
    QString m_name;
#ifdef Q_OS_UNIX
    int m_treeFd = -1;
    int m_packageFd = -1;
#else
    std::unique_ptr<QLockFile> m_treeLock;
    std::unique_ptr<QLockFile> m_packageLock;
#endif
};

#endif // RUNLOCK_H
