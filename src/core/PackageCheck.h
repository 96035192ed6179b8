#ifndef PACKAGECHECK_H
#define PACKAGECHECK_H

#include "UpgradeTree.h"

#include <QString>

// The package read the way its consumer reads it: registered with the
// resource system, every listed file looked up by its path and its bytes,
// decompressed where the compiler compressed them, compared with the file in
// the tree.
namespace PackageCheck {

// False when the package is not a whole resource file or an entry is missing
// or differs; `problem` then names the entry's path, or the package's file
// name when the package as a whole is unusable.
bool verify(const QString &packageFile, const UpgradeTree::Listing &listing, QString *problem);

} // namespace PackageCheck

#endif // PACKAGECHECK_H
