// Writes the window's icon, as the executable embeds it, to a PNG file for the
// desktop's menu:
//   icon-export <file.png>
// Run by the build, so the installed icon is always the one the window shows.
#include <QCoreApplication>
#include <QImage>
#include <cstdio>

int main(int argc, char **argv)
{
    // The resources live in the window's library; naming them keeps the linker
    // from dropping them.
    Q_INIT_RESOURCE(res);
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: icon-export <file.png>\n");
        return 2;
    }
    const QImage icon(QStringLiteral(":/res/tarnwick.ico"));
    if (icon.isNull() || !icon.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "icon-export: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
