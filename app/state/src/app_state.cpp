/*
 * Builds the application state around the services handed to it and moves audio profiles between
 * that state and an INI file. The methods that touch profiles or profile switching first assert
 * that they run on the main thread; logging makes no such check.
 */
#include <rovuzo/app/app_state.h>

#include <stdexcept>

namespace rovuzo {

std::shared_ptr<AppState> AppState::create(Dependencies deps)
{
	return std::shared_ptr<AppState>(new AppState(std::move(deps)));
}

// linePasswords_ is built from deps_, so deps_ must stay declared before it in the class:
// declaration order decides, not this list.
AppState::AppState(Dependencies deps) : deps_(std::move(deps)), linePasswords_(deps_.passwordStore)
{
	if (!deps_.main || !deps_.passwordStore || !deps_.configuration || !deps_.log || !deps_.sounds ||
		!deps_.audioHardware)
		throw std::invalid_argument("AppState needs every dependency");
}

void AppState::assertMain() const
{
	if (!deps_.main->isCurrent())
		throw std::logic_error("AppState used off the main thread");
}

void AppState::log(std::string_view line) const
{
	deps_.log->append(line);
}

void AppState::setAutoProfileSwitchingEnabled(bool enabled)
{
	assertMain();
	autoProfileSwitchingEnabled_.set(enabled);
	// Switching on drops the pinned profile; switching off leaves it alone.
	if (enabled)
		userPinnedProfileId_.reset();
}

void AppState::loadAudioProfiles(const INIFile &ini)
{
	assertMain();
	LoadedAudioProfiles loaded = readAudioProfiles(ini, autoProfileSwitchingEnabled());
	audioProfiles.set(std::move(loaded.profiles));
	selectedProfileId.set(std::move(loaded.selectedProfileId));
	// Goes through the setter, so a file with switching enabled also clears the pin.
	setAutoProfileSwitchingEnabled(loaded.autoProfileSwitchingEnabled);
}

void AppState::writeAudioProfiles(INIFile &ini) const
{
	assertMain();
	rovuzo::writeAudioProfiles(ini, audioProfiles.get(), selectedProfileId.get(), autoProfileSwitchingEnabled(),
		captureDevices.get(), playbackDevices.get(), *deps_.audioHardware);
}

} // namespace rovuzo
