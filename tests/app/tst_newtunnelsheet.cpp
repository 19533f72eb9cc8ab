// The new-tunnel sheet's model: its enable rule, the naming of the tunnel it adds, the
// three URL modes and the creation of a new permanent URL through the confirmation,
// over a store backed by a local portal and a real tunnel manager.
#include "Models/AppConfig.h"
#include "Services/TunnelProcess.h"
#include "ViewModels/EndpointConfirmationModel.h"
#include "ViewModels/HostnameFieldModel.h"
#include "ViewModels/NewTunnelSheetModel.h"
#include "ViewModels/PortalStore.h"
#include "ViewModels/Session.h"
#include "ViewModels/TunnelManager.h"

#include "Await.h"
#include "FakeKeychain.h"
#include "FreshConfig.h"
#include "HttpStub.h"
#include "IdleTunnels.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using Mode = NewTunnelSheetModel::PublicURLMode;
// Test data columns store their values in QVariant, which needs the type known to Qt's meta-type
// system. The macro has to stand at global scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(Mode)
Q_DECLARE_METATYPE(TunnelKind)

namespace {

// Builds one endpoint record as JSON by joining strings. Nothing is escaped, so host and notes
// must not contain quotes or backslashes. The result is a bare object: wrap it in "[" and "]" for
// the list route, or use it as it is for the answer to a creation.
QByteArray endpoint(qint64 id, const QByteArray &host, bool ephemeral = false, const QByteArray &notes = "")
{
    return R"({"id":)" + QByteArray::number(id) + R"(,"hostname":")" + host + R"(","notes":")" + notes
        + R"(","ephemeral":)" + (ephemeral ? "true" : "false")
        + R"(,"created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})";
}

} // namespace

// Drives the sheet from form to added tunnel. A temporary or existing URL lets next() add the
// tunnel directly, while a new one goes through a confirmation that posts to the portal first.
// Tests script the portal with context(), open a sheet with sheet(), then check the manager's
// configs and the requests made since the sheet was opened.
class NewTunnelSheetTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<AppConfig> m_config;
    // Shared with the session, so a test can take the key away while the session is in use.
    std::shared_ptr<FakeKeychain> m_keys;
    std::unique_ptr<HttpStub> m_portal;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<PortalStore> m_store;
    std::unique_ptr<TunnelManager> m_tunnels;

    // Builds a session and a store on top of it, with or without a stored key. A sheet is given
    // the current session and store, so this has to run before sheet(); startImmediately() calls
    // it a second time to replace the signed-in pair made by init().
    void signIn(bool withKey = true)
    {
        m_session = fakeSession(*m_config, m_keys, withKey);
        m_store = std::make_unique<PortalStore>(*m_session);
    }

    // The creation context as the portal reports it, loaded by the sheet's appearance.
    void context(const QByteArray &endpoints, const QByteArray &domains = "[]")
    {
        // Only registers answers and loads nothing. A test that calls this after opening its sheet
        // has to refresh the store itself, as existingMode() does.
        m_portal->on("GET /v1/endpoint-options", 200,
                     R"({"tunnel_base_domain":"velmor.dev","stable_hostname_price":5,"custom_domain_price":2.5})");
        m_portal->on("GET /v1/payment-methods", 200, R"({"has_payment_method":true})");
        m_portal->on("GET /v1/endpoints", 200, endpoints);
        m_portal->on("GET /v1/custom-domains", 200, domains);
    }

    // Returns a sheet whose context has finished loading, so the endpoint list and the domain
    // choices are ready. Call context() first if the test needs records other than the empty lists
    // set by init().
    std::unique_ptr<NewTunnelSheetModel> sheet(std::optional<QString> preselected = std::nullopt)
    {
        auto model = std::make_unique<NewTunnelSheetModel>(*m_tunnels, *m_store, *m_session, *m_config,
                                                           std::move(preselected));
        model->appear();
        await(m_store->loadEndpointCreationContext()); // the sheet's own load is already under way
        // Drops the requests of the load, so that a later requests().isEmpty() speaks only of what
        // the test itself caused.
        m_portal->clearRequests();
        return model;
    }

    // Needs at least one added tunnel, because first() may not be called on an empty list.
    const TunnelConfig &onlyTunnel() const { return m_tunnels->configs().first(); }

