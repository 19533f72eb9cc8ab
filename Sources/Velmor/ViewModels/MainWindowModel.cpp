/*
 * Chooses between the sign-in screen and the split view, and holds the latter's selection. A new
 * session, store or API key leads to RootModel::choose(), which creates or drops the
 * MainSplitModel; creating one also starts its fetches.
 */
#include "ViewModels/MainWindowModel.h"

#include "ViewModels/PortalStore.h"
#include "ViewModels/Session.h"

MainSplitModel::MainSplitModel(Session &session, PortalStore &store, QObject *parent)
    : QObject(parent), m_session(session), m_store(store)
{
    // Both start at once; their outcomes reach the screens through the shared state.
    (void)m_session.refreshAccount();
    (void)m_store.refreshAll();
}

void MainSplitModel::setSelection(int item)
{
    // The range test relies on tunnels being the lowest and settings the highest item value;
    // anything outside clears the selection.
    const int value = (item >= SidebarItem::tunnels && item <= SidebarItem::settings) ? item : -1;
    if (value == m_selection)
        return;
    m_selection = value;
    emit selectionChanged();
}

int MainSplitModel::detailItem() const
{
    return m_selection < 0 ? int(SidebarItem::tunnels) : m_selection;
}

QString MainSplitModel::detailTitle() const
{
    return SidebarItem::rawValue(SidebarItem::Item(detailItem()));
}

QString MainSplitModel::detailScreen() const
{
    return SidebarItem::screenFile(SidebarItem::Item(detailItem()));
}

void MainSplitModel::applicationBecameActive()
{
    (void)m_session.refreshAccountIfStale(activationMaxAgeSeconds);
}

RootModel::RootModel(QObject *parent) : QObject(parent) {}

RootModel::~RootModel() = default;

void RootModel::setSession(Session *session)
{
    if (session == m_session)
        return;
    disconnect(m_keyWatch);
    m_session = session;
    if (m_session)
        m_keyWatch = connect(m_session, &Session::apiKeyChanged, this, &RootModel::choose);
    emit sessionChanged();
    choose();
}

void RootModel::setStore(PortalStore *store)
{
    if (store == m_store)
        return;
    m_store = store;
    emit storeChanged();
    choose();
}

void RootModel::choose()
{
    // Both objects are required because the split model keeps references to them.
    const bool wantSplit = m_session && m_store && m_session->hasAPIKey();
    // Replacing one key with another ends here, so the split model and its selection survive.
    if (wantSplit == showsSplitView())
        return;
    MainSplitModel *old = m_split;
    m_split = wantSplit ? new MainSplitModel(*m_session, *m_store, this) : nullptr;
    emit showsSplitViewChanged();
    // Deleted only after the signal, and then deferred, so bindings can move off the old model
    // before it goes.
    if (old)
        old->deleteLater();
}
