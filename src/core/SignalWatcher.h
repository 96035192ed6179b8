#ifndef SIGNALWATCHER_H
#define SIGNALWATCHER_H

#include <QObject>

class QSocketNotifier;

// Turns SIGINT, SIGTERM and SIGHUP into a Qt signal delivered by the event
// loop, where a run can still be ended cleanly. Unix only; elsewhere it never
// fires. One watcher per process.
class SignalWatcher : public QObject
{
    Q_OBJECT

public:
    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;

signals:
    void signalled(int number);

private:
    QSocketNotifier *m_notifier = nullptr;
};

#endif // SIGNALWATCHER_H
