// The desktop's light or dark preference: the freedesktop appearance setting
// read through the settings portal, followed while the program runs.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>

#include <optional>

namespace rovuzo::ui {

class AppearancePreference final : public QObject {
	Q_OBJECT
public:
	// Asks the portal on `bus` without waiting and listens for its changes.
	explicit AppearancePreference(const QDBusConnection &bus, QObject *parent = nullptr);

	// The portal's "color-scheme" (0 no preference, 1 dark, 2 light); none
	// until the portal answered, or when there is none.
	std::optional<unsigned> colorScheme() const { return scheme_; }

signals:
	void colorSchemeChanged(unsigned scheme);

private slots:
	void settingChanged(const QDBusMessage &message);

private:
	void take(const QVariant &value);
	std::optional<unsigned> scheme_;
};

} // namespace rovuzo::ui
