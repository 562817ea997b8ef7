/*
 * Keeps each setting as JSON text under its key in a per-user INI file; a missing key and text
 * that does not parse both read back as nullopt, so a caller can't tell them apart.
 */
#include <rovuzo/ui/settings/settings_defaults.h>

#include <QSettings>

namespace rovuzo::ui {

namespace {

class SettingsUserDefaults final : public UserDefaults {
public:
	SettingsUserDefaults()
	    : settings_(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Rovuzo"), QStringLiteral("Rovuzo"))
	{
	}
	std::optional<Json> value(const std::string &key) const override
	{
		const QVariant v = settings_.value(QString::fromStdString(key));
		if (!v.isValid())
			return std::nullopt;
		try {
			return json::parse(v.toString().toStdString());
		} catch (const std::exception &) {
			return std::nullopt;
		}
	}
	void setValue(const std::string &key, const Json &value) override
	{
		settings_.setValue(QString::fromStdString(key), QString::fromStdString(json::dump(value)));
		// Writes the file at once instead of leaving it to Qt's event loop.
		settings_.sync();
	}

private:
	mutable QSettings settings_;
};

} // namespace

std::shared_ptr<UserDefaults> makeSettingsUserDefaults()
{
	return std::make_shared<SettingsUserDefaults>();
}

} // namespace rovuzo::ui
