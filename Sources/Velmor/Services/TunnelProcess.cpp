#include "Services/TunnelProcess.h"

#include "Services/LineBuffer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

const QString apiKeyVariable = QStringLiteral("VELMOR_API_KEY");
const QString exitedText = QStringLiteral("rivirivevi exited");

// --- reading the child's pipes ----------------------------------------------------------

// The object that units of work from the reader threads are posted to. It lives on the
// main thread and is never destroyed, so a reader that outlives every tunnel (a stopped
// child still deregistering while the application quits) never posts to a dead object.
QObject *mainThreadContext()
{
    static QObject *context = [] {
        auto *o = new QObject;
        if (QCoreApplication *app = QCoreApplication::instance())
            o->moveToThread(app->thread());
        return o;
    }();
    return context;
}

// One pipe of one child. A thread of its own reads it until every writer has closed it,
// so the child never blocks on a full pipe, also after the tunnel stopped listening.
// Complete lines go to the main thread in order, standard output's already decoded;
// while one delivery waits to run, new lines join it, so a busy child costs the main
// thread one unit per turn of its loop rather than one per line.
class PipeChannel : public std::enable_shared_from_this<PipeChannel> {
public:
    enum class Stream { output, error };

    PipeChannel(Stream stream, TunnelProcess *target) : m_stream(stream), m_target(target) {}

    // Main thread: nothing more read from this pipe reaches the tunnel.
    void detach() { m_target.clear(); }

    static void startReading(const std::shared_ptr<PipeChannel> &channel, int fd)
    {
        std::thread([channel, fd] {
            pthread_setname_np(pthread_self(),
                               channel->m_stream == Stream::output ? "tunnel-stdout" : "tunnel-stderr");
            channel->readUntilEnd(fd);
        }).detach();
    }

private:
    void readUntilEnd(int fd)
    {
        LineBuffer buffer;
        char chunk[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            post(buffer.append(QByteArrayView(chunk, n)));
        }
        ::close(fd);
        if (auto rest = buffer.flush())
            post({*rest});
    }

    // Reader thread. Empty lines carry nothing on either stream.
    void post(const QStringList &lines)
    {
        QList<TunnelOutputLine> read;
        read.reserve(lines.size());
        for (const QString &line : lines) {
            if (line.isEmpty())
                continue;
            read.append(m_stream == Stream::output ? TunnelOutputLine::read(line) : TunnelOutputLine{line, {}});
        }
        if (read.isEmpty())
            return;
        std::lock_guard lock(m_mutex);
        m_pending.append(std::move(read));
        if (m_posted)
            return;
        m_posted = true;
        QMetaObject::invokeMethod(
            mainThreadContext(), [self = shared_from_this()] { self->deliver(); }, Qt::QueuedConnection);
    }

    // Main thread.
    void deliver()
    {
        QList<TunnelOutputLine> lines;
        {
            std::lock_guard lock(m_mutex);
            lines.swap(m_pending);
            m_posted = false;
        }
        if (!m_target)
            return;
        if (m_stream == Stream::output) {
            m_target->handleDecodedLines(lines);
        } else {
            QStringList texts;
            texts.reserve(lines.size());
            for (const TunnelOutputLine &l : std::as_const(lines))
                texts.append(l.text);
            m_target->handleErrorLines(texts);
        }
    }

    const Stream m_stream;
    QPointer<TunnelProcess> m_target; // main thread only
    std::mutex m_mutex;               // guards the two fields below
    QList<TunnelOutputLine> m_pending;
    bool m_posted = false;
};

// Children that stop() signalled and that have not been reaped yet.
QList<QPointer<QProcess>> &stoppedChildren()
{
    static QList<QPointer<QProcess>> children;
    return children;
}

// Every child's QProcess from its start until it is deleted, the turn of the event loop
// after it ended. They have no parent, since destroying a running QProcess kills its
// child, so this list holds them: one still running when the program ends (a child that
// is still deregistering) or whose deletion the ended event loop never reached stays
// here rather than lost. Never destroyed, so it outlives the last static destructor.
QList<QProcess *> &ownedChildren()
{
    static auto *children = new QList<QProcess *>;
    return *children;
}

} // namespace

// What one unit of lines did, published at its end: one insertion into each list and
// one status change, however many lines the unit held.
class TunnelProcess::Batch {
public:
    QList<TunnelLogEntry> log; // oldest first
    QList<TunnelRequestLogEntry> requests;
    std::optional<TunnelStatus> status;

    void addLog(TunnelLogLevel level, const QString &message) { log.append(TunnelLogEntry::make(level, message)); }
};

struct TunnelProcess::Run {
    std::shared_ptr<PipeChannel> output;
    std::shared_ptr<PipeChannel> error;

    void detach()
    {
        output->detach();
        error->detach();
    }
};

