// The "Audio Profiles" settings pane: automatic profile switching, the audio
// engine's backend and latency with "Apply (Restart SIP)", and one expandable
// card per audio profile (its devices and alert outputs, processing, gain,
// sound tests, priority and removal), "Add Profile" and "Save".
//
// Every control of a card finds its profile by the profile's id when it acts,
// so a list that was reordered or shortened since the card was drawn never
// has another profile edited; a card whose profile is gone does nothing.
#pragma once

#include <rovuzo/app/audio/audio_profile_editor.h>
#include <rovuzo/app/audio/audio_profiles_pane_rules.h>
#include <rovuzo/app/model/app_state.h>

#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QPushButton;
class QVBoxLayout;

namespace rovuzo::ui {

// The profile editing and the profile apply the pane uses; the program sets
// them once. Without an editor the pane makes one over the sound server that
// knows no devices in force and applies no gain; without an apply it asks the
// state to apply the profile.
struct AudioProfilesPaneServices {
	std::shared_ptr<AudioProfileEditor> editor;
	std::function<void(const ProfileApplyRequest &)> applyProfile;
};
AudioProfilesPaneServices &audioProfilesPaneServices();

class AudioProfileCard;

class AudioProfilesSettingsPane final : public QWidget {
	Q_OBJECT
public:
	AudioProfilesSettingsPane(
		std::shared_ptr<AppState> app, AudioProfilesPaneServices services, QWidget *parent = nullptr);
	~AudioProfilesSettingsPane() override;

	// The ids of the expanded cards.
	const std::set<std::string> &expandedProfileIDs() const { return expanded_; }

private:
	friend class AudioProfileCard;
	void refresh();
	void refreshEngine();
	void refreshCards();
	void setExpanded(const std::string &id, bool expanded);
	// Edits the profile with `id` in place; nothing when it is gone.
	void editProfile(const std::string &id, const std::function<void(AudioProfile &)> &change);
	void apply(const ProfileApplyRequest &request);
	void save();

	std::shared_ptr<AppState> app_;
	AudioProfilesPaneServices s_;
	std::set<std::string> expanded_;
	QCheckBox *autoSwitching_;
	QComboBox *driver_;
	QComboBox *latency_;
	QWidget *overrideNote_;
	QPushButton *applyEngine_;
	QVBoxLayout *cards_;
	std::map<std::string, AudioProfileCard *> cardById_;
	std::function<void()> refreshLater_;
	std::vector<Cancellable> subscriptions_;
};

} // namespace rovuzo::ui
