#ifndef PACKAGEDESCRIPTION_H
#define PACKAGEDESCRIPTION_H

#include <QPair>
#include <QString>
#include <QVector>

// The package description, upgrade_config.xml: the entries below
// root/module that say which product, platform and versions a package is for.
// The tool only updates entries that are there; it never adds one.
namespace PackageDescription {

// The values a run writes: the item data of the form's three lists (0 where
// nothing is chosen) and the two versions, trimmed.
struct Values
{
    int platform = 0;
    int product = 0;
    int updateDb = 0;
    QString versionFrom;
    QString versionTo;
};

extern const QString keyPlatform;
extern const QString keyProduct;
extern const QString keyVersionFrom;
extern const QString keyVersionTo;
extern const QString keyUpdateDb;
extern const QString keyExePath;

enum class Status
{
    Ok,
    Unreadable,  // missing, not a regular file, or cannot be opened
    FormatError, // not XML in its encoding, or not root/module as first child
    WriteError,  // the new text could not be put in place; the old one stays
};

using Entries = QVector<QPair<QString, QString>>;

// "<dir><separator>upgrade_config.xml", the directory trimmed.
QString filePath(const QString &upgradeDir);

// The entries with a known key, as (key, value) in document order.
Status read(const QString &file, Entries *entries);
// The same from a description's bytes, as a package carries them.
Status read(const QByteArray &bytes, Entries *entries);

// What write() would put into the file, without writing: the file's bytes
// now and the bytes that would replace them.
Status prepare(const QString &file, const Values &values, QByteArray *original,
               QByteArray *rewritten);

// Writes the values into every entry with a known key. The file is replaced
// whole, keeping its owner, group and mode, or left byte for byte as it was.
Status write(const QString &file, const Values &values);

// The key of the first value the description cannot store as given (a
// control character, or anything that does not read back unchanged); empty
// when it can store them all.
QString unstorable(const Values &values);

// Whatever the entries say, applied in order so that a repeated key ends on
// its last value; numbers outside the lists read as 0, as in the form.
Values valuesOf(const Entries &entries);

// Lenient like a hand-edited file deserves: white space and a sign are fine,
// anything else reads as 0.
int numberOf(const QString &value);

// The name of the platform's program folder written as "exe_path".
QString exePathFor(int platform);

// An entry of one of the form's lists: its item data and its label, a source
// text of the window's translation context.
struct Choice
{
    int data;
    const char *label;
};
const QVector<Choice> &products();
const QVector<Choice> &platforms();
const QVector<Choice> &databaseChoices();
// The translated label of the product with that id; empty for none.
QString productLabel(int product);

// The automatic package name: the product label, then the pattern filled
// from the target version's two parts around its one underscore.
QString composeName(const QString &productLabel, const QString &versionTo);

} // namespace PackageDescription

#endif // PACKAGEDESCRIPTION_H
