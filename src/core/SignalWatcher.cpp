#include "SignalWatcher.h"

#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPair[2] = {-1, -1};
const int watched[] = {SIGINT, SIGTERM, SIGHUP};
// The signals this watcher took over, to be given back.
bool taken[sizeof(watched) / sizeof(watched[0])] = {};

// A handler may do next to nothing; writing one byte to a socket is among the
// few things it may.
void forwardSignal(int number)
{
    const char byte = char(number);
    [[maybe_unused]] const ssize_t written = ::write(signalPair[0], &byte, 1);
}

} // namespace
#endif

SignalWatcher::SignalWatcher(QObject *parent) : QObject(parent)
{
#ifdef Q_OS_UNIX
    // Close-on-exec: the compiler has no business with them. Non-blocking:
    // a handler must never wait, however many signals come.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPair) != 0)
        return;
    m_notifier = new QSocketNotifier(signalPair[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        if (::read(signalPair[1], &byte, 1) == 1)
            emit signalled(int(byte));
    });
    struct sigaction action = {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < sizeof(watched) / sizeof(watched[0]); ++i) {
        // A signal ignored when the tool started stays ignored: SIGHUP under
        // nohup, SIGINT in a shell's background job.
        struct sigaction before = {};
        taken[i] = ::sigaction(watched[i], nullptr, &before) == 0 && before.sa_handler != SIG_IGN &&
                   ::sigaction(watched[i], &action, nullptr) == 0;
    }
#endif
}

SignalWatcher::~SignalWatcher()
{
#ifdef Q_OS_UNIX
    if (!m_notifier)
        return;
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof(watched) / sizeof(watched[0]); ++i) {
        if (taken[i])
            ::sigaction(watched[i], &action, nullptr);
        taken[i] = false;
    }
    delete m_notifier;
    ::close(signalPair[0]);
    ::close(signalPair[1]);
    signalPair[0] = signalPair[1] = -1;
#endif
}
