/*
 * Starts the program and owns its objects from start to end. The static main first tries to hand
 * over to a running instance, then sets up TLS, style and icons, builds one VelmorApp on the stack
 * and enters the event loop. Store and tunnels are made lazily through the ensure methods, which
 * the window openers call before loading QML that may read them. Ends through quit, aboutToQuit
 * and the destructor all reach stopAllTunnels, so stopping must tolerate repeated calls.
 */
#include "App/VelmorApp.h"

#include "Models/AppConfig.h"
#include "Services/SingleInstance.h"
#include "Services/TrayIcon.h"
#include "Support/BuildSettings.h"
#include "Support/TerminationSignals.h"
#include "Support/WindowLifetime.h"
#include "ViewModels/PortalStore.h"
#include "ViewModels/Session.h"

#include <QApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>

// Statically linked QML modules need these references; without them the linker may drop the
// plugins and their types would not be found.
Q_IMPORT_QML_PLUGIN(Velmor_CorePlugin)
Q_IMPORT_QML_PLUGIN(Velmor_ViewsPlugin)

namespace {

const QUrl mainWindowURL(QStringLiteral("qrc:/qt/qml/Velmor/Views/MainWindow.qml"));
const QUrl menuBarPanelURL(QStringLiteral("qrc:/qt/qml/Velmor/Views/MenuBarPanel.qml"));

// For development and test stacks only: a portal with a CA of its own. Qt's TLS reads no
// certificate variables, and a user's normal run never sets this one.
void trustTestCertificates()
{
    // Runs before any window is loaded, because a changed default TLS configuration reaches only
    // connections set up afterwards. An unset or empty variable leaves the defaults untouched.
    const QByteArray path = qgetenv("VELMOR_TEST_CA_FILE");
    if (path.isEmpty())
        return;
    const auto certificates = QSslCertificate::fromPath(QString::fromLocal8Bit(path));
    if (certificates.isEmpty()) {
        std::fprintf(stderr, "Velmor: VELMOR_TEST_CA_FILE names no readable certificate: %s\n", path.constData());
        return;
    }
    // Starts from a copy of the current default and adds to it, so the authorities already
    // configured stay in force.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(tls);
    std::fprintf(stderr, "Velmor: also trusting the test certificates in %s\n", path.constData());
}

} // namespace

int VelmorApp::main(int argc, char **argv)
{
    QApplication application(argc, argv);
    // Organisation and application name must be set before the VelmorApp constructor calls
    // AppConfig::shared(), whose default QSettings picks its storage place from them.
    QApplication::setOrganizationName(QStringLiteral("Velmor"));
    QApplication::setApplicationName(QStringLiteral("Velmor"));
    QApplication::setApplicationDisplayName(QStringLiteral("Velmor"));
    QApplication::setDesktopFileName(BuildSettings::bundleIdentifier());

    // Single instance: a running one that accepts to come forward ends this start.
    std::unique_ptr<SingleInstance> instance;
    const QString identifier = BuildSettings::bundleIdentifier();
    // Without an identifier there is no server name, so the whole rule is skipped and the
    // VelmorApp constructor receives a null instance.
    if (!identifier.isEmpty()) {
        const QString name = SingleInstance::serverName(identifier);
        if (SingleInstance::activateRunning(name))
            return 0;
        // Reached only when no running instance took over. A failed listen is reported but does
        // not stop the start; later starts then cannot reach this one.
        instance = std::make_unique<SingleInstance>(name);
        if (!instance->listen())
            std::fprintf(stderr, "Velmor: cannot listen for later starts: %s\n",
                         qPrintable(instance->errorString()));
    }

    trustTestCertificates();
    // The style has to be chosen before the first QML that imports Qt Quick Controls is loaded,
    // and a style already selected is kept.
    if (QQuickStyle::name().isEmpty())
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
    // "hicolor" is only the fallback theme of the icon specification, so it counts as no theme
    // chosen.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor"))
        QIcon::setThemeName(QStringLiteral("Adwaita"));

    // Declared after the QApplication, so it is destroyed first and its windows and engine go
    // while the application object still exists.
    VelmorApp velmor(std::move(instance));
    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::received, &velmor, &VelmorApp::quit);
    // The application's own quit, the last window closed, or a signal: tunnels stop first.
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &velmor, &VelmorApp::stopAllTunnels);

    velmor.openMainWindow();
    return application.exec();
}

