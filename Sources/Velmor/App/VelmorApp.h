#pragma once

#include "Models/AppConfig.h"
#include "ViewModels/PortalStore.h"
#include "ViewModels/Session.h"
#include "ViewModels/TunnelManager.h"

#include <QObject>
#include <QPointer>

#include <memory>

class QQmlApplicationEngine;
class QQuickWindow;
class SingleInstance;
class TrayIcon;

// The application: the single-instance rule, the four shared objects for the life of the
// process, the main window. QML reaches the shared objects through the singleton "App" of
// the module Velmor.App (App.config, App.session, App.store, App.tunnels).
class VelmorApp : public QObject {
    Q_OBJECT
    Q_PROPERTY(AppConfig *config READ config CONSTANT)
    Q_PROPERTY(Session *session READ session CONSTANT)
    // Made when the main window's content is first built.
    Q_PROPERTY(PortalStore *store READ store NOTIFY storeChanged)
    // Made by the first window or panel that needs it.
    Q_PROPERTY(TunnelManager *tunnels READ tunnels NOTIFY tunnelsChanged)

public:
    // The program: exits 0 at once when a running instance accepts to activate.
    static int main(int argc, char **argv);

    ~VelmorApp() override;

    AppConfig *config() const { return m_config; }
    Session *session() const { return m_session.get(); }
    PortalStore *store() const { return m_store.get(); }
    TunnelManager *tunnels() const { return m_tunnels.get(); }

    // Brings the main window to the front, building it again when it was closed.
    Q_INVOKABLE void openMainWindow();

    // Every orderly end goes through here: tunnels first, then the event loop.
    Q_INVOKABLE void quit();

signals:
    void storeChanged();
    void tunnelsChanged();

private:
    explicit VelmorApp(std::unique_ptr<SingleInstance> instance);

    // The tray icon's click: the menu-bar panel next to it, or away when it shows.
    void toggleMenuBarPanel();

    PortalStore &ensureStore();
    TunnelManager &ensureTunnels();
    void stopAllTunnels();

    std::unique_ptr<SingleInstance> m_instance;
    AppConfig *m_config = nullptr;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<PortalStore> m_store;
    std::unique_ptr<TunnelManager> m_tunnels;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QPointer<QQuickWindow> m_window;
    std::unique_ptr<TrayIcon> m_tray;
    QPointer<QQuickWindow> m_panel;
};
