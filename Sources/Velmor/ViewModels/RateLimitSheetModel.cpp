/*
 * Holds an editable copy of one overall limit and a list of path rules, serves the rules to a view
 * as rows, and hands both to the detail model on save. The constructor fills the copy from the
 * config, and the setters leave it and its signals alone when a value is unchanged. save() builds
 * a separate trimmed list, so the rows on screen stay as typed, and then turns the Boolean answer
 * into either a dismiss signal or an error text.
 */
#include "ViewModels/RateLimitSheetModel.h"

#include "Support/Async.h"
#include "Support/LocaleInteger.h"
#include "ViewModels/EndpointDetailModel.h"

namespace {

// Blanks and tabs and the other Unicode space separators; line breaks stay.
QString trimSpaces(const QString &text)
{
    // A tab is a control character and not a space separator, so the category test alone would
    // miss it.
    const auto isSpace = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isSpace(text[start]))
        ++start;
    while (end > start && isSpace(text[end - 1]))
        --end;
    // For " /api " start ends at 1 and end at 5, which gives "/api". In an all-blank text start
    // reaches end, the second loop does not run and the result is empty.
    return text.mid(start, end - start);
}

} // namespace

RateLimitSheetModel::RateLimitSheetModel(const std::optional<RateLimitConfig> &config, EndpointDetailModel *model,
                                         QObject *parent)
    : QAbstractListModel(parent), m_model(model)
{
    // A limit absent from the config becomes 0 here, and save() sends that 0 unless the user
    // changes it.
    if (config) {
        m_overall = config->requestsPerSecond.value_or(0);
        m_rules = config->rules.value_or(QList<RateLimitRule>());
    }
}

int RateLimitSheetModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rules.size());
}

QVariant RateLimitSheetModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rules.size())
        return {};
    const RateLimitRule &rule = m_rules[index.row()];
    switch (role) {
    case PathPrefixRole:
        return rule.pathPrefix;
    case LimitTextRole:
        return LocaleInteger::text(rule.requestsPerSecond);
    case RuleIDRole:
        return rule.id.toString(QUuid::WithoutBraces);
    default:
        return {};
    }
}

QHash<int, QByteArray> RateLimitSheetModel::roleNames() const
{
    return {{PathPrefixRole, "pathPrefix"}, {LimitTextRole, "limitText"}, {RuleIDRole, "ruleID"}};
}

void RateLimitSheetModel::setOverall(qint64 value)
{
    if (m_overall == value)
        return;
    m_overall = value;
    emit overallChanged();
}

QString RateLimitSheetModel::overallText() const { return LocaleInteger::text(m_overall); }

void RateLimitSheetModel::setOverallText(const QString &text)
{
    if (const auto parsed = LocaleInteger::parse(text))
        setOverall(*parsed);
}

void RateLimitSheetModel::addRule()
{
    if (!canAddRule())
        return;
    const int row = ruleCount();
    // The new row's index is the count before the append, so with three rules it is 3. Views must
    // be told before the list grows.
    beginInsertRows({}, row, row);
    m_rules.append(RateLimitRule(QStringLiteral("/"), 10));
    endInsertRows();
    emit rulesChanged();
}

void RateLimitSheetModel::removeRule(int row)
{
    if (row < 0 || row >= m_rules.size())
        return;
    // Copied by value, because the row it is read from disappears during the loop.
    const QUuid id = m_rules[row].id;
    // Runs from the end so that a removal does not shift rows still to be checked. Each row
    // carrying this id goes, in a begin/end pair of its own.
    for (int i = ruleCount() - 1; i >= 0; --i) {
        if (m_rules[i].id != id)
            continue;
        beginRemoveRows({}, i, i);
        m_rules.removeAt(i);
        endRemoveRows();
    }
    emit rulesChanged();
}

void RateLimitSheetModel::setPathPrefix(int row, const QString &prefix)
{
    if (row < 0 || row >= m_rules.size() || m_rules[row].pathPrefix == prefix)
        return;
    m_rules[row].pathPrefix = prefix;
    emit dataChanged(index(row), index(row), {PathPrefixRole});
}

void RateLimitSheetModel::setLimitText(int row, const QString &text)
{
    if (row < 0 || row >= m_rules.size())
        return;
    const auto parsed = LocaleInteger::parse(text);
    if (!parsed || *parsed == m_rules[row].requestsPerSecond)
        return;
    m_rules[row].requestsPerSecond = *parsed;
    emit dataChanged(index(row), index(row), {LimitTextRole});
}

QString RateLimitSheetModel::limitText(int row) const
{
    return row >= 0 && row < m_rules.size() ? LocaleInteger::text(m_rules[row].requestsPerSecond) : QString();
}

void RateLimitSheetModel::setError(std::optional<QString> text)
{
    if (m_errorMessage == text)
        return;
    m_errorMessage = std::move(text);
    emit errorMessageChanged();
}

void RateLimitSheetModel::setSaving(bool saving)
{
    if (m_isSaving == saving)
        return;
    m_isSaving = saving;
    emit isSavingChanged();
}

QFuture<void> RateLimitSheetModel::save()
{
    // A call during a running save gets a finished future, not the future of that save.
    if (m_isSaving)
        return QtFuture::makeReadyFuture();
    // Cleared before the model is checked, so an old error goes even when the detail model no
    // longer exists.
    setError(std::nullopt);
    if (!m_model)
        return QtFuture::makeReadyFuture();
    setSaving(true);
    QList<RateLimitRule> sent;
    // Only the prefix and the limit are passed on; the row's id is not.
    for (const RateLimitRule &rule : m_rules)
        sent.append(RateLimitRule(trimSpaces(rule.pathPrefix), rule.requestsPerSecond));
    return Async::then(this, m_model->setRateLimit(m_overall, sent), [this](bool ok) {
        if (ok) {
            emit dismissRequested();
        } else if (m_model) {
            // The text is taken over before the model's own copy is cleared, so the failure shows
            // in this sheet.
            setError(m_model->errorMessage().value_or(QStringLiteral("Could not save rate limits.")));
            m_model->clearErrorMessage();
        }
        // Reached on every outcome, also when the detail model was destroyed while the save ran; a
        // failure then leaves no text.
        setSaving(false);
    });
}
