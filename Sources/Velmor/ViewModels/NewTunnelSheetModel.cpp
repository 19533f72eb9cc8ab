/*
 * Collects a target, a name and a kind of public URL, and adds a tunnel built from them to the
 * manager. The setters that affect validity recompute canCreate; next() then either adds the
 * tunnel at once or opens a confirmation, which registers the hostname first. The actual adding
 * works on a Draft, a copy of the inputs, so that a registration finishing after the sheet is
 * destroyed can still add its tunnel. The store must be set before appear() can load anything or
 * next() can act.
 */
#include "ViewModels/NewTunnelSheetModel.h"

#include "Models/AppConfig.h"
#include "ViewModels/EndpointConfirmationModel.h"
#include "ViewModels/HostnameChoice.h"
#include "ViewModels/HostnameFieldModel.h"
#include "ViewModels/PortalStore.h"
#include "ViewModels/Session.h"
#include "ViewModels/TunnelManager.h"

#include <QFileInfo>
#include <QUuid>

#include <limits>

NewTunnelSheetModel::NewTunnelSheetModel(QObject *parent) : QObject(parent) {}

NewTunnelSheetModel::NewTunnelSheetModel(TunnelManager &tunnels, PortalStore &store, Session &session,
                                         AppConfig &config, std::optional<QString> preselectedHostname,
                                         QObject *parent)
    : QObject(parent), m_preselectedHostname(std::move(preselectedHostname))
{
    setTunnels(&tunnels);
    setStore(&store);
    setSession(&session);
    setConfig(&config);
}

NewTunnelSheetModel::~NewTunnelSheetModel()
{
    // The load is tied to the sheet; what the store already applied stays.
    m_contextLoad.cancel();
    // A running registration shares m_orphan. The inputs as they stand now are left there, and its
    // continuation, finding the sheet gone, adds the tunnel from them. Otherwise the slot stays
    // empty.
    if (m_isCreating)
        *m_orphan = draft();
}

void NewTunnelSheetModel::setTunnels(TunnelManager *tunnels)
{
    if (tunnels == m_tunnels)
        return;
    m_tunnels = tunnels;
    emit sharedChanged();
}

void NewTunnelSheetModel::setStore(PortalStore *store)
{
    if (store == m_store || m_store) // one store for the life of the sheet
        return;
    m_store = store;
    // The hostname field needs the store, so it exists only from here on. Code that uses it checks
    // m_store first.
    m_newHostname = new HostnameFieldModel(*store, this);
    // The picker's entries, its index and the caption all derive from the endpoint list.
    // canCreate() does not: it looks at the chosen hostname, not at whether the list holds it.
    connect(store, &PortalStore::endpointsChanged, this, [this] {
        emit existingEntriesChanged();
        emit existingHostnameChanged(); // its index may have moved
        emit urlModeCaptionChanged();
    });
    emit sharedChanged();
    emit existingEntriesChanged();
    emit urlModeCaptionChanged();
}

void NewTunnelSheetModel::setSession(Session *session)
{
    if (session == m_session)
        return;
    m_session = session;
    emit sharedChanged();
}

void NewTunnelSheetModel::setConfig(AppConfig *config)
{
    if (config == m_config)
        return;
    m_config = config;
    emit sharedChanged();
}

QVariant NewTunnelSheetModel::preselectedHostnameValue() const
{
    return m_preselectedHostname ? QVariant(*m_preselectedHostname) : QVariant();
}

void NewTunnelSheetModel::setPreselectedHostnameValue(const QVariant &value)
{
    // Both undefined and null from QML clear the preselection. The value takes effect in appear(),
    // so it must be set before that.
    m_preselectedHostname = value.isValid() && !value.isNull() ? std::optional<QString>(value.toString()) : std::nullopt;
    emit sharedChanged();
}

QString NewTunnelSheetModel::creationFallbackText()
{
    return QStringLiteral("Could not create that permanent URL.");
}

void NewTunnelSheetModel::setName(const QString &value)
{
    if (value == m_name)
        return;
    m_name = value;
    // Validity is not recomputed, because an empty name is allowed; add() finds a substitute.
    emit nameChanged();
}

void NewTunnelSheetModel::setKind(TunnelKind kind)
{
    if (kind == m_kind)
        return;
    m_kind = kind;
    emit kindChanged();
    updateCanCreate();
}

void NewTunnelSheetModel::setKindIndex(int index)
{
    // Other indexes, such as the -1 of a picker without a selection, are ignored rather than cast
    // to a kind that does not exist.
    if (index == int(TunnelKind::port) || index == int(TunnelKind::folder))
        setKind(TunnelKind(index));
}

