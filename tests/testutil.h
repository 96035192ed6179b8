#ifndef TESTUTIL_H
#define TESTUTIL_H

#include "MainWindow.h"
#include "treeutil.h"

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>
#include <functional>

namespace TestUtil {

template <class T> T *child(const MainWindow &window, const char *name)
{
    T *found = window.findChild<T *>(QLatin1String(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

inline QLineEdit *lineEdit(const MainWindow &w, const char *name)
{
    return child<QLineEdit>(w, name);
}
inline QComboBox *combo(const MainWindow &w, const char *name)
{
    return child<QComboBox>(w, name);
}
inline QPushButton *button(const MainWindow &w, const char *name)
{
    return child<QPushButton>(w, name);
}

// One entry per appended message.
inline QStringList logLines(const MainWindow &window)
{
    const QString text = child<QTextEdit>(window, "textEdit")->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

// Waits for a widget of type T that `find` returns, then hands it to `act`.
// Meant for a modal dialog or a menu that blocks the caller: when none comes
// within the time, every popup and modal widget is closed so the blocked call
// returns, and the test fails instead of hanging.
template <class T>
void whenShown(QObject *context, std::function<T *()> find, std::function<void(T *)> act,
               bool *found, int timeoutMs = 5000)
{
    auto *timer = new QTimer(context);
    const QDeadlineTimer deadline(timeoutMs);
    *found = false;
    QObject::connect(timer, &QTimer::timeout, context, [=] {
        T *widget = find();
        if (!widget && !deadline.hasExpired())
            return;
        timer->stop();
        timer->deleteLater();
        if (widget) {
            *found = true;
            act(widget);
            return;
        }
        while (QWidget *popup = QApplication::activePopupWidget())
            popup->close();
        while (QWidget *modal = QApplication::activeModalWidget())
            modal->close();
    });
    timer->start(20);
}

} // namespace TestUtil

#endif // TESTUTIL_H
