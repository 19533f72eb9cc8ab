#pragma once

#include "Models/DataTransferStatus.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <QStringList>

#include <optional>

class EndpointDetailModel;

// The texts of the data-transfer section, from one status. Sums and products of counts
// are computed without overflow: a product that leaves the 64-bit range is still shown
// exactly, and a sum that does only changes where the bar stands.
namespace DataTransferTexts {

// "1.20 GB used of 10.00 GB monthly allowance + 5.00 GB top-up credit."
QString usedText(const DataTransferStatus &status);
// Used over allowance plus credit, from 0 to 1; 0 when there is less than one byte.
double progress(const DataTransferStatus &status);
QString exhaustedText(const DataTransferStatus &status);
// "Jan 5" in the given locale.
QString resetDate(const DataTransferStatus &status, const QLocale &locale);
// n × chunk size as a decimal integer, exact whatever the values.
QString gigabytes(qint64 chunks, qint64 chunkGB);
// "$%.2f" of n × chunk price.
QString money(double amount);
// "20 GB — $10.00"
QString sizeEntry(qint64 chunks, const TopupQuote &quote);
QString autoTopupCaption(const TopupQuote &quote);
QString confirmTitle(qint64 chunks, const std::optional<TopupQuote> &quote);
QString confirmAction(qint64 chunks, const std::optional<TopupQuote> &quote);

} // namespace DataTransferTexts

// The section's own state (the chosen top-up size, the confirmation, a running top-up)
// and what it draws from the model's current status. It lives while the form shows the
// section; a new status keeps the chosen size.
class DataTransferSectionModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by its detail screen")
    Q_PROPERTY(bool visible READ visible NOTIFY changed)
    Q_PROPERTY(QString usedText READ usedText NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(bool exhausted READ exhausted NOTIFY changed)
    Q_PROPERTY(QString exhaustedText READ exhaustedText NOTIFY changed)
    Q_PROPERTY(QString resetText READ resetText NOTIFY changed)
    Q_PROPERTY(bool hasQuote READ hasQuote NOTIFY changed)
    Q_PROPERTY(QStringList sizeEntries READ sizeEntries NOTIFY changed)
    Q_PROPERTY(int sizeIndex READ sizeIndex WRITE setSizeIndex NOTIFY sizeIndexChanged)
    Q_PROPERTY(bool autoTopup READ autoTopup NOTIFY changed)
    Q_PROPERTY(QString autoTopupCaption READ autoTopupCaption NOTIFY changed)
    Q_PROPERTY(bool confirmTopUp READ confirmTopUp WRITE setConfirmTopUp NOTIFY confirmTopUpChanged)
    Q_PROPERTY(QString confirmTitle READ confirmTitle NOTIFY sizeIndexChanged)
    Q_PROPERTY(QString confirmAction READ confirmAction NOTIFY sizeIndexChanged)
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY isWorkingChanged)

public:
    static const QList<qint64> sizes; // 1, 2, 5, 10 chunks

    explicit DataTransferSectionModel(EndpointDetailModel *model, QObject *parent = nullptr);

    bool visible() const { return status().has_value(); }
    QString usedText() const;
    double progress() const;
    bool exhausted() const;
    QString exhaustedText() const;
    QString resetText() const;
    bool hasQuote() const;
    QStringList sizeEntries() const;
    int sizeIndex() const { return m_sizeIndex; }
    void setSizeIndex(int index);
    qint64 chunks() const { return sizes.value(m_sizeIndex, 1); }
    bool autoTopup() const;
    QString autoTopupCaption() const;
    bool confirmTopUp() const { return m_confirmTopUp; }
    void setConfirmTopUp(bool shown);
    QString confirmTitle() const;
    QString confirmAction() const;
    bool isWorking() const { return m_isWorking; }

    // "Top Up…"
    Q_INVOKABLE void askTopUp() { setConfirmTopUp(true); }
    // The confirmation's action: buys the chosen number of chunks.
    Q_INVOKABLE QFuture<void> topUp();
    // The switch: the account-wide setting; the switch keeps showing the status's value
    // until the model publishes a new one.
    Q_INVOKABLE QFuture<void> setAutoTopup(bool enabled);

signals:
    void changed();
    void sizeIndexChanged();
    void confirmTopUpChanged();
    void isWorkingChanged();

private:
    const std::optional<DataTransferStatus> &status() const;
    void setWorking(bool working);

    QPointer<EndpointDetailModel> m_model;
    int m_sizeIndex = 0;
    bool m_confirmTopUp = false;
    bool m_isWorking = false;
};
