// The child's output path without a child: lines split from chunks, and what each line
// of standard output or error does to a tunnel's status, log and requests.
#include "Services/LineBuffer.h"
#include "Services/TunnelProcess.h"

#include <QSignalSpy>
#include <QTest>

// Feeds byte chunks to LineBuffer and finished lines to TunnelProcess by hand, then compares the
// results, so no child has to be started. A chunk becomes lines, a line is decoded as a JSON
// event, and the event changes the status, adds a log entry or adds a request. Log and request
// lists hold the newest entry first, which is why the checks read first() for the latest one. Test
// methods build their own buffer or process, so no state passes between rows. The declaration here
// lets a table column carry a log level.
Q_DECLARE_METATYPE(TunnelLogLevel)

namespace {

using Chunks = QList<QByteArray>;

// The target 3000 is what status texts fall back on when an event carries no forward_to, so it
// shows up in many expected values below.
TunnelConfig portTunnel()
{
    return {QUuid::createUuid(), "Web", TunnelKind::port, "3000", ""};
}

// Joins the messages in list order, newest first, so content and order are compared in one string.
QString texts(const QList<TunnelLogEntry> &log)
{
    QStringList out;
    for (const auto &e : log)
        out << e.message;
    return out.join(u'|');
}

} // namespace

class TunnelEventsTest : public QObject {
    Q_OBJECT

private slots:
    void lineBuffer_data()
    {
        QTest::addColumn<Chunks>("chunks");
        QTest::addColumn<QStringList>("lines"); // every append's lines, then the flush
        QTest::addColumn<QString>("flushed");
        QTest::newRow("one chunk, two lines") << Chunks{"a\nb\n"} << QStringList{"a", "b"} << QString();
        // The first append returns only "first" and keeps "sec"; the next one completes it with
        // "ond".
        QTest::newRow("line split across chunks")
            << Chunks{"first\nsec", "ond\n"} << QStringList{"first", "second"} << QString();
        QTest::newRow("split across three chunks") << Chunks{"ab", "cd", "ef\n"} << QStringList{"abcdef"} << QString();
        // Only LF ends a line. The CR stays in the text, and the JSON decoder later accepts it as
        // white space.
        QTest::newRow("CR before LF is kept") << Chunks{"{}\r\n"} << QStringList{"{}\r"} << QString();
        // The CR at the end of the first chunk is held back with the x until the LF arrives, so
        // the result matches that of an unsplit line.
        QTest::newRow("CR split from its LF") << Chunks{"x\r", "\n"} << QStringList{"x\r"} << QString();
        QTest::newRow("empty lines") << Chunks{"\n\nz\n"} << QStringList{"", "", "z"} << QString();
        // The literal is in two pieces because the hex escape would otherwise take in the b as
        // another digit.
        QTest::newRow("invalid UTF-8 becomes U+FFFD")
            << Chunks{"a\xff" "b\n"} << QStringList{QStringLiteral(u"a\uFFFDb")} << QString();
        // The arrow is the three bytes e2 86 92. Decoding chunk by chunk would turn both halves
        // into replacement characters, so bytes must be joined into a line before they are
        // decoded.
        QTest::newRow("multi-byte character split across chunks")
            << Chunks{"\xe2\x86", "\x92\n"} << QStringList{QStringLiteral(u"→")} << QString();
        // Text without a final LF is not returned by append; flush is the only way to get the last
        // words of a child that ended mid-line.
        QTest::newRow("unterminated last line") << Chunks{"done\npartial"} << QStringList{"done"} << "partial";
        QTest::newRow("no bytes") << Chunks{} << QStringList{} << QString();
    }

    void lineBuffer()
    {
        QFETCH(Chunks, chunks);
        QFETCH(QStringList, lines);
        QFETCH(QString, flushed);
        LineBuffer buffer;
        QStringList got;
        for (const QByteArray &c : chunks)
            got += buffer.append(c);
        QCOMPARE(got, lines);
        const auto rest = buffer.flush();
        // An empty value in the column means that flush must return nothing at all, not an empty
        // string.
        QCOMPARE(rest.has_value(), !flushed.isEmpty());
        if (rest)
            QCOMPARE(*rest, flushed);
        QVERIFY(!buffer.flush()); // emptied
    }

