// The contacts window: the contacts of the store in a sidebar (internal
// contacts first, then the vCard folder's), search, the contacts mode, the
// empty and access states with their next step, and the selected contact's
// header with the editor of an internal contact or the read-only details of a
// vCard contact. The rules of what it shows live in contacts_window_rules.h.
#pragma once

#include <rovuzo/app/contacts/contacts_store.h>
#include <rovuzo/app/contacts/contacts_window_rules.h>
#include <rovuzo/app/model/app_state.h>

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QScrollArea;

namespace rovuzo::ui {

class StatusChip;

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

// The sidebar list's entries. Qt::DisplayRole is a header's or note's text
// or a contact's name; a contact's id is under IdRole.
class ContactListModel final : public QAbstractListModel {
	Q_OBJECT
public:
	enum Role { IdRole = Qt::UserRole + 1 };
	using QAbstractListModel::QAbstractListModel;
	void setEntries(std::vector<ContactListEntry> entries);
	const ContactListEntry *entry(int row) const;
	int rowOf(const std::string &contactId) const;
	int rowCount(const QModelIndex &parent = {}) const override;
	QVariant data(const QModelIndex &index, int role) const override;
	Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
	std::vector<ContactListEntry> entries_;
};

// Where a contact's row draws its parts inside the row's rectangle: the
// avatar and name on the first line with the badge at its end, the second
// line below. `context` gives the font and the style.
struct ContactRowParts {
	QRect avatar, name, badge, detail;
};
ContactRowParts contactRowParts(const QRect &row, const ContactRowLook &look, const QWidget *context);

// Paints the contact rows (headers and notes as plain items): no widget per
// row, so a list of thousands is built and filtered at once.
class ContactRowDelegate final : public QStyledItemDelegate {
	Q_OBJECT
public:
	using QStyledItemDelegate::QStyledItemDelegate;
	void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
	QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
	// A row's size depends on its badge and the font of its second line
	// only: measured once per kind of row and font, not per row.
	mutable QFont hintFont_;
	mutable std::map<QString, QSize> hints_;
};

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
	// Asks about unsaved edits first; Cancel keeps the window open.
	void closeEvent(QCloseEvent *event) override;
	bool eventFilter(QObject *watched, QEvent *event) override;

private:
	ContactsMode mode() const;
	bool presenceEnabled() const;
	// Asks about unsaved edits; false when the user cancelled.
	bool settleUnsavedEdits();
	void setMode(ContactsMode mode);
	// The mode set elsewhere (Settings): asks about unsaved edits first;
	// Cancel sets the mode the window shows back.
	void followModeSetElsewhere();
	void showMode(ContactsMode mode);
	void addInternal(const std::string &modeReason, const std::string &reason, bool switchMode);
	void removeSelected();
	void callSelected();
	void emptyAction(const ContactsEmptyButton &button);
	void storeChanged();
	void rebuildList();
	void updateRemoveButton();
	void rebuildDetail();
	// Builds the detail pane again only when what it shows changed.
	void refreshDetail();
	// Shows the selected contact's presence state in the chip and the
	// "Current:" line, in place.
	void showPresence();
	ContactDetailBasis detailBasis() const;
	// The selected contact as stored, if any.
	std::optional<ContactRecord> selectedContact() const;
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
	QListView *list_ = nullptr;
	ContactListModel *model_ = nullptr;
	QScrollArea *detail_ = nullptr;
	QPushButton *save_ = nullptr;
	QLabel *saveError_ = nullptr;
	QLabel *fileProblem_ = nullptr;
	StatusChip *presenceChip_ = nullptr;
	QLabel *presenceCurrent_ = nullptr;
	std::optional<ContactDetailBasis> shownBasis_;
	std::optional<std::string> selected_;
	std::optional<ContactDraft> draft_;
	bool unsaved_ = false;
	bool rebuildingList_ = false;
	std::optional<std::string> saveErrorText_;
	Cancellable contactsWatch_, accessWatch_, presenceWatch_, settingsWatch_, fileProblemWatch_;
	ContactsMode shownMode_ = ContactsMode::all;
};

} // namespace rovuzo::ui
