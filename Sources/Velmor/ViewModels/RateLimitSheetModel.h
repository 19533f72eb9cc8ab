#pragma once

#include "Models/RateLimitConfig.h"
#include "Models/RateLimitRule.h"

#include <QAbstractListModel>
#include <QFuture>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

class EndpointDetailModel;

// The editor of a permanent URL's overall limit and path rules. It works on its own copy;
// only a successful save reaches the model. Nothing is validated here: the portal says
// what it refuses, and every value goes out as typed (prefixes trimmed).
class RateLimitSheetModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("opened by the detail screen")
    Q_PROPERTY(QString overallText READ overallText WRITE setOverallText NOTIFY overallChanged)
    Q_PROPERTY(bool canAddRule READ canAddRule NOTIFY rulesChanged)
    Q_PROPERTY(int ruleCount READ ruleCount NOTIFY rulesChanged)
    Q_PROPERTY(bool isSaving READ isSaving NOTIFY isSavingChanged)
    Q_PROPERTY(QString errorMessage READ errorText NOTIFY errorMessageChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorMessageChanged)

public:
    enum Role { PathPrefixRole = Qt::UserRole + 1, LimitTextRole, RuleIDRole };
    static constexpr int maxAddedRules = 50;

    RateLimitSheetModel(const std::optional<RateLimitConfig> &config, EndpointDetailModel *model, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    qint64 overall() const { return m_overall; }
    void setOverall(qint64 value);
    QString overallText() const;
    void setOverallText(const QString &text);
    const QList<RateLimitRule> &rules() const { return m_rules; }
    int ruleCount() const { return static_cast<int>(m_rules.size()); }
    bool canAddRule() const { return m_rules.size() < maxAddedRules; }
    bool isSaving() const { return m_isSaving; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }

    // A new rule for "/" at 10 requests per second, while fewer than 50 are listed.
    Q_INVOKABLE void addRule();
    // Removes the row with this rule's identity only.
    Q_INVOKABLE void removeRule(int row);
    Q_INVOKABLE void setPathPrefix(int row, const QString &prefix);
    // In the user's locale; a text that does not parse leaves the limit as it was.
    Q_INVOKABLE void setLimitText(int row, const QString &text);
    Q_INVOKABLE QString limitText(int row) const;

    // Sends the limits; on success the sheet asks to be closed.
    Q_INVOKABLE QFuture<void> save();

signals:
    void overallChanged();
    void rulesChanged();
    void isSavingChanged();
    void errorMessageChanged();
    void dismissRequested();

private:
    QString errorText() const { return m_errorMessage.value_or(QString()); }
    bool hasError() const { return m_errorMessage.has_value(); }
    void setError(std::optional<QString> text);
    void setSaving(bool saving);

    QPointer<EndpointDetailModel> m_model;
    qint64 m_overall = 0;
    QList<RateLimitRule> m_rules;
    bool m_isSaving = false;
    std::optional<QString> m_errorMessage;
};
