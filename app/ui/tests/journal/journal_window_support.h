// For tests of the journal window: a desktop that copies, saves, reveals
// and asks nothing, and a journal store of its own over a journal file (the
// program's, in end-to-end tests) with the window's services over it.
#pragma once

#include <rovuzo/app/journal/call_journal_store.h>
#include <rovuzo/ui/journal/journal_window.h>
#include <rovuzo/ui/shell/qt_main_queue.h>

#include <filesystem>
#include <memory>

namespace rovuzo::ui::test {

class QuietJournalDesktop final : public JournalDesktop {
public:
	void copyText(const QString &) override {}
	std::optional<QString> chooseSaveFile(QWidget *, const QString &) override { return std::nullopt; }
	void reveal(const QString &, QObject *, std::function<void(bool)>) override {}
	bool confirm(QWidget *, const QString &, const QString &, const QString &) override { return false; }
	void showError(QWidget *, const QString &) override {}
};

// A journal store over `file`, read once at construction; the window it
// serves has no application state.
struct JournalOfFile {
	explicit JournalOfFile(std::filesystem::path f) : file(std::move(f))
	{
		store = CallJournalStore::create({.main = main,
			.journal = std::make_shared<CallJournal>([p = file] { return p; }, [](std::string_view) {}),
			.journalURL = [p = file] { return p; },
			.defaults = defaults});
		store->reload(true);
	}
	JournalWindow::Services windowServices() const
	{
		return {.store = store,
			.app = nullptr,
			.defaults = defaults,
			.desktop = std::make_shared<QuietJournalDesktop>(),
			.journalPath = [p = file] { return QString::fromStdString(p.string()); },
			.openMainWindow = [] {},
			.log = [](std::string_view) {}};
	}

	std::filesystem::path file;
	std::shared_ptr<QtMainQueue> main = std::make_shared<QtMainQueue>();
	std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
	std::shared_ptr<CallJournalStore> store;
};

} // namespace rovuzo::ui::test
