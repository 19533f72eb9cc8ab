// The main window's models: the sidebar items, the root's choice between sign-in and the
// split view, the split view's selection and its fetches.
#include "Models/AppConfig.h"
#include "ViewModels/MainWindowModel.h"
#include "ViewModels/PortalStore.h"
#include "ViewModels/Session.h"
#include "ViewModels/SidebarItem.h"
#include "Await.h"
#include "FakeKeychain.h"
#include "FreshConfig.h"
#include "HttpStub.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {
const QByteArray accountReply = R"({"id":7,"name":"Ann Lee","email":"ann@example.org"})";
const QString service = QStringLiteral("dev.velmor.Velmor");
} // namespace

class MainWindowTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    std::unique_ptr<AppConfig> m_config;
    std::shared_ptr<FakeKeychain> m_keys;
    std::unique_ptr<HttpStub> m_portal;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<PortalStore> m_store;
    // The session's clock reads this on each call, so a test makes an account stale by moving the
    // value instead of waiting.
    QDateTime m_now;

    void storeKey(const QString &portal, const QByteArray &key)
    {
        m_keys->items.insert(FakeKeychain::slot(service, portal), key);
    }

    // Counts the requests the stub has seen with this method and path. The query is cut off first,
    // so "/v1/endpoints?x=1" would count as "/v1/endpoints".
    int fetches(const QByteArray &methodAndPath) const
    {
        int n = 0;
        for (const auto &r : m_portal->requests())
            if (r.method + ' ' + r.target.split('?').first() == methodAndPath)
                ++n;
        return n;
    }

    // Waits until the split view's start-up fetches have all been answered.
    void settle()
    {
        // The counts show that the requests reached the stub; the status text shows that the
        // account's reply got back into the session. Both are needed before a test can judge the
        // age of the account or take a count to compare with.
        QVERIFY(QTest::qWaitFor([this] {
            return fetches("GET /v1/account") > 0 && fetches("GET /v1/endpoints") > 0
                && fetches("GET /v1/custom-domains") > 0 && !m_session->accountStatus().displayText().startsWith(u"Checking");
        }, 10000));
    }

    // Needs makeSharedObjects() first, since the root is handed raw pointers to the session and
    // the store.
    std::unique_ptr<RootModel> makeRoot()
    {
        auto root = std::make_unique<RootModel>();
        root->setSession(m_session.get());
        root->setStore(m_store.get());
        return root;
    }

    // Kept out of init() because the session looks for its key when it is built: a test that wants
    // to start signed in has to store the key before this call.
    void makeSharedObjects()
    {
        m_session = std::make_unique<Session>(*m_config, KeychainStore(service, m_keys), [this] { return m_now; });
        m_store = std::make_unique<PortalStore>(*m_session);
    }

