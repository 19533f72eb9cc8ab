// The desktop application's line path for one busy tunnel: the child's output in 64 KiB
// chunks, split by LineBuffer and decoded (the reader thread's share), then applied to
// the log and the request list (the main thread's share). Reported in lines per second;
// at N lines per second the main thread spends N / (its rate) of its time here. Also
// the heap held by one tunnel with a full log and request list.
#include <benchmark/benchmark.h>

#include "Services/LineBuffer.h"
#include "Services/TunnelProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <time.h>

#include <malloc.h>

namespace {

TunnelConfig portTunnel()
{
    return {QUuid::createUuid(), QStringLiteral("Web"), TunnelKind::port, QStringLiteral("3000"), {}};
}

// One request event as rivirivevi writes it.
QByteArray requestLine(int i)
{
    return QByteArrayLiteral(R"({"ts":"2026-03-05T12:00:00Z","event":"request","method":"GET","path":"/api/items/)")
        + QByteArray::number(i) + QByteArrayLiteral(R"(","status":200,"duration_ms":3,"remote_ip":"203.0.113.7"})")
        + '\n';
}

// Whole lines filling about 64 KiB, the size of one read.
QByteArray requestChunk()
{
    QByteArray chunk;
    for (int i = 0; chunk.size() < 64 * 1024 - 200; ++i)
        chunk += requestLine(i);
    return chunk;
}

void BM_LineBufferSplit(benchmark::State &state)
{
    const QByteArray chunk = requestChunk();
    const int perChunk = int(chunk.count('\n'));
    LineBuffer buffer;
    for (auto _ : state)
        benchmark::DoNotOptimize(buffer.append(chunk));
    state.SetItemsProcessed(int64_t(state.iterations()) * perChunk);
    state.SetBytesProcessed(int64_t(state.iterations()) * chunk.size());
}
BENCHMARK(BM_LineBufferSplit);

// The reader thread's share: split and decode.
void BM_SplitAndDecode(benchmark::State &state)
{
    const QByteArray chunk = requestChunk();
    const int perChunk = int(chunk.count('\n'));
    LineBuffer buffer;
    for (auto _ : state) {
        QList<TunnelOutputLine> read;
        for (const QString &line : buffer.append(chunk))
            read.append(TunnelOutputLine::read(line));
        benchmark::DoNotOptimize(read);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * perChunk);
}
BENCHMARK(BM_SplitAndDecode);

// The main thread's unit of work with `range(0)` decoded request lines in it: 1 when the
// reader keeps up with a child writing one event at a time, more when lines pile up.
void BM_RequestLinesOnMainThread(benchmark::State &state)
{
    const int perUnit = int(state.range(0));
    LineBuffer buffer;
    QByteArray bytes;
    for (int i = 0; i < perUnit; ++i)
        bytes += requestLine(i);
    QList<TunnelOutputLine> lines;
    for (const QString &line : buffer.append(bytes))
        lines.append(TunnelOutputLine::read(line));
    TunnelProcess tunnel(portTunnel());
    for (auto _ : state)
        tunnel.handleDecodedLines(lines);
    if (tunnel.recentRequests().size() != std::min<qsizetype>(TunnelProcess::requestCap, state.iterations() * perUnit))
        state.SkipWithError("requests were lost");
    state.SetItemsProcessed(int64_t(state.iterations()) * perUnit);
}
BENCHMARK(BM_RequestLinesOnMainThread)->Arg(1)->Arg(16)->Arg(512);

// Both shares on one thread, one 64 KiB chunk at a time.
void BM_RequestChunkPath(benchmark::State &state)
{
    const QByteArray chunk = requestChunk();
    const int perChunk = int(chunk.count('\n'));
    LineBuffer buffer;
    TunnelProcess tunnel(portTunnel());
    for (auto _ : state)
        tunnel.handleOutputLines(buffer.append(chunk));
    state.SetItemsProcessed(int64_t(state.iterations()) * perChunk);
}
BENCHMARK(BM_RequestChunkPath);

