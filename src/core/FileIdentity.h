#ifndef FILEIDENTITY_H
#define FILEIDENTITY_H

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

// Whether the open file `fd` is still the one that bears the name `path` (in
// the file system's bytes): between opening a file and acting on its name,
// another process may have removed it or put another file in its place.
inline bool stillNamed(int fd, const QByteArray &path)
{
#ifdef Q_OS_UNIX
    struct stat open;
    struct stat named;
    return ::fstat(fd, &open) == 0 && ::lstat(path.constData(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
#else
    Q_UNUSED(fd);
    return QFileInfo(QFile::decodeName(path)).isFile();
#endif
}

#endif // FILEIDENTITY_H
