/*
 * Holds the input of a password form and turns it into one request on the endpoint detail model.
 * The setters signal only on a real change and accept values out of range; save() judges them,
 * first the password, then the hours, and only then raises the saving flag and sends both. The
 * outcome also arrives there: success asks for the sheet to close, failure brings the detail
 * model's error text into this sheet.
 */
#include "ViewModels/PasswordSheetModel.h"

#include "Support/Async.h"
#include "Support/LocaleInteger.h"
#include "ViewModels/EndpointDetailModel.h"

#include <QTextBoundaryFinder>

namespace {

// User-perceived characters, as typed.
qsizetype graphemes(const QString &text)
{
    // toNextBoundary() gives -1 once the end is passed, so an empty text counts 0. An "e" followed
    // by a combining accent counts 1, although its size() is 2.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

} // namespace

PasswordSheetModel::PasswordSheetModel(Mode mode, qint64 initialHours, EndpointDetailModel *model, QObject *parent)
    : QObject(parent), m_mode(mode), m_model(model), m_hours(initialHours)
{
}

QString PasswordSheetModel::title() const
{
    return m_mode == Mode::set ? QStringLiteral("Set Password") : QStringLiteral("Change Password");
}

QString PasswordSheetModel::explanation() const
{
    return m_mode == Mode::set ? QStringLiteral("Require visitors to enter a password before accessing this URL.")
                               : QStringLiteral("Enter a new password for this URL.");
}

QString PasswordSheetModel::secondaryButton() const
{
    return m_mode == Mode::set ? QStringLiteral("Skip for Now") : QStringLiteral("Cancel");
}

void PasswordSheetModel::setPassword(const QString &text)
{
    if (m_password == text)
        return;
    m_password = text;
    emit passwordChanged();
}

void PasswordSheetModel::setHours(qint64 hours)
{
    if (m_hours == hours)
        return;
    m_hours = hours;
    emit hoursChanged();
}

QString PasswordSheetModel::hoursText() const { return LocaleInteger::text(m_hours); }

void PasswordSheetModel::setHoursText(const QString &text)
{
    // No range check here: a parsed number outside 1 to 8760 is held until save() refuses it.
    if (const auto parsed = LocaleInteger::parse(text))
        setHours(*parsed);
}

void PasswordSheetModel::setError(std::optional<QString> text)
{
    if (m_errorMessage == text)
        return;
    m_errorMessage = std::move(text);
    emit errorMessageChanged();
}

void PasswordSheetModel::setSaving(bool saving)
{
    if (m_isSaving == saving)
        return;
    m_isSaving = saving;
    emit isSavingChanged();
}

QFuture<void> PasswordSheetModel::save()
{
    if (m_isSaving)
        return QtFuture::makeReadyFuture();
    if (graphemes(m_password) < 8) {
        setError(QStringLiteral("Password must be at least 8 characters."));
        return QtFuture::makeReadyFuture();
    }
    // Both limits are inclusive. The message spells them out, so a change to maxSessionHours must
    // be made there too.
    if (m_hours < 1 || m_hours > maxSessionHours) {
        setError(QStringLiteral("Session duration must be between 1 and 8760 hours."));
        return QtFuture::makeReadyFuture();
    }
    setError(std::nullopt);
    if (!m_model)
        return QtFuture::makeReadyFuture();
    setSaving(true);
    return Async::then(this, m_model->setPassword(m_password, m_hours), [this](bool ok) {
        if (ok) {
            emit dismissRequested();
        } else if (m_model) {
            // Copied before it is cleared, so the failure moves to this sheet and does not stay
            // behind in the detail model.
            setError(m_model->errorMessage().value_or(QStringLiteral("Error saving password.")));
            m_model->clearErrorMessage();
        }
        setSaving(false);
    });
}
