#pragma once

#include <QString>

// Display labels of the portal's feature keys; an unknown key is shown as it is.
namespace FeatureNames {
QString label(const QString &feature);
}
