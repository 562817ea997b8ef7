// The call journal window: the calls of the journal store in a list (a model
// over the store's summaries, drawn by a delegate, so long journals cost no
// widget per row), search and the missed-calls filter, the selected call's
// detail pane with its timeline, and the actions on one call or the whole
// journal.
#pragma once

#include <rovuzo/app/journal/call_journal_store.h>
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/app/model/user_defaults.h>

#include <QAbstractListModel>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace rovuzo::ui {

// The desktop around the window: clipboard, save dialog, file viewer and
// questions. Tests put a recording one in its place.
class JournalDesktop {
public:
	virtual ~JournalDesktop() = default;
	virtual void copyText(const QString &text) = 0;
	// The file chosen to save under `suggestedName`; none when cancelled.
	virtual std::optional<QString> chooseSaveFile(QWidget *parent, const QString &suggestedName) = 0;
	// Shows the file selected in the file manager without waiting for it;
	// `done(false)` later on the Qt thread (while `context` lives) when no
	// file manager answered.
	virtual void reveal(const QString &path, QObject *context, std::function<void(bool)> done) = 0;
	// Asks before a destructive action; true to go on.
	virtual bool confirm(QWidget *parent, const QString &title, const QString &text, const QString &action) = 0;
	virtual void showError(QWidget *parent, const QString &text) = 0;
};

// The clipboard, Qt's save dialog, the file manager over D-Bus
// (org.freedesktop.FileManager1, else the folder opened) and message boxes.
std::shared_ptr<JournalDesktop> makeSystemJournalDesktop();

// Where the save dialog of an export starts: the user's Documents folder, or
// the home folder when there is none.
QString exportFolder();
// Writes `text` as UTF-8, replacing the file atomically, readable only by the
// user (0600); false on failure (an existing link is refused, not followed).
bool writeTextFileAtomically(const QString &path, const std::string &text);

// The store's calls, newest first. Qt::DisplayRole is the title; the call
// itself is reached through call().
class JournalCallModel final : public QAbstractListModel {
	Q_OBJECT
public:
	enum Role { CallIdRole = Qt::UserRole + 1 };
	explicit JournalCallModel(std::shared_ptr<CallJournalStore> store, QObject *parent = nullptr);

	int rowCount(const QModelIndex &parent = {}) const override;
	QVariant data(const QModelIndex &index, int role) const override;
	const CallJournalCall *call(int row) const;
	int rowOf(const std::string &id) const;

private:
	void apply(const CallListChange &change);

	std::shared_ptr<CallJournalStore> store_;
	int rows_ = 0;
	Cancellable watch_;
};

// The search text and the missed-calls filter over the model.
class JournalFilterModel final : public QSortFilterProxyModel {
	Q_OBJECT
public:
	explicit JournalFilterModel(QObject *parent = nullptr) : QSortFilterProxyModel(parent) {}
	void setQuery(const QString &search);
	void setMissedOnly(bool missedOnly);

protected:
	bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
	std::string query_;
	bool missedOnly_ = false;
};

// One call's card in the list.
class JournalRowDelegate final : public QStyledItemDelegate {
	Q_OBJECT
public:
	JournalRowDelegate(std::shared_ptr<CallJournalStore> store, QObject *parent = nullptr);
	void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
	QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
	std::shared_ptr<CallJournalStore> store_;
};

class JournalWindow final : public QWidget {
	Q_OBJECT
public:
	struct Services {
		std::shared_ptr<CallJournalStore> store;
		std::shared_ptr<AppState> app; // none: no call back
		std::shared_ptr<UserDefaults> defaults;
		std::shared_ptr<JournalDesktop> desktop;
		// Where the journal file is.
		std::function<QString()> journalPath;
		// Brings up the main window.
		std::function<void()> openMainWindow;
		std::function<void(std::string_view)> log;
	};
	explicit JournalWindow(Services services, QWidget *parent = nullptr);
	~JournalWindow() override;

	// Whole-journal actions (the "Actions" menu).
	void copyJournal(bool jsonl);
	void exportJournal(bool jsonl);
	void revealJournalFile();
	void reveal(const QString &path);
	void clearJournal();
	// One call's actions.
	void callBack(const std::string &callId);
	void copyCall(const std::string &callId, bool jsonl);
	void exportCall(const std::string &callId, bool jsonl);
	void copyCapture(const std::string &callId, bool jsonl);
	void exportCapture(const std::string &callId, bool jsonl);
	void revealCapture(const std::string &callId);
	void deleteCall(const std::string &callId);
	void copyURI(const std::string &callId);

	// The context menu of a list row (built fresh for the call).
	QMenu *rowMenu(const std::string &callId, QWidget *parent);
	QListView *list() const { return list_; }
	JournalFilterModel *filterModel() const { return filter_; }

protected:
	// Shown, the window opens its call in the store; closed, it releases it.
	void showEvent(QShowEvent *) override;
	void closeEvent(QCloseEvent *) override;

private:
	void buildSidebar(QWidget *sidebar);
	void rebuildDetail();
	void selectionFromStore(const std::optional<std::string> &id);
	void setFilterMode(const std::string &mode);
	void saveExport(const std::string &text, const QString &suggestedName);
	void updateMissedSegment();
	void updateWriteNotice();
	QWidget *buildHeaderCard(const CallJournalCall &call);
	QWidget *buildCaptureCard(const CallJournalCall &call);
	QWidget *buildQualityCard(const CallStatsSummary &summary);
	QWidget *buildTimelineCard(const CallJournalCall &call);

	Services s_;
	JournalCallModel *model_ = nullptr;
	JournalFilterModel *filter_ = nullptr;
	QListView *list_ = nullptr;
	QLineEdit *search_ = nullptr;
	QPushButton *allSegment_ = nullptr;
	QPushButton *missedSegment_ = nullptr;
	QLabel *writeNotice_ = nullptr;
	QScrollArea *detailScroll_ = nullptr;
	QLabel *readProblem_ = nullptr;
	std::optional<std::string> shownCallId_;
	bool syncingSelection_ = false;
	Cancellable selectionWatch_;
	Cancellable countWatch_;
	Cancellable listWatch_;
	Cancellable openedWatch_;
	Cancellable readProblemWatch_;
	Cancellable writeWatch_;
};

} // namespace rovuzo::ui