VelmorApp::VelmorApp(std::unique_ptr<SingleInstance> instance)
    : m_instance(std::move(instance)), m_config(&AppConfig::shared()), m_session(std::make_unique<Session>(*m_config))
{
    if (m_instance)
        connect(m_instance.get(), &SingleInstance::activationRequested, this, &VelmorApp::openMainWindow);
    m_engine = std::make_unique<QQmlApplicationEngine>();
    // Registration must come before any component is created, since the QML reaches the shared
    // objects through this singleton.
    qmlRegisterSingletonInstance("Velmor.App", 1, 0, "App", this);

    m_tray = std::make_unique<TrayIcon>();
    if (m_tray->isAvailable()) {
        // With a tray icon the application stays when its main window closes.
        QApplication::setQuitOnLastWindowClosed(false);
        connect(m_tray.get(), &TrayIcon::activated, this, &VelmorApp::toggleMenuBarPanel);
    }
}

VelmorApp::~VelmorApp()
{
    // Windows go before the objects they bind to.
    delete m_window;
    delete m_panel;
    m_engine.reset();
    stopAllTunnels();
}

PortalStore &VelmorApp::ensureStore()
{
    // The signal is emitted after the pointer is set, so a QML binding that reads App.store again
    // on storeChanged gets the new object instead of null.
    if (!m_store) {
        m_store = std::make_unique<PortalStore>(*m_session);
        emit storeChanged();
    }
    return *m_store;
}

TunnelManager &VelmorApp::ensureTunnels()
{
    // Its creation loads the saved tunnels; none is started.
    if (!m_tunnels) {
        m_tunnels = std::make_unique<TunnelManager>();
        emit tunnelsChanged();
    }
    return *m_tunnels;
}

void VelmorApp::stopAllTunnels()
{
    // Before the first window or panel there is no manager, and one is not created just to be
    // stopped.
    if (m_tunnels)
        m_tunnels->stopAll();
}

void VelmorApp::quit()
{
    // Stops the tunnels before the event loop is asked to end; the aboutToQuit connection then
    // calls the same method again.
    stopAllTunnels();
    QCoreApplication::quit();
}

void VelmorApp::openMainWindow()
{
    if (!m_window) {
        // Both objects must exist before the component is created, or bindings evaluated during
        // creation would find App.store and App.tunnels null.
        ensureStore();
        ensureTunnels();
        QQmlComponent component(m_engine.get(), mainWindowURL);
        QObject *object = component.create();
        // The cast gives null both when creation failed and when the root object is not a window;
        // in the second case the object still has to be deleted here.
        m_window = qobject_cast<QQuickWindow *>(object);
        if (!m_window) {
            std::fprintf(stderr, "Velmor: the main window did not load:\n%s\n", qPrintable(component.errorString()));
            delete object;
            QCoreApplication::exit(1);
            return;
        }
        // A closed window is gone; the next activation builds it anew.
        deleteWhenHidden(m_window);
    }
    // Clears just the minimized bit, so a window that was minimized and maximized comes back
    // maximized.
    if (m_window->windowStates() & Qt::WindowMinimized)
        m_window->setWindowStates(m_window->windowStates() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
}

void VelmorApp::toggleMenuBarPanel()
{
    if (!m_panel) {
        // The panel path creates only the tunnels; App.store stays null until the main window is
        // first opened.
        ensureTunnels();
        QQmlComponent component(m_engine.get(), menuBarPanelURL);
        QObject *object = component.create();
        m_panel = qobject_cast<QQuickWindow *>(object);
        if (!m_panel) {
            std::fprintf(stderr, "Velmor: the menu-bar panel did not load:\n%s\n", qPrintable(component.errorString()));
            delete object;
            return;
        }
    }
    // Unlike the main window, the panel is kept when hidden and shown again on the next click, so
    // its QML state survives.
    if (m_panel->isVisible()) {
        m_panel->hide();
        return;
    }
    // The position is worked out on each showing, from the panel's current size.
    m_panel->setPosition(m_tray->panelPosition(m_panel->size()));
    m_panel->show();
    m_panel->raise();
    m_panel->requestActivate();
}