TunnelProcess::TunnelProcess(const TunnelConfig &config, QObject *parent)
    : QObject(parent),
      m_config(config),
      m_log(new TunnelLogModel(logCap, this)),
      m_requests(new TunnelRequestModel(requestCap, this))
{
    mainThreadContext();
}

// The current child, if any, is neither signalled nor waited for: it deletes its own
// QProcess once reaped, and the readers drop what arrives for a tunnel that is gone.
TunnelProcess::~TunnelProcess()
{
    if (m_run)
        m_run->detach();
}

QStringList TunnelProcess::arguments(const QString &portalURL) const
{
    QStringList args{m_config.kind == TunnelKind::folder ? QStringLiteral("files") : QStringLiteral("http"),
                     m_config.target};
    if (!m_config.hostname.isEmpty())
        args << QStringLiteral("--hostname") << m_config.hostname;
    args << QStringLiteral("--portal-url") << portalURL << QStringLiteral("--json");
    return args;
}

void TunnelProcess::start(const QString &binaryPath, const QString &portalURL, const QString &apiKey)
{
    if (m_child)
        return;
    const QStringList args = arguments(portalURL);
    appendLog(QStringLiteral("Starting ") + binaryPath + u' ' + args.join(u' '), TunnelLogLevel::info);

    const auto launchFailed = [this](const QString &reason) {
        const QString text = QStringLiteral("Could not start rivirivevi: ") + reason;
        appendLog(text, TunnelLogLevel::error);
        setStatus(TunnelStatus::failed(text, std::nullopt));
    };

    // Our own pipes rather than QProcess's: they are read away from the main thread, and
    // they outlive the QProcess's interest in the child.
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0)
                ::close(fd);
        launchFailed(reason);
        return;
    }

    auto *child = new QProcess; // no parent: destroying a running QProcess would kill the child
    child->setProgram(binaryPath);
    child->setArguments(args);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(apiKeyVariable, apiKey);
    child->setProcessEnvironment(env);
    child->setInputChannelMode(QProcess::ForwardedInputChannel);
    child->setProcessChannelMode(QProcess::ForwardedChannels);
    const pid_t parentPid = ::getpid();
    const int outWrite = out[1], errWrite = err[1];
    child->setChildProcessModifier([parentPid, outWrite, errWrite] {
        // In the child, before exec: only async-signal-safe calls.
        ::dup2(outWrite, STDOUT_FILENO);
        ::dup2(errWrite, STDERR_FILENO);
        // Should the application die, the kernel asks the child to shut down (and so to
        // release its hostname). If it died already, do that now.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parentPid)
            ::raise(SIGTERM);
    });
    connect(child, &QProcess::finished, this,
            [this, child](int exitCode, QProcess::ExitStatus) { handleTermination(child, exitCode); });
    connect(child, &QProcess::finished, child, &QObject::deleteLater);
    ownedChildren().append(child);
    connect(child, &QObject::destroyed, child, [child] { ownedChildren().removeOne(child); });

    child->start();
    const bool started = child->waitForStarted(-1);
    ::close(outWrite);
    ::close(errWrite);
    if (!started) {
        ::close(out[0]);
        ::close(err[0]);
        const QString reason = child->errorString();
        delete child; // never ran
        launchFailed(reason);
        return;
    }

    if (m_run)
        m_run->detach(); // the previous child's late output no longer counts
    m_child = child;
    setStatus(TunnelStatus::connecting());
    m_run = std::make_shared<Run>(Run{std::make_shared<PipeChannel>(PipeChannel::Stream::output, this),
                                      std::make_shared<PipeChannel>(PipeChannel::Stream::error, this)});
    PipeChannel::startReading(m_run->output, out[0]);
    PipeChannel::startReading(m_run->error, err[0]);
}

void TunnelProcess::stop()
{
    if (m_run) {
        m_run->detach();
        m_run.reset();
    }
    if (m_child) {
        appendLog(QStringLiteral(u"Stopping tunnel…"), TunnelLogLevel::info);
        // SIGTERM only: the child deregisters its hostname and exits; it is reaped then.
        m_child->terminate();
        QList<QPointer<QProcess>> &stopped = stoppedChildren();
        stopped.removeIf([](const QPointer<QProcess> &p) { return !p || p->state() == QProcess::NotRunning; });
        stopped.append(m_child);
    }
    m_child = nullptr;
    setStatus(TunnelStatus::stopped());
}

bool TunnelProcess::waitForStoppedChildren(int msecs)
{
    const QDeadlineTimer deadline(msecs);
    bool allGone = true;
    for (const QPointer<QProcess> &p : std::as_const(stoppedChildren())) {
        if (p && p->state() != QProcess::NotRunning && !p->waitForFinished(int(deadline.remainingTime())))
            allGone = false;
    }
    return allGone;
}

void TunnelProcess::fail(const QString &message, const std::optional<QString> &hint)
{
    appendLog(message, TunnelLogLevel::error);
    setStatus(TunnelStatus::failed(message, hint));
}