private slots:
    // The order follows the dependencies: the portal's address goes into the config before
    // signIn() builds the session from it, and the child program's path is set before a manager
    // exists to start tunnels. The temporary directory is shared by the whole run, while the
    // config, session, store and manager are made anew for each test.
    void init()
    {
        m_config = freshConfig(m_dir);
        m_keys = std::make_shared<FakeKeychain>();
        m_portal = std::make_unique<HttpStub>();
        m_config->setPortalURL(m_portal->baseURL());
        m_config->setRiviriveviBinaryPath(writeIdleChild(m_dir));
        m_tunnels = freshTunnelManager(m_dir);
        context("[]");
        signIn();
    }
    // Takes things down in the reverse order of their use: running tunnels are stopped while their
    // manager still exists, and the store goes before the session it was built on.
    void cleanup()
    {
        m_tunnels->stopAll();
        m_tunnels.reset();
        m_store.reset();
        m_session.reset();
    }

    void canCreate_data()
    {
        QTest::addColumn<TunnelKind>("kind");
        QTest::addColumn<QString>("target");
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<bool>("enabled");
        const auto port = TunnelKind::port;
        const auto folder = TunnelKind::folder;
        const auto temporary = Mode::temporary;
        // A port must read as a whole number that fits a signed 64-bit integer, with at most one
        // sign and no spaces. It is not held to the range of real ports, so -1, 0 and 70000 all
        // enable the button.
        QTest::newRow("port 3000") << port << "3000" << temporary << true;
        QTest::newRow("port empty") << port << "" << temporary << false;
        QTest::newRow("port letters") << port << "abc" << temporary << false;
        QTest::newRow("port, space before") << port << " 3000" << temporary << false;
        QTest::newRow("port, tab after") << port << "3000\t" << temporary << false;
        QTest::newRow("port, space inside") << port << "30 00" << temporary << false;
        QTest::newRow("port, plus sign") << port << "+3000" << temporary << true;
        QTest::newRow("port, negative") << port << "-1" << temporary << true;
        QTest::newRow("port 0") << port << "0" << temporary << true;
        QTest::newRow("port above 65535") << port << "70000" << temporary << true;
        // The limits from both sides: 9223372036854775807 and -9223372036854775808 still fit in 64
        // bits, and one more than the largest does not.
        QTest::newRow("port, largest 64-bit") << port << "9223372036854775807" << temporary << true;
        QTest::newRow("port, smallest 64-bit") << port << "-9223372036854775808" << temporary << true;
        QTest::newRow("port, past 64 bits") << port << "9223372036854775808" << temporary << false;
        QTest::newRow("port, far past 64 bits") << port << "99999999999999999999" << temporary << false;
        QTest::newRow("port, sign only") << port << "-" << temporary << false;
        QTest::newRow("port, two signs") << port << "+-1" << temporary << false;
        // These characters are digits in Unicode but not the ASCII ones, and they are refused.
        QTest::newRow("port, full-width digits") << port << QStringLiteral("\uff13\uff10\uff10\uff10") << temporary << false;
        QTest::newRow("port, decimal") << port << "3000.0" << temporary << false;
        QTest::newRow("folder") << folder << "/srv/site" << temporary << true;
        // A folder counts as blank when only spaces or tabs are left. A path with a leading space
        // is enabled, and naming() shows that the space is saved too.
        QTest::newRow("folder, spaces only") << folder << "   " << temporary << false;
        QTest::newRow("folder, tabs only") << folder << "\t\t" << temporary << false;
        QTest::newRow("folder, leading space") << folder << " /srv/site" << temporary << true;
        // The port is valid here, so it is the missing choice of a URL that blocks the button. The
        // row below differs: a missing label for a new URL is reported by next(), not by
        // canCreate().
        QTest::newRow("existing, nothing chosen") << port << "3000" << Mode::existing << false;
        QTest::newRow("new, label unchecked here") << port << "3000" << Mode::new_ << true;
    }
    void canCreate()
    {
        QFETCH(TunnelKind, kind);
        QFETCH(QString, target);
        QFETCH(Mode, mode);
        QFETCH(bool, enabled);
        auto model = sheet();
        QVERIFY(!model->canCreate());
        QSignalSpy changes(model.get(), &NewTunnelSheetModel::canCreateChanged);
        model->setKind(kind);
        if (kind == TunnelKind::port)
            model->setPort(target);
        else
            model->setFolderPath(target);
        model->setUrlMode(mode);
        QCOMPARE(model->canCreate(), enabled);
        // The sheet starts out disabled, so becoming enabled must have been signalled or a bound
        // button would stay grey. Rows that end disabled may pass without a signal.
        if (enabled)
            QVERIFY(!changes.isEmpty());
        // The other kind's input does not count.
        model->setKind(kind == TunnelKind::port ? TunnelKind::folder : TunnelKind::port);
        // With port "3000" entered and the kind switched to folder, the folder path is still
        // empty, so the button goes off again.
        QVERIFY(!model->canCreate());
    }

    // What the added tunnel is called and what it points at.
    void naming_data()
    {
        QTest::addColumn<TunnelKind>("kind");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("hostname"); // empty: temporary
        QTest::addColumn<QString>("savedName");
        QTest::addColumn<QString>("savedTarget");
        // The saved name is the first of these that is not empty: the typed name, the permanent
        // hostname, the target. So port "3000" without a name is saved as "3000", or as
        // "keep.via.velmor.dev" when it uses that URL.
        QTest::newRow("temporary, no name") << TunnelKind::port << "3000" << "" << "" << "3000" << "3000";
        QTest::newRow("temporary, plus sign kept") << TunnelKind::port << "+3000" << "" << "" << "+3000" << "+3000";
        QTest::newRow("permanent, no name") << TunnelKind::port << "3000" << "" << "keep.via.velmor.dev"
                                            << "keep.via.velmor.dev" << "3000";
        QTest::newRow("name as typed") << TunnelKind::port << "3000" << "  My app " << "keep.via.velmor.dev"
                                       << "  My app " << "3000";
        // Names are not trimmed, so a single space counts as typed and stops the fallback to the
        // target.
        QTest::newRow("name of spaces is a name") << TunnelKind::port << "3000" << " " << "" << " " << "3000";
        QTest::newRow("folder, no name") << TunnelKind::folder << " /srv/site " << "" << "" << " /srv/site "
                                         << " /srv/site ";
    }
    void naming()
    {
        QFETCH(TunnelKind, kind);
        QFETCH(QString, target);
        QFETCH(QString, name);
        QFETCH(QString, hostname);
        QFETCH(QString, savedName);
        QFETCH(QString, savedTarget);
        // Must come before sheet(), which loads the list that the index below points into.
        context("[" + endpoint(1, "keep.via.velmor.dev") + "]");
        auto model = sheet();
        QSignalSpy dismissed(model.get(), &NewTunnelSheetModel::dismissRequested);
        model->setKind(kind);
        // Both inputs get the same text; the kind decides which of them is saved as the target.
        model->setPort(target);
        model->setFolderPath(target);
        model->setName(name);
        model->setStartImmediately(false);
        if (!hostname.isEmpty()) {
            model->setUrlMode(Mode::existing);
            // Index 0 is the "Choose a permanent URL" entry, so the first real hostname is at 1.
            model->setExistingIndex(1);
        }
        model->next();
        QCOMPARE(dismissed.count(), 1);
        QCOMPARE(m_tunnels->configs().size(), 1);
        QCOMPARE(onlyTunnel().name, savedName);
        QCOMPARE(onlyTunnel().kind, kind);
        QCOMPARE(onlyTunnel().target, savedTarget);
        QCOMPARE(onlyTunnel().hostname, hostname);
        QVERIFY(!onlyTunnel().id.isNull());
        QCOMPARE(m_tunnels->process(onlyTunnel().id)->status().kind(), TunnelStatus::Kind::stopped);
        // Using a URL that is already on the account is a local matter: the tunnel is added
        // without a call to the portal.
        QVERIFY(m_portal->requests().isEmpty());
    }

    void startImmediately_data()
    {
        QTest::addColumn<bool>("start");
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<bool>("running");
        QTest::newRow("on") << true << true << true;
        QTest::newRow("off") << false << true << false;
        // Being signed out does not stop the tunnel from being added, only from being started.
        QTest::newRow("on, signed out") << true << false << false;
    }
    void startImmediately()
    {
        QFETCH(bool, start);
        QFETCH(bool, withKey);
        QFETCH(bool, running);
        signIn(withKey);
        auto model = sheet();
        QVERIFY(model->startImmediately());
        model->setStartImmediately(start);
        model->setPort(QStringLiteral("3000"));
        model->next();
        QCOMPARE(m_tunnels->configs().size(), 1);
        QCOMPARE(m_tunnels->process(onlyTunnel().id)->isRunning(), running);
    }

    void existingMode()
    {
        // The ephemeral record is left out of the picker, so positions do not match the list from
        // the portal: "also.example.org" is the third record here, and it is also at index 2
        // because the placeholder takes the place of the one dropped.
        context("[" + endpoint(1, "tmp-1.via.velmor.dev", true) + "," + endpoint(2, "keep.via.velmor.dev") + ","
                + endpoint(3, "also.example.org") + "]");
        auto model = sheet();
        model->setPort(QStringLiteral("3000"));
        model->setUrlMode(Mode::existing);
        QCOMPARE(model->existingEntries(),
                 (QStringList{"Choose a permanent URL", "keep.via.velmor.dev", "also.example.org"}));
        QVERIFY(model->showsExistingPicker());
        QCOMPARE(model->urlModeCaption(), QStringLiteral("It stays the same every time you share on it."));
        QVERIFY(!model->canCreate());
        model->setExistingIndex(2);
        QCOMPARE(model->existingHostname(), std::optional<QString>(QStringLiteral("also.example.org")));
        QVERIFY(model->canCreate());
        // Going back to the placeholder takes the choice away, and the button with it.
        model->setExistingIndex(0);
        QVERIFY(!model->existingHostname());
        QVERIFY(!model->canCreate());

        // Only temporary URLs on the account: nothing to choose.
        context("[" + endpoint(1, "tmp-1.via.velmor.dev", true) + "]");
        // The open sheet follows the store: once the list is refreshed, the picker and its caption
        // change without another appear().
        await(m_store->refreshEndpoints());
        QVERIFY(!model->showsExistingPicker());
        QCOMPARE(model->urlModeCaption(), QStringLiteral("No permanent URLs yet. Choose New Permanent URL to add one."));
        QVERIFY(!model->canCreate());
    }

    void preselectedHostname()
    {
        // Not listed, and the list not even loaded: still chosen, and used.
        context("[]");
        // Held so that the endpoint list stays unloaded for the whole test. This is also why the
        // sheet is built by hand: sheet() would wait for that answer.
        m_portal->hold("GET /v1/endpoints", 200, "[]");
        auto model = std::make_unique<NewTunnelSheetModel>(*m_tunnels, *m_store, *m_session, *m_config,
                                                           QStringLiteral("detail.via.velmor.dev"));
        QCOMPARE(model->urlMode(), Mode::temporary); // applied when shown
        model->appear();
        QCOMPARE(model->urlMode(), Mode::existing);
        QCOMPARE(model->existingHostname(), std::optional<QString>(QStringLiteral("detail.via.velmor.dev")));
        // -1 means that the chosen hostname is not among the entries, which is different from 0,
        // where nothing is chosen. existingHostname() still returns it, so the button is enabled.
        QCOMPARE(model->existingIndex(), -1);
        QCOMPARE(model->urlModeCaption(), QStringLiteral("No permanent URLs yet. Choose New Permanent URL to add one."));
        model->setPort(QStringLiteral("8080"));
        QVERIFY(model->canCreate());

        // Showing it again (the content switching) does not undo the user's mode.
        model->setUrlMode(Mode::temporary);
        // The preselection is applied on the first appear() only. The hostname itself is not lost:
        // switching back to the existing mode uses it again.
        model->appear();
        QCOMPARE(model->urlMode(), Mode::temporary);
        model->setUrlMode(Mode::existing);
        model->next();
        QCOMPARE(onlyTunnel().hostname, QStringLiteral("detail.via.velmor.dev"));
        // Waits until the list request has reached the portal, so that release() has a held answer
        // to let go.
        QTRY_COMPARE(m_portal->heldCount(), 1);
        m_portal->release();
    }

    void newModeLabelErrors()
    {
        auto model = sheet();
        QSignalSpy dismissed(model.get(), &NewTunnelSheetModel::dismissRequested);
        model->setPort(QStringLiteral("3000"));
        model->setUrlMode(Mode::new_);
        // The port is valid, so next() gets as far as the label. An empty label and then "Bad",
        // with its capital letter, give two different messages.
        model->next();
        QCOMPARE(model->errorMessage(), std::optional<QString>(QStringLiteral("Please enter a subdomain.")));
        model->newHostname()->setSubdomain(QStringLiteral("Bad"));
        QVERIFY(model->errorMessage()); // editing does not clear it
        model->next();
        QCOMPARE(model->errorMessage(),
                 std::optional<QString>(QStringLiteral("Subdomain may only contain lowercase letters, numbers, and hyphens.")));
        // Switching the mode clears the message, unlike editing the label.
        model->setUrlMode(Mode::temporary);
        QVERIFY(!model->errorMessage());
        model->setUrlMode(Mode::new_);
        QCOMPARE(model->newHostname()->subdomain(), QStringLiteral("Bad")); // kept across modes
        QCOMPARE(dismissed.count(), 0);
        QVERIFY(!model->confirmation());
        QVERIFY(m_tunnels->configs().isEmpty());
    }

    void newModeWithAHostnameAlreadyOnTheAccount()
    {
        // A temporary record counts too; letter case does not.
        context("[" + endpoint(1, "Mine.Via.Velmor.Dev", true) + "]");
        auto model = sheet();
        model->setPort(QStringLiteral("3000"));
        model->setUrlMode(Mode::new_);
        // The label is trimmed and completed to "mine.via.velmor.dev", which matches the record
        // when case is ignored. next() then adds the tunnel straight away, with no confirmation
        // and no creation request, and saves the hostname as built here, not in the record's
        // spelling.
        model->newHostname()->setSubdomain(QStringLiteral(" mine "));
        model->setStartImmediately(false);
        model->next();
        QVERIFY(!model->confirmation());
        QCOMPARE(onlyTunnel().hostname, QStringLiteral("mine.via.velmor.dev"));
        QVERIFY(m_portal->requests().isEmpty());
    }

    void newModeCreatesThroughTheConfirmation()
    {
        context("[]", R"([{"id":4,"domain":"example.org","domain_type":"zone","status":"active","stage":"",)"
                      R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"}])");
        auto model = sheet();
        QSignalSpy dismissed(model.get(), &NewTunnelSheetModel::dismissRequested);
        model->setPort(QStringLiteral("3000"));
        model->setName(QStringLiteral("Shop"));
        model->setUrlMode(Mode::new_);
        // Index 1 is the custom domain from the context. Its hostnames have no "via" part, so
        // "shop" gives "shop.example.org".
        model->newHostname()->setDomainIndex(1);
        model->newHostname()->setSubdomain(QStringLiteral("shop"));
        model->next();
        QVERIFY(model->confirmation());
        QCOMPARE(model->confirmation()->hostname(), QStringLiteral("shop.example.org"));
        QVERIFY(model->confirmation()->isCustomDomain());
        QVERIFY(m_portal->requests().isEmpty());

        // Cancel returns to the form as it was.
        model->confirmation()->cancel();
        QVERIFY(!model->confirmation());
        QCOMPARE(model->urlMode(), Mode::new_);
        QCOMPARE(model->newHostname()->subdomain(), QStringLiteral("shop"));
        QVERIFY(!model->errorMessage());

        // Cancel removed the confirmation, so a new one is needed before continuing.
        model->next();
        // Registering the answer after next() is early enough, because opening the confirmation
        // sends nothing.
        m_portal->on("POST /v1/endpoints", 201, endpoint(9, "shop.example.org", false, "Shop"));
        await(model->confirmation()->continueTapped());
        const auto posts = m_portal->requests("POST /v1/endpoints");
        QCOMPARE(posts.size(), 1);
        const QJsonObject body = QJsonDocument::fromJson(posts.first().body).object();
        QCOMPARE(body.value(QStringLiteral("hostname")).toString(), QStringLiteral("shop.example.org"));
        // The tunnel's name is sent along as the notes of the new permanent URL.
        QCOMPARE(body.value(QStringLiteral("notes")).toString(), QStringLiteral("Shop"));
        QCOMPARE(dismissed.count(), 1);
        QCOMPARE(onlyTunnel().hostname, QStringLiteral("shop.example.org"));
        QCOMPARE(onlyTunnel().name, QStringLiteral("Shop"));
        QVERIFY(!model->isCreating());
    }

    void refusedCreationReturnsToTheForm()
    {
        auto model = sheet();
        QSignalSpy dismissed(model.get(), &NewTunnelSheetModel::dismissRequested);
        model->setPort(QStringLiteral("3000"));
        model->setUrlMode(Mode::new_);
        model->newHostname()->setSubdomain(QStringLiteral("taken"));
        model->next();
        m_portal->on("POST /v1/endpoints", 409, R"({"error":"hostname already taken"})");
        await(model->confirmation()->continueTapped());
        // A refusal ends the confirmation and the busy state but leaves the sheet open with its
        // inputs, and no tunnel is added for a hostname that was not granted.
        QVERIFY(!model->confirmation());
        QCOMPARE(model->errorMessage(), std::optional<QString>(QStringLiteral("hostname already taken")));
        QVERIFY(!model->isCreating());
        QVERIFY(model->canCreate());
        QCOMPARE(model->port(), QStringLiteral("3000"));
        QCOMPARE(model->newHostname()->subdomain(), QStringLiteral("taken"));
        QCOMPARE(dismissed.count(), 0);
        QVERIFY(m_tunnels->configs().isEmpty());
        // The notes of a sheet without a name are empty.
        QCOMPARE(QJsonDocument::fromJson(m_portal->requests("POST /v1/endpoints").first().body)
                     .object().value(QStringLiteral("notes")).toString(),
                 QString());
    }

    // Signed out, the creation fails before the portal; the sheet shows its own text,
    // not an earlier failure's.
    void creationWithoutAKey()
    {
        m_portal->on("POST /v1/endpoints", 409, R"({"error":"an older refusal"})");
        // Leaves an earlier refusal behind in the store, so that the test can tell the sheet's own
        // text from a leftover one.
        QVERIFY(!await(m_store->createEndpoint(QStringLiteral("x"), QString())));
        auto model = sheet();
        model->setPort(QStringLiteral("3000"));
        model->setUrlMode(Mode::new_);
        model->newHostname()->setSubdomain(QStringLiteral("fresh"));
        model->next();
        // The key goes only after next() has opened the confirmation. The session has to be
        // reloaded as well, so that it takes notice of the emptied keychain.
        m_keys->items.clear();
        m_session->reloadForCurrentPortal();
        // From here on, the empty request list at the end covers only what continueTapped() does.
        m_portal->clearRequests();
        await(model->confirmation()->continueTapped());
        QCOMPARE(model->errorMessage(), std::optional<QString>(QStringLiteral("Could not create that permanent URL.")));
        QVERIFY(m_portal->requests().isEmpty());
        QVERIFY(m_tunnels->configs().isEmpty());
    }

    // Cancel in the confirmation while the creation runs: the form is back at once, busy;
    // the creation still adds its tunnel, also when the sheet was closed meanwhile.
    void cancelWhileCreating()
    {
        auto model = sheet();
        model->setPort(QStringLiteral("3000"));
        model->setUrlMode(Mode::new_);
        model->newHostname()->setSubdomain(QStringLiteral("slow"));
        model->setStartImmediately(false);
        model->next();
        // Holding the answer keeps the creation running while the test cancels, edits and closes
        // the sheet.
        m_portal->hold("POST /v1/endpoints", 201, endpoint(9, "slow.via.velmor.dev"));
        // The future is kept outside the model because it has to outlive it: the model is
        // destroyed below before the portal answers.
        const QFuture<void> creation = model->confirmation()->continueTapped();
        QVERIFY(model->isCreating());
        model->confirmation()->cancel();
        QVERIFY(!model->confirmation());
        // Cancel closes the confirmation but does not stop the request already under way, so the
        // sheet stays busy and next() does nothing.
        QVERIFY(model->isCreating());
        model->next(); // the Create button is busy
        QVERIFY(!model->confirmation());

        // Edited back in the form, then closed with Cancel before the portal answers.
        model->setName(QStringLiteral("Renamed"));
        QSignalSpy dismissed(model.get(), &NewTunnelSheetModel::dismissRequested);
        model->cancel();
        QCOMPARE(dismissed.count(), 1);
        // Destroys the model with the creation still pending. Whatever is needed to add the tunnel
        // must not depend on the sheet being alive.
        model.reset();
        QTRY_COMPARE(m_portal->heldCount(), 1);
        m_portal->release();
        QVERIFY(waitFor(creation));
        QTRY_COMPARE(m_tunnels->configs().size(), 1);
        QCOMPARE(onlyTunnel().hostname, QStringLiteral("slow.via.velmor.dev"));
        QCOMPARE(onlyTunnel().name, QStringLiteral("Renamed"));
        // The notes are the name as it was when the creation was confirmed.
        QCOMPARE(QJsonDocument::fromJson(m_portal->requests("POST /v1/endpoints").first().body)
                     .object().value(QStringLiteral("notes")).toString(),
                 QString());
    }

    void chooseFolder()
    {
        auto model = sheet();
        model->setKind(TunnelKind::folder);
        // An empty URL leaves both the path and the name untouched.
        model->chooseFolder(QUrl()); // the dialog was cancelled
        QCOMPARE(model->folderPath(), QString());
        QCOMPARE(model->name(), QString());

        model->chooseFolder(QUrl::fromLocalFile(QStringLiteral("/srv/my site")));
        QCOMPARE(model->folderPath(), QStringLiteral("/srv/my site"));
        // The name was empty, so it is filled with the last part of the path. On the second choice
        // it already has a value, so only the path changes.
        QCOMPARE(model->name(), QStringLiteral("my site"));
        QVERIFY(model->canCreate());

        model->chooseFolder(QUrl::fromLocalFile(QStringLiteral("/var/www")));
        QCOMPARE(model->folderPath(), QStringLiteral("/var/www"));
        QCOMPARE(model->name(), QStringLiteral("my site")); // a name already there stays
    }

    void appearLoadsTheContext()
    {
        // Built without sheet(), which would load the context and then clear the very requests
        // that are counted here. Constructing the model sends nothing; appear() starts the load,
        // with one request for each list.
        auto model = std::make_unique<NewTunnelSheetModel>(*m_tunnels, *m_store, *m_session, *m_config);
        QVERIFY(m_portal->requests().isEmpty());
        model->appear();
        QTRY_VERIFY(m_store->endpointOptions().has_value());
        QCOMPARE(m_portal->requests("GET /v1/endpoints").size(), 1);
        QCOMPARE(m_portal->requests("GET /v1/custom-domains").size(), 1);
        QCOMPARE(m_portal->requests("GET /v1/payment-methods").size(), 1);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed: the model is used without any
// window.
QTEST_GUILESS_MAIN(NewTunnelSheetTest)
#include "tst_newtunnelsheet.moc"
