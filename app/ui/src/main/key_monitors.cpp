/*
 * Watches key events across the whole application and turns call shortcuts and dial tone keys into
 * signals of KeyMonitorNotifier. A single Monitors object holds an installed and an enabled flag
 * for each of the two monitors. The install and remove functions set the first flag and call sync,
 * which adds or drops the event filter; the enable functions set the second, which the filter
 * reads at each key. A key is claimed when both flags of its monitor are set and the key rules
 * recognise it.
 */
#include <rovuzo/ui/main/key_monitors.h>

#include <rovuzo/app/calls/key_rules.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <exception>
#include <memory>
#include <typeinfo>

namespace rovuzo::ui {

namespace {

KeyModifiers modifiersOf(const QKeyEvent *e)
{
	const auto m = e->modifiers();
	return {m.testFlag(Qt::ShiftModifier), m.testFlag(Qt::ControlModifier), m.testFlag(Qt::AltModifier),
		m.testFlag(Qt::MetaModifier)};
}

// True while the focused widget is one that takes typed text, so that dtmfKeyFor can tell typing
// from dialling. With no focused widget the answer is false.
bool editingText()
{
	QWidget *w = QApplication::focusWidget();
	return w && (qobject_cast<QLineEdit *>(w) || qobject_cast<QTextEdit *>(w) ||
			    qobject_cast<QPlainTextEdit *>(w) || qobject_cast<QAbstractSpinBox *>(w));
}

// The letter is taken from the key code, because with Control held the event's text is a control
// character and not "d". Return and the keypad's Enter count as the same key.
std::optional<CallKey> callKeyOf(const QKeyEvent *e)
{
	const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
	std::u16string text;
	if (e->key() == Qt::Key_D)
		text = u"d";
	return callKeyFor(modifiersOf(e), enter, text);
}

std::optional<char> dtmfKeyOf(const QKeyEvent *e)
{
	// The text carries Shift (Shift+3 is "#"), never Control's codes here.
	const QString t = e->text();
	std::u16string text(reinterpret_cast<const char16_t *>(t.utf16()), size_t(t.size()));
	return dtmfKeyFor(modifiersOf(e), text, editingText());
}

// One event filter on the application serves both monitors.
class Monitors final : public QObject {
public:
	bool callInstalled = false;
	bool dtmfInstalled = false;
	int callEnabled = 0;
	int dtmfEnabled = 0;

	// Brings the filter in line with the flags and may be called repeatedly: filtering_ keeps it
	// from being installed twice. Removing one monitor leaves the filter in place while the other
	// is still installed.
	void sync()
	{
		if ((callInstalled || dtmfInstalled) && !filtering_) {
			qApp->installEventFilter(this);
			filtering_ = true;
		} else if (!callInstalled && !dtmfInstalled && filtering_) {
			qApp->removeEventFilter(this);
			filtering_ = false;
		}
	}

protected:
	bool eventFilter(QObject *, QEvent *event) override
	{
		const auto type = event->type();
		if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride)
			return false;
		auto *key = static_cast<QKeyEvent *>(event);
		// A press the monitors take stops at its first receiver; one they pass
		// on gets the same answer at every receiver it propagates to.
		if (callInstalled && callEnabled) {
			if (auto k = callKeyOf(key)) {
				if (type == QEvent::ShortcutOverride) {
					// Keeps the menu's equal shortcut from firing as well.
					event->accept();
					// Once the override is accepted, Qt delivers the same press again as an
					// ordinary KeyPress, and that second event emits the signal below.
					return true;
				}
				auto &n = KeyMonitorNotifier::instance();
				switch (*k) {
				case CallKey::answer:
					emit n.callShortcutAnswer();
					break;
				case CallKey::answerAndMerge:
					emit n.callShortcutAnswerAndMerge();
					break;
				case CallKey::decline:
					emit n.callShortcutDecline();
					break;
				}
				return true;
			}
		}
		if (dtmfInstalled && dtmfEnabled && type == QEvent::KeyPress) {
			if (auto d = dtmfKeyOf(key)) {
				emit KeyMonitorNotifier::instance().dtmfKeyDown(QString(QChar(*d)));
				return true;
			}
		}
		return false;
	}

private:
	bool filtering_ = false;
};

Monitors &monitors()
{
	static Monitors *m = new Monitors; // lives as long as the program
	return *m;
}

} // namespace

KeyMonitorNotifier &KeyMonitorNotifier::instance()
{
	static KeyMonitorNotifier *n = new KeyMonitorNotifier;
	return *n;
}

void sip_install_call_shortcut_monitor()
{
	monitors().callInstalled = true;
	monitors().sync();
}

void sip_remove_call_shortcut_monitor()
{
	monitors().callInstalled = false;
	monitors().sync();
}

// Disabling keeps the filter installed but lets the keys through to the widgets.
void sip_set_call_shortcut_monitor_enabled(int enabled)
{
	monitors().callEnabled = enabled ? 1 : 0;
}

void sip_install_dtmf_key_monitor()
{
	monitors().dtmfInstalled = true;
	monitors().sync();
}

void sip_remove_dtmf_key_monitor()
{
	monitors().dtmfInstalled = false;
	monitors().sync();
}

void sip_set_dtmf_key_monitor_enabled(int enabled)
{
	monitors().dtmfEnabled = enabled ? 1 : 0;
}

bool callShortcutMonitorInstalled()
{
	return monitors().callInstalled;
}
bool callShortcutMonitorEnabled()
{
	return monitors().callEnabled != 0;
}
bool dtmfKeyMonitorInstalled()
{
	return monitors().dtmfInstalled;
}
bool dtmfKeyMonitorEnabled()
{
	return monitors().dtmfEnabled != 0;
}

// Returns 1 when play ran through and 0 when it threw; no exception leaves this function. The
// error text is written on failure alone and may be null. It reads "type: message", or just the
// type's name when the message is empty.
int rovuzo_try_player_play(const std::function<void()> &play, std::string *error)
{
	try {
		play();
		return 1;
	} catch (const std::exception &e) {
		if (error) {
			std::string name = typeid(e).name();
			std::string what = e.what();
			*error = what.empty() ? name : name + ": " + what;
		}
	} catch (...) {
		if (error)
			*error = "unknown exception";
	}
	return 0;
}

} // namespace rovuzo::ui