void NewTunnelSheetModel::setPort(const QString &value)
{
    if (value == m_port)
        return;
    m_port = value;
    emit portChanged();
    updateCanCreate();
}

void NewTunnelSheetModel::setFolderPath(const QString &value)
{
    if (value == m_folderPath)
        return;
    m_folderPath = value;
    emit folderPathChanged();
    updateCanCreate();
}

QStringList NewTunnelSheetModel::urlModeLabels()
{
    // setUrlModeIndex() casts the picker's index to PublicURLMode, so these labels must stay in
    // the order of the enum's values.
    return {QStringLiteral("Temporary URL"), QStringLiteral("Existing Permanent URL"), QStringLiteral("New Permanent URL")};
}

QStringList NewTunnelSheetModel::kindLabels()
{
    // The order must match the values of TunnelKind, which setKindIndex() casts to.
    return {QStringLiteral("Local Port"), QStringLiteral("Folder")};
}

QVariantMap NewTunnelSheetModel::texts()
{
    return {
        {QStringLiteral("title"), QStringLiteral("New Tunnel")},
        {QStringLiteral("expose"), QStringLiteral("Expose")},
        {QStringLiteral("portLabel"), QStringLiteral("Local Port")},
        {QStringLiteral("portPlaceholder"), QStringLiteral("3000")},
        {QStringLiteral("folderLabel"), QStringLiteral("Folder")},
        {QStringLiteral("folderPlaceholder"), QStringLiteral("/path/to/folder")},
        {QStringLiteral("chooseFolder"), QStringLiteral("Choose\u2026")},
        {QStringLiteral("nameLabel"), QStringLiteral("Name")},
        {QStringLiteral("namePlaceholder"), QStringLiteral("My tunnel")},
        {QStringLiteral("publicURL"), QStringLiteral("Public URL")},
        {QStringLiteral("permanentURL"), QStringLiteral("Permanent URL")},
        {QStringLiteral("startImmediately"), QStringLiteral("Start immediately")},
        {QStringLiteral("cancel"), QStringLiteral("Cancel")},
        {QStringLiteral("create"), QStringLiteral("Create")},
    };
}

void NewTunnelSheetModel::setUrlMode(PublicURLMode mode)
{
    if (mode == m_urlMode)
        return;
    m_urlMode = mode; // the other modes' inputs stay as they are
    // An error from the mode being left would not fit the new one.
    setErrorMessage(std::nullopt);
    emit urlModeChanged();
    emit urlModeCaptionChanged();
    updateCanCreate();
}

void NewTunnelSheetModel::setUrlModeIndex(int index)
{
    // Takes new_ as the highest value; a mode added after it would be ignored until this bound
    // moves.
    if (index >= 0 && index <= int(PublicURLMode::new_))
        setUrlMode(PublicURLMode(index));
}

// The one filter behind the picker's entries, the index getter and the index setter, so that their
// positions agree.
QList<Endpoint> NewTunnelSheetModel::registeredEndpoints() const
{
    QList<Endpoint> registered;
    if (!m_store)
        return registered;
    for (const Endpoint &e : m_store->endpoints())
        if (!e.ephemeral)
            registered.append(e);
    return registered;
}

bool NewTunnelSheetModel::showsExistingPicker() const
{
    return m_urlMode == PublicURLMode::existing && !registeredEndpoints().isEmpty();
}

QString NewTunnelSheetModel::urlModeCaption() const
{
    switch (m_urlMode) {
    case PublicURLMode::temporary:
        return QStringLiteral("A temporary URL is assigned each time this tunnel starts and changes every time. Free.");
    case PublicURLMode::existing:
        return showsExistingPicker() ? QStringLiteral("It stays the same every time you share on it.")
                                     : QStringLiteral("No permanent URLs yet. Choose New Permanent URL to add one.");
    case PublicURLMode::new_:
        return QStringLiteral("Added to your account as a permanent URL, so it stays the same every time.");
    }
    return {};
}

QStringList NewTunnelSheetModel::existingEntries() const
{
    // The prompt takes entry 0, so the endpoint at position i is shown at i + 1.
    QStringList entries{QStringLiteral("Choose a permanent URL")};
    for (const Endpoint &e : registeredEndpoints())
        entries.append(e.hostname);
    return entries;
}

int NewTunnelSheetModel::existingIndex() const
{
    if (!m_existingHostname)
        return 0;
    const QList<Endpoint> registered = registeredEndpoints();
    for (qsizetype i = 0; i < registered.size(); ++i)
        if (registered[i].hostname == *m_existingHostname)
            return int(i) + 1;
    // The chosen hostname is not in the list, for instance a preselected one before the list has
    // loaded. It is kept, and the index is announced again when the endpoints change.
    return -1;
}

