#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <optional>

// Splits one pipe's bytes into lines at LF. A CR before the LF stays in the line; bytes
// that are not UTF-8 become U+FFFD. Owned by one reader, so it needs no lock.
class LineBuffer {
public:
    // The lines this chunk completes, in order; a partial last line waits for the next chunk.
    QStringList append(QByteArrayView chunk);
    // The unterminated rest as one line (the output has ended), or nothing when empty.
    std::optional<QString> flush();

private:
    QByteArray m_data;
};
