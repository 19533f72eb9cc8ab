#pragma once

#include <QString>

// Values fixed when the application is built (CMake cache variables, see
// Sources/CMakeLists.txt).
namespace BuildSettings {

// The application's identifier: the keychain service and the prefix of queue names.
inline QString bundleIdentifier() { return QStringLiteral(VELMOR_BUNDLE_IDENTIFIER); }

// The "VelmorDefaultPortalURL" entry of the application's properties; may be empty.
inline QString defaultPortalURLProperty() { return QStringLiteral(VELMOR_DEFAULT_PORTAL_URL); }

// The service's own portal, used when the property above is empty.
inline QString builtInPortalURL() { return QStringLiteral("https://app.velmor.dev"); }

// The service's tunnel base domain; what the built-in portal's host yields without "app.".
inline QString builtInTunnelBaseDomain() { return QStringLiteral("velmor.dev"); }

} // namespace BuildSettings