void NewTunnelSheetModel::setExistingIndex(int index)
{
    const QList<Endpoint> registered = registeredEndpoints();
    // An index equal to the size is valid because of the prompt: with two endpoints 0 to 2 are
    // accepted, 2 picks registered[1], and 3 is ignored.
    if (index < 0 || index > registered.size())
        return;
    setExistingHostname(index == 0 ? std::nullopt : std::optional<QString>(registered[index - 1].hostname));
}

void NewTunnelSheetModel::setExistingHostname(std::optional<QString> hostname)
{
    if (hostname == m_existingHostname)
        return;
    m_existingHostname = std::move(hostname);
    emit existingHostnameChanged();
    updateCanCreate();
}

void NewTunnelSheetModel::setStartImmediately(bool value)
{
    if (value == m_startImmediately)
        return;
    m_startImmediately = value;
    emit startImmediatelyChanged();
}

void NewTunnelSheetModel::setErrorMessage(std::optional<QString> text)
{
    if (text == m_errorMessage)
        return;
    m_errorMessage = std::move(text);
    emit errorMessageChanged();
}

void NewTunnelSheetModel::setCreating(bool creating)
{
    if (creating == m_isCreating)
        return;
    m_isCreating = creating;
    emit isCreatingChanged();
}

void NewTunnelSheetModel::setConfirming(std::optional<QString> hostname)
{
    if (hostname == m_confirming)
        return;
    m_confirming = std::move(hostname);
    // A confirmation left behind may still be finishing its task: it goes once control
    // is back in the event loop, and its late results are dropped.
    if (m_confirmation)
        m_confirmation->deleteLater();
    // Cleared even when no new confirmation follows, so passing nullopt leads back to the form.
    m_confirmation = nullptr;
    if (m_confirming && m_store) {
        const QString confirmed = *m_confirming;
        // The callbacks may be run after the sheet is gone, so they hold a guarded pointer instead
        // of this.
        QPointer<NewTunnelSheetModel> self(this);
        m_confirmation = new EndpointConfirmationModel(
            *m_store, confirmed, m_newHostname->choice().customDomain.has_value(),
            [self] {
                if (self)
                    self->setConfirming(std::nullopt);
            },
            [self, confirmed] { return self ? self->registerAndCreate(confirmed) : QtFuture::makeReadyFuture(); },
            this);
    }
    emit confirmingChanged();
}

// Accepts an optional sign followed by ASCII digits alone, as long as the number fits a signed
// 64-bit integer.
bool NewTunnelSheetModel::isPortText(const QString &text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Covers both the empty text and a lone sign, neither of which has a digit.
    if (i == text.size())
        return false;
    // Accumulated as a negative number so that the lowest value fits too.
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return false;
        const int digit = c - u'0';
        // Tests for overflow before it can happen. Division rounds toward zero, so the limit is
        // exact: at -922337203685477580 a digit 8 still passes and gives the lowest value, while a
        // digit 9 moves the limit to -922337203685477579 and is refused.
        if (value < (std::numeric_limits<qint64>::min() + digit) / 10)
            return false;
        // "42" goes from 0 to -4 to -42.
        value = value * 10 - digit;
    }
    // The lowest value has no positive counterpart, so 9223372036854775808 is accepted only with a
    // minus sign.
    return negative || value != std::numeric_limits<qint64>::min();
}

bool NewTunnelSheetModel::canCreate() const
{
    const bool targetValid = m_kind == TunnelKind::folder
        ? !trimmedHorizontally(m_folderPath).isEmpty()
        : !trimmedHorizontally(m_port).isEmpty() && isPortText(m_port);
    if (!targetValid)
        return false;
    // Only the existing mode needs a choice here. A new hostname is not judged until next(), which
    // shows the problem as an error line.
    return m_urlMode != PublicURLMode::existing || m_existingHostname.has_value();
}

void NewTunnelSheetModel::updateCanCreate()
{
    // m_canCreate holds the value announced last, so typing on in a valid port emits nothing.
    const bool now = canCreate();
    if (now == m_canCreate)
        return;
    m_canCreate = now;
    emit canCreateChanged();
}

void NewTunnelSheetModel::appear()
{
    // A second call must not overwrite what the user has chosen since, nor start another load.
    if (m_appeared)
        return;
    m_appeared = true;
    if (m_preselectedHostname) {
        setUrlMode(PublicURLMode::existing);
        setExistingHostname(m_preselectedHostname);
    }
    if (m_store)
        m_contextLoad = m_store->loadEndpointCreationContext();
}

