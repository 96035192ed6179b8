#ifndef UPGRADETREE_H
#define UPGRADETREE_H

#include <QString>
#include <QStringList>
#include <QVector>

// The upgrade directory as the packaging engine sees it: its required layout,
// one walk that yields everything a run packs, and the placeholder files that
// carry empty directories into the package.
namespace UpgradeTree {

// Put into every empty directory for the duration of a run.
extern const QString placeholderName;
// The placeholder's bytes: its name without ".txt", no line end.
QByteArray placeholderContent();

// The bare name of the first required entry that is missing, in the order of
// the layout; the path itself when no directory exists there; empty when the
// layout is complete. Reads only.
QString missingEntry(const QString &path);

// What one walk of the tree found. Paths in `files` are relative to the
// parent directory and begin with the upgrade directory's own name, exactly
// as the collection file lists them.
struct Listing
{
    QString root;   // the upgrade directory, absolute
    QString parent; // its parent, absolute; where the collection and the package go
    QStringList files;
    QVector<qint64> sizes;
    qint64 bytes = 0;
    QStringList emptyDirectories; // absolute; each gets a placeholder
    // Absolute. A placeholder the walk finds is not one of the files: it is
    // debris of an earlier run, and its directory counts as empty. Those
    // written since are files too.
    QStringList placeholders;
    // Set when the walk met something it means to carry but cannot read, or
    // whose name the compiler cannot carry; the listing is then incomplete
    // and must not be packed. The name is shown with the bytes that are not
    // UTF-8, and the characters no XML can hold, escaped.
    QString unreadableDirectory;
    QString unreadableFile;
    QString unpackableName;
    // The placeholders among the files are not on the disk: what a package
    // made of the tree would hold, for comparing a package with a tree.
    bool virtualPlaceholders = false;

    bool isComplete() const
    {
        return unreadableDirectory.isEmpty() && unreadableFile.isEmpty() &&
               unpackableName.isEmpty();
    }
};

enum class Walk
{
    Full,  // every file's size, and whether it can be read
    Names, // the names alone, from the directories' listings; sizes are -1
};

// Walks the tree once. Visible regular files are listed; hidden entries,
// links and special files are neither listed nor entered. A directory is empty
// when the walk lists nothing in it and enters nothing below it. `path` must
// name an existing directory.
Listing walk(const QString &path, Walk kind = Walk::Full);

// The name as a user may read it: bytes that are not UTF-8 and characters an
// XML document cannot hold appear as \xNN. Empty when the name can be carried
// into a package as it is.
QString unpackable(const QByteArray &encodedName);

// Adds the file at `path`, absolute and below the listing's root, to its files
// as the collection lists it.
void listFile(Listing &listing, const QString &path, qint64 size);

// Lists a placeholder in each of the listing's empty directories without
// writing one: the tree as a package made of it holds it, for comparing a
// package with a tree.
void listVirtualPlaceholders(Listing &listing);

// Writes a placeholder into each of the listing's empty directories and adds it
// to the listing's files and placeholders; the directories stay listed as the
// ones the placeholders carry. When one cannot be written, the ones this call
// wrote are taken away again, `failedFile` names the one that failed and the
// result is false.
bool writePlaceholders(Listing &listing, QString *failedFile);

// Deletes the listing's placeholders; a file that cannot be deleted stays.
void removePlaceholders(const Listing &listing);

// The first difference between the tree now and the listing a run packed
// (its placeholders written): a file added, removed or resized (where `now`
// knows sizes), a directory that became or stopped being empty, or an entry
// that can no longer be read. Absolute; empty when the tree is as it was.
QString firstChange(const Listing &packed, const Listing &now);

} // namespace UpgradeTree

#endif // UPGRADETREE_H
