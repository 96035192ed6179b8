#ifndef PACKAGECHECK_H
#define PACKAGECHECK_H

#include "UpgradeTree.h"

#include <QFile>
#include <QString>
#include <QStringList>

// The package read the way its consumer reads it: registered with the
// resource system, every listed file looked up by its path and its bytes,
// decompressed where the compiler compressed them, compared with the file in
// the tree. Before the resource system sees a byte of it, the whole structure
// is checked against the file's size, so that no byte a compiler wrote can
// lead a reader outside the file or round in circles.
namespace PackageCheck {

// What a package holds, by path: "upgrade/add/a.txt" for a file a directory
// named upgrade carried.
struct Contents
{
    int formatVersion = 0;
    QStringList files;       // in the order of the package's tree
    QStringList directories; // every named directory
    QStringList emptyDirectories;
};

// Reads the structure of `size` bytes at `data`: the header, every node of the
// tree, every name and every stored entry's offset and length. False when any
// of them is out of bounds or the tree is not a tree.
bool readStructure(const uchar *data, qint64 size, Contents *contents);

// A package file mapped read-only, its structure read.
class Package
{
public:
    explicit Package(const QString &fileName);
    ~Package();
    Package(const Package &) = delete;
    Package &operator=(const Package &) = delete;

    // Opens and maps the file and reads its structure. False when it cannot
    // be read or is no package; `problem` then holds the file's name.
    bool open(QString *problem);
    // The same for a file the caller opened (readable); it stays open.
    bool map(QFile *file, QString *problem);

    const Contents &contents() const { return m_contents; }
    qint64 size() const { return m_size; }

    // Whether the package holds exactly the listing: every file, byte for
    // byte, placeholders with the placeholder's bytes, and nothing else.
    // `difference` names the first path that differs, in the listing's
    // order, or one the listing lacks. `sha256`, when asked for, is the
    // package's digest (hex), from the same read of the file. Where the
    // first difference is a file in the tree that is gone or no longer has
    // the listed size, `treeChanged` says so and `difference` is its path.
    bool matches(const UpgradeTree::Listing &listing, QString *difference,
                 QByteArray *sha256 = nullptr, bool *treeChanged = nullptr);

    // Every file's bytes as the consumer reads them, by path; for a file the
    // caller names, such as the packaged description. Null when the package
    // lacks it or it is larger than `limit`.
    QByteArray fileData(const QString &path, qint64 limit) const;
    // The bytes the package's files hold, uncompressed.
    qint64 contentBytes() const;

    QByteArray sha256() const;

private:
    QString registerRoot() const;
    void unregisterRoot(const QString &root) const;

    QString m_fileName;
    QFile m_ownFile;
    QFile *m_file = nullptr;
    const uchar *m_data = nullptr;
    qint64 m_size = 0;
    Contents m_contents;
};

// The digest (hex) of `size` bytes, as a pipeline's sha256sum gives it.
QByteArray sha256(const uchar *data, qint64 size);

} // namespace PackageCheck

#endif // PACKAGECHECK_H
