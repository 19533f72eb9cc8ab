#include "Services/LineBuffer.h"

QStringList LineBuffer::append(QByteArrayView chunk)
{
    QStringList lines;
    qsizetype lf = chunk.indexOf('\n');
    if (lf < 0) {
        m_data.append(chunk);
        return lines;
    }
    // The first line may have begun in an earlier chunk; the rest lie in this one and
    // are decoded in place.
    if (m_data.isEmpty()) {
        lines.append(QString::fromUtf8(chunk.first(lf)));
    } else {
        m_data.append(chunk.first(lf));
        lines.append(QString::fromUtf8(m_data));
        m_data.clear();
    }
    qsizetype start = lf + 1;
    while ((lf = chunk.indexOf('\n', start)) >= 0) {
        lines.append(QString::fromUtf8(chunk.sliced(start, lf - start)));
        start = lf + 1;
    }
    m_data.append(chunk.sliced(start));
    return lines;
}

std::optional<QString> LineBuffer::flush()
{
    if (m_data.isEmpty())
        return std::nullopt;
    QString rest = QString::fromUtf8(m_data);
    m_data.clear();
    return rest;
}
