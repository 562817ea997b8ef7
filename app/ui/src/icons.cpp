/*
 * Finds the theme icon for a symbol name through a fixed table and returns it as the theme
 * supplies it, without colouring it. installIconTheme sets the search folders and the theme that
 * these lookups depend on, so it belongs before the first of them.
 */
#include <rovuzo/ui/icons.h>

#include <QStandardPaths>

namespace rovuzo::ui {

const std::vector<std::pair<std::string_view, std::string_view>> &symbolTable()
{
	// Built at the first call and then shared by reference. The order of the rows matters only if
	// a name occurs twice, when the first would win.
	static const std::vector<std::pair<std::string_view, std::string_view>> table = {
		{"arrow.triangle.2.circlepath", "view-refresh-symbolic"},
		{"arrow.triangle.2.circlepath.circle.fill", "emblem-synchronizing-symbolic"},
		{"bell", "preferences-system-notifications-symbolic"},
		{"bell.slash.fill", "notifications-disabled-symbolic"},
		{"checkmark.circle.fill", "emblem-ok-symbolic"},
		{"clock.arrow.circlepath", "document-open-recent-symbolic"},
		{"ellipsis.circle", "view-more-horizontal-symbolic"},
		{"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
		{"mic.badge.questionmark.fill", "microphone-hardware-disabled-symbolic"},
		{"mic.fill", "audio-input-microphone-symbolic"},
		{"mic.slash.fill", "microphone-disabled-symbolic"},
		{"minus.circle", "list-remove-symbolic"},
		{"pause.circle.fill", "media-playback-pause-symbolic"},
		{"person.crop.circle", "avatar-default-symbolic"},
		{"phone", "call-start-symbolic"},
		{"phone.fill", "call-start-symbolic"},
		{"phone.down.fill", "call-stop-symbolic"},
		{"phone.arrow.up.right", "call-outgoing-symbolic"},
		{"phone.arrow.down.left", "call-incoming-symbolic"},
		{"phone.down.waves.left.and.right", "call-missed-symbolic"},
		{"questionmark.circle", "dialog-question-symbolic"},
		{"speaker.wave.2.fill", "audio-volume-high-symbolic"},
		{"timer", "preferences-system-time-symbolic"},
		{"waveform.and.mic", "audio-input-microphone-symbolic"},
		{"waveform.path.ecg", "network-cellular-signal-weak-symbolic"},
		{"wifi.slash", "network-wireless-offline-symbolic"},
		{"xmark.circle.fill", "window-close-symbolic"},
	};
	return table;
}

// The name is compared whole, and one that isn't in the table gives a null icon.
QIcon symbolIcon(std::string_view symbol)
{
	for (const auto &[name, themeName] : symbolTable())
		if (name == symbol)
			return QIcon::fromTheme(QString::fromUtf8(themeName.data(), qsizetype(themeName.size())));
	return {};
}

void installIconTheme()
{
	// Without a desktop's platform theme Qt searches only its resources.
	QStringList paths = QIcon::themeSearchPaths();
	// Folders that Qt already searches keep their place ahead of the ones added here, and none is
	// listed twice.
	for (const QString &dir : QStandardPaths::locateAll(
		     QStandardPaths::GenericDataLocation, QStringLiteral("icons"), QStandardPaths::LocateDirectory))
		if (!paths.contains(dir))
			paths.append(dir);
	QIcon::setThemeSearchPaths(paths);
	QIcon::setThemeName(QStringLiteral("Adwaita"));
	// The fallback is named as well, for icons that the current theme does not have.
	QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
}

} // namespace rovuzo::ui
