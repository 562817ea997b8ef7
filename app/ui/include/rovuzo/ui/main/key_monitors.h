// Application-wide call keys and DTMF keys. Installed monitors see every key
// press of the program before the focused widget and its shortcuts; while
// armed they take the presses that are theirs and tell the notifier. Main
// thread only. Installing twice keeps one monitor; the armed flags survive
// removal.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <string>

class QKeyEvent;

namespace rovuzo::ui {

// What the monitors post.
class KeyMonitorNotifier final : public QObject {
	Q_OBJECT
public:
	static KeyMonitorNotifier &instance();

signals:
	void callShortcutAnswer();
	void callShortcutAnswerAndMerge();
	void callShortcutDecline();
	// "0"–"9", "*" or "#".
	void dtmfKeyDown(const QString &key);
};

void sip_install_call_shortcut_monitor();
void sip_remove_call_shortcut_monitor();
void sip_set_call_shortcut_monitor_enabled(int enabled);
void sip_install_dtmf_key_monitor();
void sip_remove_dtmf_key_monitor();
void sip_set_dtmf_key_monitor_enabled(int enabled);

// For tests and the window: the monitors' current state.
bool callShortcutMonitorInstalled();
bool callShortcutMonitorEnabled();
bool dtmfKeyMonitorInstalled();
bool dtmfKeyMonitorEnabled();

// Starts a sound player: 1 when `play` returned, 0 when it threw, with
// "<type>: <what>" (or the type alone when there is no message) in `error`
// when given. Nothing is logged here.
int rovuzo_try_player_play(const std::function<void()> &play, std::string *error);

} // namespace rovuzo::ui
