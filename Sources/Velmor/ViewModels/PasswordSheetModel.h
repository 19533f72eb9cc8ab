#pragma once

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

class EndpointDetailModel;

// The sheet that sets or replaces a permanent URL's visitor password. The password is
// kept only here and in the model's request body: never shown, logged or stored.
class PasswordSheetModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("opened by the detail screen")
    Q_PROPERTY(QString mode READ modeName CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString explanation READ explanation CONSTANT)
    Q_PROPERTY(QString secondaryButton READ secondaryButton CONSTANT)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(QString hoursText READ hoursText WRITE setHoursText NOTIFY hoursChanged)
    Q_PROPERTY(bool isSaving READ isSaving NOTIFY isSavingChanged)
    Q_PROPERTY(QString errorMessage READ errorText NOTIFY errorMessageChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorMessageChanged)

public:
    enum class Mode { set, change };
    static constexpr qint64 maxSessionHours = 8760; // 365 days

    PasswordSheetModel(Mode mode, qint64 initialHours, EndpointDetailModel *model, QObject *parent = nullptr);

    Mode mode() const { return m_mode; }
    QString modeName() const { return m_mode == Mode::set ? QStringLiteral("set") : QStringLiteral("change"); }
    QString title() const;
    QString explanation() const;
    QString secondaryButton() const;

    const QString &password() const { return m_password; }
    void setPassword(const QString &text);
    qint64 hours() const { return m_hours; }
    void setHours(qint64 hours);
    // In the user's locale; a text that does not parse leaves the hours as they were.
    QString hoursText() const;
    void setHoursText(const QString &text);
    bool isSaving() const { return m_isSaving; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }

    // Checks the input, then sends it; on success the sheet asks to be closed.
    Q_INVOKABLE QFuture<void> save();

signals:
    void passwordChanged();
    void hoursChanged();
    void isSavingChanged();
    void errorMessageChanged();
    void dismissRequested();

private:
    QString errorText() const { return m_errorMessage.value_or(QString()); }
    bool hasError() const { return m_errorMessage.has_value(); }
    void setError(std::optional<QString> text);
    void setSaving(bool saving);

    Mode m_mode;
    QPointer<EndpointDetailModel> m_model;
    QString m_password;
    qint64 m_hours;
    bool m_isSaving = false;
    std::optional<QString> m_errorMessage;
};