// Lines that are not events (logged as they are) fill the log instead.
void BM_PlainLinesOnMainThread(benchmark::State &state)
{
    QList<TunnelOutputLine> lines;
    for (int i = 0; i < 16; ++i)
        lines << TunnelOutputLine::read(QStringLiteral("mux: stream %1 reset by peer while copying the response body").arg(i));
    TunnelProcess tunnel(portTunnel());
    for (auto _ : state)
        tunnel.handleDecodedLines(lines);
    state.SetItemsProcessed(int64_t(state.iterations()) * lines.size());
}
BENCHMARK(BM_PlainLinesOnMainThread);

// Heap held by one tunnel whose log (500) and request list (200) are full, with log
// lines of a typical length.
void BM_FullTunnelMemory(benchmark::State &state)
{
    size_t held = 0;
    for (auto _ : state) {
        const size_t before = mallinfo2().uordblks;
        auto tunnel = std::make_unique<TunnelProcess>(portTunnel());
        QStringList logLines, requests;
        for (int i = 0; i < TunnelProcess::logCap; ++i)
            logLines << QStringLiteral("mux: stream %1 reset by peer while copying the response body").arg(i);
        for (int i = 0; i < TunnelProcess::requestCap; ++i)
            requests << QString::fromUtf8(requestLine(i).chopped(1));
        tunnel->handleOutputLines(logLines);
        tunnel->handleOutputLines(requests);
        logLines.clear();
        requests.clear();
        held = mallinfo2().uordblks - before;
        benchmark::DoNotOptimize(tunnel.get());
    }
    state.counters["bytes"] = double(held);
}
BENCHMARK(BM_FullTunnelMemory)->Iterations(3);

#ifdef SCRIPTED_CHILD_BIN
// A real child writing `range(0)` request events a second for 3 seconds, read by the
// tunnel's reader threads: the main thread's CPU share and the worst lateness of a 1 ms
// timer on it, i.e. how long the busy tunnel held up the application's event loop. The
// row with 0 events is the timer's own cost.
void BM_BusyChildMainThread(benchmark::State &state)
{
    const long rate = long(state.range(0));
    const QString dir = QDir::temp().filePath(QStringLiteral("tunnellines-bench-%1").arg(QCoreApplication::applicationPid()));
    QDir().mkpath(dir);
    const QString script = dir + QStringLiteral("/script");
    QFile f(script);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write("rate " + QByteArray::number(qint64(rate)) + " 3 " + requestLine(7).chopped(1) + "\nexit 0\n");
    f.close();
    qputenv("SCRIPTED_CHILD_SCRIPT", QFile::encodeName(script));
    qunsetenv("SCRIPTED_CHILD_RECORD");

    double cpuShare = 0, worstLateMs = 0, handled = 0;
    for (auto _ : state) {
        TunnelProcess tunnel(portTunnel());
        qint64 requests = 0;
        QObject::connect(tunnel.requestModel(), &QAbstractItemModel::rowsInserted,
                         [&](const QModelIndex &, int first, int last) { requests += last - first + 1; });
        QElapsedTimer wall;
        timespec cpu0{}, cpu1{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
        wall.start();
        qint64 lastTick = 0, late = 0;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = wall.nsecsElapsed();
            if (lastTick)
                late = std::max(late, now - lastTick - 1000000);
            lastTick = now;
        });
        tick.start(1);
        tunnel.start(QStringLiteral(SCRIPTED_CHILD_BIN), QStringLiteral("https://portal.test"), QStringLiteral("k"));
        QEventLoop loop;
        QObject::connect(&tunnel, &TunnelProcess::statusChanged, &loop, [&] {
            if (!tunnel.isRunning())
                loop.quit();
        });
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
        const double cpuNs = double(cpu1.tv_sec - cpu0.tv_sec) * 1e9 + double(cpu1.tv_nsec - cpu0.tv_nsec);
        cpuShare = cpuNs / double(wall.nsecsElapsed());
        worstLateMs = double(late) / 1e6;
        handled = double(requests);
    }
    QDir(dir).removeRecursively();
    state.counters["main_cpu_share"] = cpuShare;
    state.counters["worst_timer_late_ms"] = worstLateMs;
    // Rows inserted at the top: a unit of more than 200 lines inserts only its newest 200.
    state.counters["rows_inserted"] = handled;
}
BENCHMARK(BM_BusyChildMainThread)->Arg(0)->Arg(10000)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
