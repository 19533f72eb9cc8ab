/*
 * Turns the detail model's current data-transfer status into the section's texts, bar position and
 * flags, and carries the section's top-up and auto top-up actions back to that model. The free
 * functions work on one status or quote each and hold no state; the class methods call them only
 * after checking that a status, or a quote, is there, and give empty or zero values otherwise.
 * Nothing is cached from the status: the detail model's transferChanged is passed on as changed,
 * and the getters read afresh. Only the chosen size, the confirmation flag and the working flag
 * live here.
 */
#include "ViewModels/DataTransferSectionModel.h"

#include "Support/Async.h"
#include "Support/ByteFormat.h"
#include "Support/FixedNumber.h"
#include "ViewModels/EndpointDetailModel.h"

#include <QLocale>

namespace DataTransferTexts {

namespace {

// Takes the digits off from the lowest up and puts each in front. A negative n is never negated,
// because the most negative value has no positive counterpart; the remainder's sign is flipped
// instead. For -120 the remainders are 0, -2 and -1, which build "120" and then "-120".
QString decimal(__int128 n)
{
    // The loop below would produce no digit at all for zero.
    if (n == 0)
        return QStringLiteral("0");
    const bool negative = n < 0;
    QString digits;
    while (n != 0) {
        const int digit = static_cast<int>(n % 10);
        digits.prepend(QChar(u'0' + (negative ? -digit : digit)));
        n /= 10;
    }
    return negative ? u'-' + digits : digits;
}

} // namespace

QString usedText(const DataTransferStatus &s)
{
    QString text = ByteFormat::string(s.usedBytes) + QStringLiteral(" used of ") + ByteFormat::string(s.allowanceBytes)
        + QStringLiteral(" monthly allowance");
    if (s.creditBytes > 0)
        text += QStringLiteral(" + ") + ByteFormat::string(s.creditBytes) + QStringLiteral(" top-up credit");
    return text + u'.';
}

// With 3 bytes used, an allowance of 10 and a credit of 5, the result is 3 / 15 = 0.2. Use beyond
// the total is capped at 1, so the bar stays full.
double progress(const DataTransferStatus &s)
{
    qint64 sum = 0;
    // Past the 64-bit range the sum is only needed as a divisor, where a double does.
    const double total = __builtin_add_overflow(s.allowanceBytes, s.creditBytes, &sum)
        ? static_cast<double>(s.allowanceBytes) + static_cast<double>(s.creditBytes)
        : static_cast<double>(sum);
    // Also keeps the division below from dividing by zero.
    if (total < 1)
        return 0;
    return std::min(1.0, static_cast<double>(s.usedBytes) / total);
}

QString exhaustedText(const DataTransferStatus &s)
{
    QString text = QStringLiteral("This URL has used its ") + ByteFormat::string(s.allowanceBytes) + QStringLiteral(" allowance");
    if (s.creditBytes > 0)
        text += QStringLiteral(" and all ") + ByteFormat::string(s.creditBytes) + QStringLiteral(" of top-up credit");
    text += QStringLiteral(". ");
    // Both are needed: the sentence quotes the chunk size, which only the quote has. With auto
    // top-up on but no quote, the other sentence is shown.
    if (s.autoTopup && s.topup)
        text += QStringLiteral("Auto top-up will buy the next ") + QString::number(s.topup->chunkGB)
            + QStringLiteral(" GB within the hour — traffic keeps flowing.");
    else
        text += QStringLiteral(
            "Traffic keeps flowing, but anything not covered by a top-up is billed per GB after the month ends.");
    return text;
}

// The day is that of the user's time zone: a period ending at midnight UTC shows as the day before
// for a user west of UTC.
QString resetDate(const DataTransferStatus &s, const QLocale &locale)
{
    return locale.toString(s.periodEnd.toLocalTime().date(), QStringLiteral("MMM d"));
}

QString gigabytes(qint64 chunks, qint64 chunkGB)
{
    // One factor is widened before multiplying, so the product is formed in 128 bits, where any
    // two 64-bit values fit.
    return decimal(static_cast<__int128>(chunks) * chunkGB);
}

QString money(double amount) { return u'$' + fixedTwoDecimals(amount); }

// For 2 chunks of 10 GB at 5.00 each: "20 GB — $10.00".
QString sizeEntry(qint64 chunks, const TopupQuote &quote)
{
    return gigabytes(chunks, quote.chunkGB) + QStringLiteral(" GB — ") + money(static_cast<double>(chunks) * quote.chunkPrice);
}

QString autoTopupCaption(const TopupQuote &quote)
{
    return QStringLiteral("Buy ") + QString::number(quote.chunkGB) + QStringLiteral(" GB (") + money(quote.chunkPrice)
        + QStringLiteral(") whenever the allowance and credit run out. Applies to all your URLs.");
}

// Without a quote the size reads as 0 GB, and confirmAction likewise shows $0.00.
QString confirmTitle(qint64 chunks, const std::optional<TopupQuote> &quote)
{
    return QStringLiteral("Buy ") + gigabytes(chunks, quote ? quote->chunkGB : 0) + QStringLiteral(" GB of data transfer?");
}

QString confirmAction(qint64 chunks, const std::optional<TopupQuote> &quote)
{
    return QStringLiteral("Top Up for ") + money(quote ? static_cast<double>(chunks) * quote->chunkPrice : 0.0);
}

} // namespace DataTransferTexts