// status: the exit code, or the signal number for a child ended by a signal.
void TunnelProcess::handleTermination(const QProcess *child, int status)
{
    if (child != m_child) {
        // A child stopped earlier; the current run, if any, is not its business.
        appendLog(exitedText, TunnelLogLevel::info);
        return;
    }
    m_child = nullptr;
    if (m_status.kind() == TunnelStatus::Kind::failed)
        return; // the child's own error event says more than its exit code
    if (status == 0) {
        appendLog(exitedText, TunnelLogLevel::info);
        setStatus(TunnelStatus::stopped());
        return;
    }
    const QString text = QStringLiteral("rivirivevi exited unexpectedly (code %1)").arg(status);
    appendLog(text, TunnelLogLevel::error);
    setStatus(TunnelStatus::failed(text, std::nullopt));
}

void TunnelProcess::handleOutputLines(const QStringList &lines)
{
    QList<TunnelOutputLine> read;
    read.reserve(lines.size());
    for (const QString &line : lines)
        read.append(TunnelOutputLine::read(line));
    handleDecodedLines(read);
}

void TunnelProcess::handleDecodedLines(const QList<TunnelOutputLine> &lines)
{
    Batch batch;
    for (const TunnelOutputLine &line : lines)
        handleLine(line, batch);
    const bool logged = m_log->add(batch.log);
    const bool requested = m_requests->add(batch.requests);
    const bool moved = batch.status && *batch.status != m_status;
    if (moved)
        m_status = *batch.status;
    if (logged)
        emit logChanged();
    if (requested)
        emit recentRequestsChanged();
    if (moved)
        emit statusChanged();
    if (logged || requested || moved)
        emit changed();
}

void TunnelProcess::handleErrorLines(const QStringList &lines)
{
    QList<TunnelLogEntry> entries;
    for (const QString &line : lines)
        if (!line.isEmpty())
            entries.append(TunnelLogEntry::make(TunnelLogLevel::error, line));
    if (m_log->add(entries)) {
        emit logChanged();
        emit changed();
    }
}

void TunnelProcess::handleLine(const TunnelOutputLine &line, Batch &batch)
{
    if (line.text.isEmpty())
        return;
    const std::optional<RiviriveviEvent> &event = line.event;
    if (!event) {
        // Never dropped silently: whatever the child printed is shown as it was.
        batch.addLog(TunnelLogLevel::info, line.text);
        return;
    }
    const QString &target = m_config.target;
    if (event->event == u"status") {
        const QString state = event->state.value_or(QString());
        if (state == u"connecting") {
            batch.addLog(TunnelLogLevel::info, QStringLiteral(u"Connecting to portal…"));
            batch.status = TunnelStatus::connecting();
        } else if (state == u"waiting_for_service") {
            batch.addLog(TunnelLogLevel::info, QStringLiteral("Waiting for a local server on ") + target + u'…');
            batch.status = TunnelStatus::waitingForService(target);
        } else if (state == u"online") {
            const QString url = event->url.value_or(QString());
            const QString forwardTo = event->forwardTo.value_or(target);
            batch.addLog(TunnelLogLevel::info, QStringLiteral(u"Connected — ") + url + QStringLiteral(u" → ") + forwardTo);
            batch.status = TunnelStatus::online(url, event->hostname.value_or(QString()), forwardTo);
        } else if (state == u"reconnecting") {
            const qint64 attempt = event->attempt.value_or(0);
            batch.addLog(TunnelLogLevel::error, QStringLiteral(u"Reconnecting (attempt %1)…").arg(attempt));
            batch.status = TunnelStatus::reconnecting(attempt);
        } else if (state == u"disconnected") {
            batch.addLog(TunnelLogLevel::info, QStringLiteral("Disconnected"));
            batch.status = TunnelStatus::stopped();
        }
    } else if (event->event == u"request") {
        batch.requests.append(TunnelRequestLogEntry{QUuid::createUuid(), QDateTime::currentDateTimeUtc(),
                                                    event->method.value_or(QString()),
                                                    event->path.value_or(QString()), event->status.value_or(0),
                                                    event->durationMS.value_or(0)});
    } else if (event->event == u"error") {
        const QString message = event->message.value_or(QStringLiteral("rivirivevi reported an error"));
        batch.addLog(TunnelLogLevel::error, event->hint ? message + QStringLiteral(u" — ") + *event->hint : message);
        batch.status = TunnelStatus::failed(message, event->hint);
    }
}

void TunnelProcess::appendLog(const QString &message, TunnelLogLevel level)
{
    if (m_log->add({TunnelLogEntry::make(level, message)})) {
        emit logChanged();
        emit changed();
    }
}

void TunnelProcess::setStatus(const TunnelStatus &status)
{
    if (status == m_status)
        return;
    m_status = status;
    emit statusChanged();
    emit changed();
}
