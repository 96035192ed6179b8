#include "MainWindow.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);

    // Installed before the first widget exists, so every widget is born styled.
    app.setStyleSheet(MainWindow::applicationStyleSheet());

    MainWindow window;
    window.show();
    return app.exec();
}
