#pragma once

#include "ViewModels/PortalStore.h"
#include "ViewModels/Session.h"
#include "ViewModels/SidebarItem.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

// The split view's state: the sidebar selection and the fetches tied to the view's life.
// Made by RootModel each time the window switches to the split view.
class MainSplitModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by RootModel")
    // -1 while the user has cleared the selection.
    Q_PROPERTY(int selection READ selection WRITE setSelection NOTIFY selectionChanged)
    // What the detail column shows: the selection, else the tunnel list.
    Q_PROPERTY(int detailItem READ detailItem NOTIFY selectionChanged)
    Q_PROPERTY(QString detailTitle READ detailTitle NOTIFY selectionChanged)
    // The detail screen's QML file, beside the split view's own.
    Q_PROPERTY(QString detailScreen READ detailScreen NOTIFY selectionChanged)

public:
    // Starts at "Tunnels" and fetches the account and both lists at once.
    MainSplitModel(Session &session, PortalStore &store, QObject *parent = nullptr);

    int selection() const { return m_selection; }
    void setSelection(int item);
    int detailItem() const;
    QString detailTitle() const;
    QString detailScreen() const;

    // The application became active: the account is fetched again unless it is fresh.
    Q_INVOKABLE void applicationBecameActive();

    static constexpr double activationMaxAgeSeconds = 60;

signals:
    void selectionChanged();

private:
    Session &m_session;
    PortalStore &m_store;
    int m_selection = SidebarItem::tunnels;
};

// The main window's content: the sign-in screen while the session has no key, the split
// view while it has one. Each switch to the split view makes a new MainSplitModel, so a
// sign-out forgets the selection.
class RootModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Session *session READ session WRITE setSession NOTIFY sessionChanged)
    Q_PROPERTY(PortalStore *store READ store WRITE setStore NOTIFY storeChanged)
    Q_PROPERTY(bool showsSplitView READ showsSplitView NOTIFY showsSplitViewChanged)
    // Present exactly while showsSplitView is true.
    Q_PROPERTY(MainSplitModel *splitModel READ splitModel NOTIFY showsSplitViewChanged)

public:
    explicit RootModel(QObject *parent = nullptr);
    ~RootModel() override;

    Session *session() const { return m_session; }
    void setSession(Session *session);
    PortalStore *store() const { return m_store; }
    void setStore(PortalStore *store);

    bool showsSplitView() const { return m_split != nullptr; }
    MainSplitModel *splitModel() const { return m_split; }

signals:
    void sessionChanged();
    void storeChanged();
    void showsSplitViewChanged();

private:
    void choose();

    QPointer<Session> m_session;
    QPointer<PortalStore> m_store;
    MainSplitModel *m_split = nullptr;
    QMetaObject::Connection m_keyWatch;
};