    void events_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("logText"); // empty: no log entry
        QTest::addColumn<TunnelLogLevel>("level");
        QTest::addColumn<TunnelStatus>("status"); // starting from connecting
        const auto info = TunnelLogLevel::info, error = TunnelLogLevel::error;
        // Rows with this value expect the status to stay at connecting, where the test puts it
        // before the line under test.
        const TunnelStatus same = TunnelStatus::connecting();

        // The tunnel is already connecting here, yet the line must still add its log entry:
        // repeated states are logged even when the status does not change.
        QTest::newRow("connecting") << R"({"event":"status","state":"connecting"})" << u"Connecting to portal…"_qs << info
                                    << TunnelStatus::connecting();
        QTest::newRow("waiting_for_service")
            << R"({"ts":"2026-01-01T00:00:00Z","event":"status","state":"waiting_for_service"})"
            << u"Waiting for a local server on 3000…"_qs << info << TunnelStatus::waitingForService("3000");
        QTest::newRow("online")
            << "{\"event\":\"status\",\"state\":\"online\",\"hostname\":\"a.tunnel.test\",\"url\":\"https://a.tunnel.test\","
               "\"forward_to\":\"localhost:3000\",\"portal_url\":\"https://p/x\",\"temporary\":true}"
            << u"Connected — https://a.tunnel.test → localhost:3000"_qs << info
            << TunnelStatus::online("https://a.tunnel.test", "a.tunnel.test", "localhost:3000");
        // With no forward_to the tunnel's own target takes its place, and the missing hostname
        // becomes an empty string.
        QTest::newRow("online without forward_to")
            << "{\"event\":\"status\",\"state\":\"online\",\"url\":\"https://b.t\"}" << u"Connected — https://b.t → 3000"_qs
            << info << TunnelStatus::online("https://b.t", "", "3000");
        // The missing URL also becomes an empty string, which leaves two spaces between the dash
        // and the arrow.
        QTest::newRow("online with nothing") << R"({"event":"status","state":"online"})"
                                             << u"Connected —  → 3000"_qs << info << TunnelStatus::online("", "", "3000");
        QTest::newRow("reconnecting") << R"({"event":"status","state":"reconnecting","attempt":2})"
                                      << u"Reconnecting (attempt 2)…"_qs << error << TunnelStatus::reconnecting(2);
        // A missing attempt counts as 0, whereas one of the wrong type makes the whole line a
        // non-event, as the raw lines at the end of this table show.
        QTest::newRow("reconnecting, no attempt") << R"({"event":"status","state":"reconnecting"})"
                                                  << u"Reconnecting (attempt 0)…"_qs << error
                                                  << TunnelStatus::reconnecting(0);
        QTest::newRow("disconnected") << R"({"event":"status","state":"disconnected"})" << "Disconnected" << info
                                      << TunnelStatus::stopped();
        // A state that decodes but has no meaning for the tunnel is dropped without a log entry,
        // unlike a line that does not decode, which is logged as it stands.
        QTest::newRow("verifying_dns: nothing") << R"({"event":"status","state":"verifying_dns"})" << QString() << info
                                                << same;
        QTest::newRow("status without state: nothing") << R"({"event":"status"})" << QString() << info << same;
        // A null field is treated like an absent one, not as a wrong type.
        QTest::newRow("status with null state: nothing") << R"({"event":"status","state":null})" << QString() << info
                                                         << same;
        QTest::newRow("error with hint")
            << R"({"event":"error","code":"auth_failed","message":"bad key","hint":"sign in again"})"
            << u"bad key — sign in again"_qs << error << TunnelStatus::failed("bad key", "sign in again");
        // An empty hint still counts as a hint: the dash is added and the status holds an empty
        // string. The next row has no hint, so the status holds nullopt and the text has no dash.
        QTest::newRow("error, empty hint") << R"({"event":"error","message":"m","hint":""})" << u"m — "_qs << error
                                           << TunnelStatus::failed("m", QString());
        QTest::newRow("error, no message") << R"({"event":"error"})" << "rivirivevi reported an error" << error
                                           << TunnelStatus::failed("rivirivevi reported an error", std::nullopt);
        // One failed attempt must not disturb the status; the reconnecting state is what reports
        // the attempt number.
        QTest::newRow("reconnect_attempt_failed: nothing")
            << R"({"event":"reconnect_attempt_failed","attempt":1,"reason":"x"})" << QString() << info << same;
        QTest::newRow("unknown event: nothing") << R"({"event":"hello"})" << QString() << info << same;
        QTest::newRow("request: no log entry") << R"({"event":"request","method":"GET","path":"/","status":200})"
                                               << QString() << info << same;
        QTest::newRow("CR before LF still decodes") << "{\"event\":\"status\",\"state\":\"disconnected\"}\r"
                                                    << "Disconnected" << info << TunnelStatus::stopped();
        QTest::newRow("empty line: nothing") << "" << QString() << info << same;
        // Not events: logged unchanged at info, nothing else changes.
        for (const char *raw : {"{}", "plain text", "[1,2]", R"({"event":7})",
                                R"({"event":"status","state":"reconnecting","attempt":"2"})",
                                R"({"event":"status","state":"reconnecting","attempt":1.5})",
                                R"({"event":"request","remote_ip":5})", R"({"event":"error","message":false})",
                                "\r"})
            QTest::newRow(qPrintable(QStringLiteral("not an event: %1").arg(QString::fromUtf8(raw))))
                << QString::fromUtf8(raw) << QString::fromUtf8(raw) << info << same;
    }

    void events()
    {
        QFETCH(QString, line);
        QFETCH(QString, logText);
        QFETCH(TunnelLogLevel, level);
        QFETCH(TunnelStatus, status);
        TunnelProcess p(portTunnel());
        // Moves the tunnel out of its initial stopped state, so that a row expecting no change can
        // be told from one that expects stopped. It also leaves one log entry, which the count
        // below allows for.
        p.handleOutputLines({R"({"event":"status","state":"connecting"})"});
        const qsizetype before = p.log().size();
        p.handleOutputLines({line});
        QCOMPARE(p.status(), status);
        // An empty expected text means no entry may be added. That is why the row with an empty
        // line cannot be confused with one that logs an empty message.
        if (logText.isEmpty()) {
            QCOMPARE(p.log().size(), before);
        } else {
            QCOMPARE(p.log().size(), before + 1);
            QCOMPARE(p.log().first().message, logText);
            QCOMPARE(p.log().first().level, level);
        }
        // The expected count is read from the line's text: one request if it names the request
        // event, none if it has remote_ip, which in this table occurs only in the malformed
        // request. A new row with a valid remote_ip would need this condition changed.
        QCOMPARE(p.recentRequests().size(), line.contains("\"request\"") && !line.contains("remote_ip") ? 1 : 0);
    }

    void requestEntry_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("status");
        QTest::addColumn<qint64>("duration");
        QTest::newRow("full") << R"({"ts":"2020-01-01T00:00:00Z","event":"request","method":"POST","path":"/a?b=1",)"
                                 R"("status":404,"duration_ms":12,"remote_ip":"10.0.0.1"})"
                              << "POST" << "/a?b=1" << qint64(404) << qint64(12);
        // Missing text fields become empty strings and missing numbers become 0; a request is
        // recorded even when the event says nothing about it.
        QTest::newRow("only event") << R"({"event":"request"})" << "" << "" << qint64(0) << qint64(0);
    }

    void requestEntry()
    {
        QFETCH(QString, line);
        TunnelProcess p(portTunnel());
        // Taken before the line is handled, so the first row's "ts" of 2020 would fail the
        // timestamp check if it were used.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        p.handleOutputLines({line});
        QCOMPARE(p.recentRequests().size(), 1);
        const auto &r = p.recentRequests().first();
        // QTEST compares with the named column of the current row directly, so these columns need
        // no QFETCH.
        QTEST(r.method, "method");
        QTEST(r.path, "path");
        QTEST(r.status, "status");
        QTEST(r.durationMS, "duration");
        QVERIFY(r.timestamp >= before); // when handled, not the event's "ts"
        QVERIFY(!r.id.isNull());
        QVERIFY(p.log().isEmpty());
        // A request alone does not bring a tunnel online: the process was not started and its
        // status stays stopped.
        QCOMPARE(p.status(), TunnelStatus::stopped());
    }

    void eventsMoveAStoppedOrFailedTunnel()
    {
        TunnelProcess p(portTunnel());
        // Starts from failed to show that incoming events are applied whatever the current status
        // is, with no check for an allowed transition.
        p.fail("gone", std::nullopt);
        p.handleOutputLines({"{\"event\":\"status\",\"state\":\"online\",\"url\":\"https://x\",\"hostname\":\"x\"}"});
        QCOMPARE(p.status(), TunnelStatus::online("https://x", "x", "3000"));
        // A repeated online replaces the values.
        p.handleOutputLines({"{\"event\":\"status\",\"state\":\"online\",\"url\":\"https://y\",\"hostname\":\"y\"}"});
        QCOMPARE(p.status(), TunnelStatus::online("https://y", "y", "3000"));
    }

    void folderTunnelTarget()
    {
        // For a folder tunnel the same fallback yields the folder's path rather than a port.
        TunnelProcess p({QUuid::createUuid(), "Site", TunnelKind::folder, "/srv/site", ""});
        p.handleOutputLines({"{\"event\":\"status\",\"state\":\"online\",\"url\":\"https://s.t\"}"});
        QCOMPARE(p.status().forwardTo(), QStringLiteral("/srv/site"));
    }

    void linesOfOneUnitInOrder()
    {
        TunnelProcess p(portTunnel());
        // The status moves through waiting, connecting and online in the one call below, but
        // listeners are told once, after the lines have been handled together. The log and the
        // general change signal are grouped in the same way.
        QSignalSpy status(&p, &TunnelProcess::statusChanged);
        QSignalSpy log(&p, &TunnelProcess::logChanged);
        QSignalSpy changed(&p, &TunnelProcess::changed);
        p.handleOutputLines({R"({"event":"status","state":"waiting_for_service"})",
                             R"({"event":"status","state":"connecting"})", "noise",
                             "{\"event\":\"status\",\"state\":\"online\",\"url\":\"https://u\"}"});
        // Read from the right this is the order of arrival, so a line that is not an event keeps
        // its place between the events around it.
        QCOMPARE(texts(p.log()), u"Connected — https://u → 3000|noise|Connecting to portal…|Waiting for a local "
                                 u"server on 3000…"_qs);
        QCOMPARE(p.status().kind(), TunnelStatus::Kind::online);
        // One unit, one announcement of each kind.
        QCOMPARE(status.size(), 1);
        QCOMPARE(log.size(), 1);
        QCOMPARE(changed.size(), 1);
    }

    void standardError()
    {
        TunnelProcess p(portTunnel());
        // The last line would bring the tunnel online if it came from standard output; here it
        // must end up as plain error text.
        p.handleErrorLines({"http: unexpected argument \"x\"", "", "   ",
                            R"({"event":"status","state":"online"})"});
        QCOMPARE(p.log().size(), 3); // the empty line adds nothing; blanks do
        for (const auto &e : p.log())
            QCOMPARE(e.level, TunnelLogLevel::error);
        // last() is the oldest entry, hence the first line passed in.
        QCOMPARE(p.log().last().message, QStringLiteral("http: unexpected argument \"x\""));
        QCOMPARE(p.status(), TunnelStatus::stopped()); // never from standard error
    }

    void caps()
    {
        TunnelProcess p(portTunnel());
        for (int i = 0; i < 501; ++i)
            p.handleOutputLines({QStringLiteral("line %1").arg(i)});
        QCOMPARE(p.log().size(), 500);
        QCOMPARE(p.log().first().message, QStringLiteral("line 500"));
        QCOMPARE(p.log().last().message, QStringLiteral("line 1"));
        // The model has to shrink together with the list, or a view would ask for rows that no
        // longer exist.
        QCOMPARE(p.logModel()->rowCount(), 500);

        // One unit larger than the cap keeps only its newest lines.
        QStringList many;
        // Paths run from /0 to /200, so a cap of 200 drops only /0, although all of them arrive in
        // one call.
        for (int i = 0; i < 201; ++i)
            many << QStringLiteral(R"({"event":"request","path":"/%1"})").arg(i);
        p.handleOutputLines(many);
        QCOMPARE(p.recentRequests().size(), 200);
        QCOMPARE(p.recentRequests().first().path, QStringLiteral("/200"));
        QCOMPARE(p.recentRequests().last().path, QStringLiteral("/1"));
        // The list is full, so one more request pushes out the oldest, /1, and makes /2 the last.
        p.handleOutputLines({R"({"event":"request","path":"/next"})"});
        QCOMPARE(p.recentRequests().size(), 200);
        QCOMPARE(p.recentRequests().first().path, QStringLiteral("/next"));
        QCOMPARE(p.recentRequests().last().path, QStringLiteral("/2"));
    }

    void modelRowsMatchTheList()
    {
        TunnelProcess p(portTunnel());
        auto *m = p.requestModel();
        QSignalSpy inserted(m, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(m, &QAbstractItemModel::rowsRemoved);
        // Fills the list exactly to its cap without removing a row, so the single removal counted
        // below belongs to the next call.
        for (int i = 0; i < 200; ++i)
            p.handleOutputLines({R"({"event":"request","method":"GET","path":"/","status":200})"});
        p.handleOutputLines({R"({"event":"request","method":"PUT","path":"/x","status":201,"duration_ms":9})",
                             R"({"event":"request","method":"DELETE","path":"/y","status":204})"});
        // The arguments of rowsInserted are parent, first row and last row, so indexes 1 and 2
        // give the range.
        QCOMPARE(inserted.last().at(1).toInt(), 0);
        QCOMPARE(inserted.last().at(2).toInt(), 1); // two rows at the top
        QCOMPARE(removed.size(), 1);
        // These numbers fix the order of the two steps. Rows are inserted first, which makes 202,
        // and then 200 and 201 are removed. Trimming first would report 198 and 199, and a view
        // following the signals would be told of different rows.
        QCOMPARE(removed.last().at(1).toInt(), 200); // the two oldest, from the end
        QCOMPARE(removed.last().at(2).toInt(), 201);
        QCOMPARE(m->rowCount(), 200);
        const QHash<int, QByteArray> roles = m->roleNames();
        // Looks a role up by its name, so the test does not depend on the numbers behind the
        // names.
        const auto role = [&](const QByteArray &name) { return roles.key(name); };
        // DELETE was the later line of the call, so it is row 0 and PUT is row 1.
        QCOMPARE(m->data(m->index(0), role("method")).toString(), QStringLiteral("DELETE"));
        QCOMPARE(m->data(m->index(1), role("durationMS")).toLongLong(), 9);
        QCOMPARE(m->data(m->index(1), role("status")).toLongLong(), 201);
        // Row 200 is one past the end and must give an invalid value instead of reading beyond the
        // list.
        QVERIFY(!m->data(m->index(200), role("method")).isValid());
    }
};

QTEST_GUILESS_MAIN(TunnelEventsTest)
#include "tst_tunnelevents.moc"