private slots:
    void init()
    {
        m_config = freshConfig(m_dir);
        m_keys = std::make_shared<FakeKeychain>();
        m_portal = std::make_unique<HttpStub>();
        m_portal->on("GET /v1/account", 200, accountReply);
        m_portal->on("GET /v1/endpoints", 200, "[]");
        m_portal->on("GET /v1/custom-domains", 200, "[]");
        m_config->setPortalURL(m_portal->baseURL());
        m_now = QDateTime(QDate(2026, 3, 5), QTime(12, 0), Qt::UTC);
    }

    void cleanup()
    {
        // The store was built on a reference to the session, so it is destroyed first.
        m_store.reset();
        m_session.reset();
    }

    void sidebarItemFromText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("item"); // -1: none
        QTest::newRow("tunnels") << "Tunnels" << int(SidebarItem::tunnels);
        QTest::newRow("endpoints") << "Permanent URLs" << int(SidebarItem::endpoints);
        QTest::newRow("domains") << "Custom Domains" << int(SidebarItem::domains);
        QTest::newRow("settings") << "Settings" << int(SidebarItem::settings);
        QTest::newRow("lower case") << "permanent urls" << -1;
        // The name used in the code is not the item's text: "endpoints" finds nothing, "Permanent
        // URLs" does.
        QTest::newRow("case name") << "endpoints" << -1;
        QTest::newRow("trailing blank") << "Settings " << -1;
        QTest::newRow("empty") << "" << -1;
    }

    void sidebarItemFromText()
    {
        QFETCH(QString, text);
        QFETCH(int, item);
        const auto found = SidebarItem::fromRawValue(text);
        QCOMPARE(found ? int(*found) : -1, item);
    }

    void sidebarRowsInCaseOrder()
    {
        SidebarModel rows;
        const QStringList titles{"Tunnels", "Permanent URLs", "Custom Domains", "Settings"};
        QCOMPARE(rows.rowCount(), titles.size());
        QSet<QString> icons;
        for (int i = 0; i < titles.size(); ++i) {
            const QModelIndex index = rows.index(i);
            QCOMPARE(rows.data(index, SidebarModel::TitleRole).toString(), titles[i]);
            // The row number doubles as the item's number, so reordering the items also reorders
            // the sidebar.
            QCOMPARE(rows.data(index, SidebarModel::ItemRole).toInt(), i);
            icons.insert(rows.data(index, SidebarModel::IconNameRole).toString());
        }
        QCOMPARE(icons.size(), 4); // one icon each, none shared
    }

    void withoutKeyShowsSignInAndFetchesNothing()
    {
        makeSharedObjects();
        auto root = makeRoot();
        QVERIFY(!root->showsSplitView());
        QVERIFY(!root->splitModel());
        // Gives a fetch that should not happen time to reach the stub before its request list is
        // checked.
        QTest::qWait(50);
        QVERIFY(m_portal->requests().isEmpty());
    }

    void launchWithKeyOpensTunnelsAndFetchesOnce()
    {
        storeKey(m_config->portalURL(), "vk_1");
        makeSharedObjects();
        auto root = makeRoot();
        QVERIFY(root->showsSplitView());
        QCOMPARE(root->splitModel()->selection(), int(SidebarItem::tunnels));
        settle();
        // One request each: creating the split view and setting up the root must not both start
        // the same fetch.
        QCOMPARE(fetches("GET /v1/account"), 1);
        QCOMPARE(fetches("GET /v1/endpoints"), 1);
        QCOMPARE(fetches("GET /v1/custom-domains"), 1);
    }

    void signOutForgetsSelection()
    {
        makeSharedObjects();
        auto root = makeRoot();
        // Expects three switches in all: signed in, signed out, signed in again.
        QSignalSpy switches(root.get(), &RootModel::showsSplitViewChanged);

        storeKey(m_config->portalURL(), "vk_1"); // what a sign-in leaves
        await(m_session->reloadForCurrentPortal());
        QVERIFY(root->showsSplitView());
        // Anything but Tunnels will do here. Otherwise the check after the second sign-in couldn't
        // tell a new selection from a kept one.
        root->splitModel()->setSelection(SidebarItem::settings);
        settle();

        QVERIFY(await(m_session->logout()));
        QVERIFY(!root->showsSplitView());

        storeKey(m_config->portalURL(), "vk_2");
        await(m_session->reloadForCurrentPortal());
        QVERIFY(root->showsSplitView());
        QCOMPARE(root->splitModel()->selection(), int(SidebarItem::tunnels));
        QCOMPARE(switches.count(), 3);
    }

    void keyChangeWithinSplitViewKeepsIt()
    {
        storeKey(m_config->portalURL(), "vk_1");
        // The added slash leads to the same stub but is a different portal text, and therefore has
        // its own keychain slot. That way the key can change while a key is present all along.
        const QString other = m_portal->baseURL() + QStringLiteral("/");
        storeKey(other, "vk_other");
        makeSharedObjects();
        auto root = makeRoot();
        MainSplitModel *split = root->splitModel();
        split->setSelection(SidebarItem::domains);
        QSignalSpy switches(root.get(), &RootModel::showsSplitViewChanged);

        m_config->setPortalURL(other);
        await(m_session->reloadForCurrentPortal());
        QCOMPARE(m_session->apiKey(), std::optional<QString>(QStringLiteral("vk_other")));
        QCOMPARE(switches.count(), 0);
        // The same object, not just an equal one: a rebuilt split view would lose its selection,
        // and the pointer held here would dangle.
        QCOMPARE(root->splitModel(), split);
        QCOMPARE(split->selection(), int(SidebarItem::domains));
    }

    void clearedSelectionShowsTunnels()
    {
        storeKey(m_config->portalURL(), "vk_1");
        makeSharedObjects();
        auto root = makeRoot();
        MainSplitModel *split = root->splitModel();
        split->setSelection(SidebarItem::endpoints);
        QCOMPARE(split->detailScreen(), QStringLiteral("EndpointsView.qml"));
        // Having no selection is a state of its own: selection() reports -1 while the detail side
        // falls back to Tunnels.
        split->setSelection(-1);
        QCOMPARE(split->selection(), -1);
        QCOMPARE(split->detailItem(), int(SidebarItem::tunnels));
        QCOMPARE(split->detailScreen(), QStringLiteral("TunnelsView.qml"));
        split->setSelection(99); // not an item: nothing selected
        QCOMPARE(split->selection(), -1);
    }

    void activationRefetchesStaleAccount_data()
    {
        QTest::addColumn<int>("accountStatus"); // the portal's reply to the account fetch
        QTest::addColumn<int>("secondsLater");
        QTest::addColumn<bool>("fetches");
        // The limit is 60 seconds and includes the 60th: at 59 the account is still fresh, at 60
        // it is fetched again.
        QTest::newRow("signed in, fresh") << 200 << 59 << false;
        QTest::newRow("signed in, just stale") << 200 << 60 << true;
        QTest::newRow("signed in, stale") << 200 << 300 << true;
        // An account that isn't signed in is fetched again whatever its age, so one second is
        // enough for a 401 or a 500.
        QTest::newRow("expired, fresh") << 401 << 1 << true;
        QTest::newRow("unreachable, fresh") << 500 << 1 << true;
    }

    void activationRefetchesStaleAccount()
    {
        QFETCH(int, accountStatus);
        QFETCH(int, secondsLater);
        // This local hides the counting method of the same name, hence the this-> in the calls
        // below.
        QFETCH(bool, fetches);
        m_portal->on("GET /v1/account", accountStatus, accountStatus == 200 ? accountReply : QByteArray("{}"));
        storeKey(m_config->portalURL(), "vk_1");
        makeSharedObjects();
        auto root = makeRoot();
        settle();
        // Taken after the start-up fetches are through, so the difference further down belongs to
        // the activation alone.
        const int before = this->fetches("GET /v1/account");

        m_now = m_now.addSecs(secondsLater);
        root->splitModel()->applicationBecameActive();
        // Lets work queued by the activation begin. Without it the next wait could be satisfied at
        // once by the status from before.
        QTest::qWait(0);
        QVERIFY(QTest::qWaitFor([&] { return !m_session->accountStatus().displayText().startsWith(u"Checking"); }, 10000));
        if (fetches)
            QVERIFY(QTest::qWaitFor([&] { return this->fetches("GET /v1/account") == before + 1; }, 10000));
        else
            QTest::qWait(100);
        // Checks the exact number again, since the wait above ends as soon as the first new
        // request is seen.
        QCOMPARE(this->fetches("GET /v1/account"), before + (fetches ? 1 : 0));
        QCOMPARE(this->fetches("GET /v1/endpoints"), 1); // lists are not refreshed on activation
    }
};

QTEST_MAIN(MainWindowTest)
#include "tst_mainwindow.moc"
