// The sign-in screen's model: the button while signing in, the error line, the portal
// field's Return.
#include "Models/AppConfig.h"
#include "ViewModels/LoginModel.h"
#include "ViewModels/Session.h"
#include "Await.h"
#include "FakeKeychain.h"
#include "FreshConfig.h"
#include "HttpStub.h"
#include "SignInBrowser.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {
const QString service = QStringLiteral("dev.velmor.Velmor");
}

class LoginModelTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    std::unique_ptr<AppConfig> m_config;
    // Shared with the KeychainStore inside the session, so a test can put in a key behind the
    // session's back and see when it is noticed.
    std::shared_ptr<FakeKeychain> m_keys;
    std::unique_ptr<HttpStub> m_portal;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<LoginModel> m_model;

private slots:
    void init()
    {
        m_config = freshConfig(m_dir);
        m_keys = std::make_shared<FakeKeychain>();
        m_portal = std::make_unique<HttpStub>();
        m_portal->on("GET /v1/account", 200, R"({"id":7,"name":"Ann Lee","email":"ann@example.org"})");
        // The portal address is set before the session exists, so the session starts on the stub's
        // address, for which the new fake keychain holds no key.
        m_config->setPortalURL(m_portal->baseURL());
        m_session = std::make_unique<Session>(*m_config, KeychainStore(service, m_keys), Session::Clock());
        m_model = std::make_unique<LoginModel>();
        m_model->setSession(m_session.get());
        m_model->setConfig(m_config.get());
    }

    void cleanup()
    {
        // The model was given a raw pointer to the session, so it has to go first.
        m_model.reset();
        m_session.reset();
    }

    void buttonWhileSigningIn()
    {
        SignInBrowser browser;
        browser.deny = true;
        QVERIFY(m_model->canSignIn());
        QVERIFY(!m_model->showsError());
        // Counts both ends of one attempt: busy turns on, then off, which makes 2. A second press
        // that started anything would raise the count.
        QSignalSpy states(m_model.get(), &LoginModel::isSigningInChanged);

        m_model->signIn();
        QVERIFY(m_model->isSigningIn());
        QVERIFY(!m_model->canSignIn());
        m_model->signIn(); // a second press while busy starts nothing
        QVERIFY(QTest::qWaitFor([&] { return !m_model->isSigningIn(); }, 10000));
        QCOMPARE(browser.opened, 1);
        QVERIFY(m_model->canSignIn());
        QCOMPARE(states.count(), 2);
        QVERIFY(m_model->showsError());
        QCOMPARE(m_model->errorText(), QStringLiteral("Sign-in was denied: access_denied"));

        // Starting again removes the text at once.
        browser.deny = false;
        m_portal->on("POST /oauth/token", 200, R"({"access_token":"vk_fresh"})");
        m_model->signIn();
        // Read before the event loop runs again, so signIn() itself has to clear the old text.
        QVERIFY(!m_model->showsError());
        QVERIFY(QTest::qWaitFor([&] { return m_session->hasAPIKey() && !m_model->isSigningIn(); }, 10000));
    }

    void portalReturnRereadsTheKeyring()
    {
        const QString other = QStringLiteral("https://other.example");
        // The key is stored under the other portal's slot before the address changes, so only a
        // missing keyring read can explain why the session has no key yet.
        m_keys->items.insert(FakeKeychain::slot(service, other), "vk_other");
        m_config->setPortalURL(other); // what typing does: no keyring read
        QTest::qWait(20);
        QVERIFY(!m_session->hasAPIKey());
        m_model->submitPortal();
        QVERIFY(QTest::qWaitFor([&] { return m_session->hasAPIKey(); }, 5000));
        // The key has been taken but no account reply has come in, so the status is still the one
        // for a fetch under way.
        QCOMPARE(m_session->accountStatus(), AccountStatus::checking());
    }
};

QTEST_MAIN(LoginModelTest)
#include "tst_loginmodel.moc"