// m_sizeIndex points into this list, and sizeEntries lists it in the same order, so an entry's
// position is the index to set.
const QList<qint64> DataTransferSectionModel::sizes{1, 2, 5, 10};

DataTransferSectionModel::DataTransferSectionModel(EndpointDetailModel *model, QObject *parent)
    : QObject(parent), m_model(model)
{
    if (model)
        connect(model, &EndpointDetailModel::transferChanged, this, &DataTransferSectionModel::changed);
}

// Returns a reference, so the empty case needs an object that outlives the call; hence the static.
// It also covers a detail model that has been destroyed, since m_model then reads as null.
const std::optional<DataTransferStatus> &DataTransferSectionModel::status() const
{
    static const std::optional<DataTransferStatus> none;
    return m_model ? m_model->transfer() : none;
}

QString DataTransferSectionModel::usedText() const { return visible() ? DataTransferTexts::usedText(*status()) : QString(); }
double DataTransferSectionModel::progress() const { return visible() ? DataTransferTexts::progress(*status()) : 0.0; }
bool DataTransferSectionModel::exhausted() const { return visible() && status()->exhausted; }
QString DataTransferSectionModel::exhaustedText() const
{
    return visible() ? DataTransferTexts::exhaustedText(*status()) : QString();
}
QString DataTransferSectionModel::resetText() const
{
    return visible() ? QStringLiteral("resets ") + DataTransferTexts::resetDate(*status(), QLocale()) : QString();
}
// Implies visible(), so callers that check it may dereference both the status and its quote.
bool DataTransferSectionModel::hasQuote() const { return visible() && status()->topup.has_value(); }
bool DataTransferSectionModel::autoTopup() const { return visible() && status()->autoTopup; }

QStringList DataTransferSectionModel::sizeEntries() const
{
    QStringList entries;
    if (hasQuote())
        for (qint64 n : sizes)
            entries.append(DataTransferTexts::sizeEntry(n, *status()->topup));
    return entries;
}

QString DataTransferSectionModel::autoTopupCaption() const
{
    return hasQuote() ? DataTransferTexts::autoTopupCaption(*status()->topup) : QString();
}

void DataTransferSectionModel::setSizeIndex(int index)
{
    // Positions outside the list, such as -1 or 4 for the four sizes, leave the choice as it is.
    if (index < 0 || index >= sizes.size() || index == m_sizeIndex)
        return;
    m_sizeIndex = index;
    emit sizeIndexChanged();
}

void DataTransferSectionModel::setConfirmTopUp(bool shown)
{
    if (m_confirmTopUp == shown)
        return;
    m_confirmTopUp = shown;
    emit confirmTopUpChanged();
}

QString DataTransferSectionModel::confirmTitle() const
{
    return DataTransferTexts::confirmTitle(chunks(), visible() ? status()->topup : std::nullopt);
}

QString DataTransferSectionModel::confirmAction() const
{
    return DataTransferTexts::confirmAction(chunks(), visible() ? status()->topup : std::nullopt);
}

void DataTransferSectionModel::setWorking(bool working)
{
    if (m_isWorking == working)
        return;
    m_isWorking = working;
    emit isWorkingChanged();
}

QFuture<void> DataTransferSectionModel::topUp()
{
    setConfirmTopUp(false);
    if (!m_model)
        return QtFuture::makeReadyFuture();
    setWorking(true);
    // The chunk count is read now, so a later change of size does not affect this purchase. The
    // outcome is ignored because the detail model has already published the new status or set its
    // error message; either way the working flag goes down.
    return Async::then(this, m_model->topUp(chunks()), [this](bool) { setWorking(false); });
}

QFuture<void> DataTransferSectionModel::setAutoTopup(bool enabled)
{
    if (!m_model)
        return QtFuture::makeReadyFuture();
    // The switch moved under the pointer; drawing the status again puts it back where the
    // portal's value is until a new status arrives.
    emit changed();
    // On success the detail model reads the status again, which comes back here as changed; on
    // failure the old value stays shown.
    return m_model->setAutoTopup(enabled);
}