void NewTunnelSheetModel::next()
{
    // An open confirmation or a running registration blocks a second pass, which would otherwise
    // add another tunnel.
    if (!canCreate() || m_isCreating || m_confirming || !m_store)
        return;
    setErrorMessage(std::nullopt);
    switch (m_urlMode) {
    case PublicURLMode::temporary:
        // An empty hostname in the config stands for a temporary URL.
        addTunnel(QString());
        return;
    case PublicURLMode::existing:
        if (m_existingHostname)
            addTunnel(*m_existingHostname);
        return;
    case PublicURLMode::new_:
        break;
    }
    const HostnameResolution resolved = m_newHostname->choice().resolve(m_store->tunnelBaseDomain());
    if (!resolved.ok()) {
        setErrorMessage(resolved.error().message);
        return;
    }
    const QString hostname = resolved.hostname();
    for (const Endpoint &e : m_store->endpoints()) {
        // Case is ignored as in DNS, so App.example.com matches a listed app.example.com.
        if (e.hostname.compare(hostname, Qt::CaseInsensitive) == 0) {
            addTunnel(hostname); // already on the account: nothing to create or pay
            return;
        }
    }
    setConfirming(hostname);
}

QFuture<void> NewTunnelSheetModel::registerAndCreate(const QString &hostname)
{
    if (!m_store)
        return QtFuture::makeReadyFuture();
    // Set before the request, so a sheet destroyed while it runs knows to leave its draft.
    setCreating(true);
    QPointer<NewTunnelSheetModel> self(this);
    QPointer<PortalStore> store = m_store;
    // Not tied to the sheet: the creation ends as it would with the sheet still there.
    return m_store->createEndpoint(hostname, m_name)
        .then([self, store, hostname, orphan = m_orphan](const std::optional<Endpoint> &created) {
            // The lambda holds its own copy of the shared slot, which therefore outlives the
            // sheet. If the registration failed there is nobody left to tell, and nothing is
            // added.
            if (!self) {
                if (created && *orphan)
                    add(**orphan, hostname);
                return;
            }
            if (!created) {
                // The fallback text serves both a store without an error and a store that is gone.
                self->setErrorMessage(store ? store->lastError().value_or(creationFallbackText())
                                            : creationFallbackText());
                self->setConfirming(std::nullopt);
            } else {
                self->addTunnel(hostname);
            }
            // Comes after dismissRequested on success, so a handler has to delete the sheet with
            // deleteLater(). By the time that happens the flag is off and no draft is left behind.
            self->setCreating(false);
        });
}

NewTunnelSheetModel::Draft NewTunnelSheetModel::draft() const
{
    return {m_kind, m_port, m_folderPath, m_name, m_startImmediately, m_tunnels, m_session, m_config};
}

// Works on the draft alone, never on a sheet, so it can run after the sheet is destroyed.
void NewTunnelSheetModel::add(const Draft &draft, const QString &hostname)
{
    if (!draft.tunnels)
        return;
    const QString target = draft.kind == TunnelKind::port ? trimmedHorizontally(draft.port) : draft.folderPath;
    // The typed name wins, then the hostname, then the target: port 3000 with neither name nor
    // hostname is called "3000".
    const QString name = !draft.name.isEmpty() ? draft.name : !hostname.isEmpty() ? hostname : target;
    const TunnelConfig config{QUuid::createUuid(), name, draft.kind, target, hostname};
    // The tunnel is added before any start, so without an API key or a config it is still added,
    // just not started.
    draft.tunnels->addTunnel(config);
    if (draft.startImmediately && draft.session && draft.session->apiKey() && draft.config)
        draft.tunnels->start(config, *draft.config, *draft.session->apiKey());
}

void NewTunnelSheetModel::addTunnel(const QString &hostname)
{
    add(draft(), hostname);
    emit dismissRequested();
}

void NewTunnelSheetModel::chooseFolder(const QUrl &location)
{
    if (!location.isValid() || !location.isLocalFile())
        return;
    const QString path = location.toLocalFile();
    setFolderPath(path);
    if (m_name.isEmpty()) {
        // "/home/me/site" gives "site"; a path ending in a slash, such as "/", gives an empty last
        // part and the whole path is used. A name already typed is left alone.
        const QString last = QFileInfo(path).fileName();
        setName(last.isEmpty() ? path : last);
    }
}

void NewTunnelSheetModel::cancel()
{
    // Only asks to be closed. A registration under way goes on, and its tunnel is still added if
    // it succeeds.
    emit dismissRequested();
}
