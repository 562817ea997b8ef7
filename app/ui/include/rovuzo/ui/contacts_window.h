// The contacts window: the contacts of the store in a sidebar (internal
// contacts first, then the vCard folder's), search, the contacts mode, the
// empty and access states with their next step, and the selected contact's
// header with the editor of an internal contact or the read-only details of a
// vCard contact. The rules of what it shows live in contacts_window_rules.h.
#pragma once

#include <rovuzo/app/app_state.h>
#include <rovuzo/app/contacts_store.h>
#include <rovuzo/app/contacts_window_rules.h>

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QScrollArea;

namespace rovuzo::ui {

// The desktop around the window: questions and the file manager. Tests put a
// recording one in its place.
class ContactsDesktop {
public:
	virtual ~ContactsDesktop() = default;
	// Save, Discard or Cancel for edits not yet saved.
	virtual UnsavedEditsAnswer askUnsavedEdits(QWidget *parent, const QString &name) = 0;
	// True to remove the contact.
	virtual bool confirmRemove(QWidget *parent, const QString &name) = 0;
	// Opens a folder in the file manager.
	virtual void openFolder(const QString &path) = 0;
};
std::shared_ptr<ContactsDesktop> makeSystemContactsDesktop();

class ContactsWindow final : public QWidget {
	Q_OBJECT
public:
	struct Services {
		std::shared_ptr<ContactsStore> store;
		std::shared_ptr<AppState> app;
		std::shared_ptr<ContactsDesktop> desktop;
	};
	explicit ContactsWindow(Services services, QWidget *parent = nullptr);
	~ContactsWindow() override;

	const std::optional<std::string> &selectedContactId() const { return selected_; }
	const std::optional<ContactDraft> &draft() const { return draft_; }
	bool hasUnsavedChanges() const { return unsaved_; }
	// Loads the editor state of a contact (none for a vCard contact).
	void loadDraft(const std::optional<std::string> &contactId);
	// Hands the draft to the store; a failed write keeps Save enabled.
	void saveDraft(const std::string &reason);
	// Selects a contact, asking first about unsaved edits; false when cancelled.
	bool select(const std::optional<std::string> &contactId, bool fromList = false);

protected:
	void showEvent(QShowEvent *event) override;
	bool eventFilter(QObject *watched, QEvent *event) override;

private:
	ContactsMode mode() const;
	bool presenceEnabled() const;
	// Asks about unsaved edits; false when the user cancelled.
	bool settleUnsavedEdits();
	void setMode(ContactsMode mode);
	void addInternal(const std::string &modeReason, const std::string &reason, bool switchMode);
	void removeSelected();
	void callSelected();
	void emptyAction(const ContactsEmptyButton &button);
	void storeChanged();
	void rebuildList();
	void updateRemoveButton();
	void rebuildDetail();
	void updateEditorControls();
	void markEdited();
	QWidget *buildHeader(const ContactRecord &c);
	QWidget *buildEditor();
	QWidget *buildReadOnly(const ContactRecord &c);
	QWidget *buildEmpty(const ContactsEmptyState &s);

	Services s_;
	QButtonGroup *modeButtons_ = nullptr;
	QLineEdit *search_ = nullptr;
	QPushButton *remove_ = nullptr;
	QListWidget *list_ = nullptr;
	QScrollArea *detail_ = nullptr;
	QPushButton *save_ = nullptr;
	QLabel *saveError_ = nullptr;
	std::optional<std::string> selected_;
	std::optional<ContactDraft> draft_;
	bool unsaved_ = false;
	bool rebuildingList_ = false;
	std::optional<std::string> saveErrorText_;
	Cancellable contactsWatch_, accessWatch_, presenceWatch_, settingsWatch_;
	ContactsMode shownMode_ = ContactsMode::all;
};

} // namespace rovuzo::ui
