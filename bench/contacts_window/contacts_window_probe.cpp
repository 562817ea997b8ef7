// Opens the Contacts window over a vCard folder of many cards, off screen,
// and prints what opening it and each search keystroke cost: wall time and
// the main thread's CPU time. Under callgrind each phase is dumped on its own
// (callgrind.out.PID.N), for instruction counts that the load does not move.
//
//   contacts_window_probe [cards=3000] [typed=mar]
#include "config/private_files_test_support.h"
#include "fake_app_services.h"

#include <rovuzo/platform/address_book.h>
#include <rovuzo/ui/contacts/contacts_window.h>
#include <rovuzo/ui/design/design_kit.h>

#include <QApplication>
#include <QLineEdit>

#include <valgrind/callgrind.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace rovuzo;
using namespace rovuzo::testing_support;
namespace fs = std::filesystem;

// Fills a folder with generated vCards, loads a contacts store from it and times three stages
// through Phase objects: the store's load, the window's opening and each change of the search
// text. The store's main and rebuild queues are manual ones that settle advances and drains; a
// stage that ended without settle or processEvents would leave its work uncounted. QuietDesktop
// answers the window's questions with fixed replies: unsaved edits are discarded, removal is
// refused and folders are not opened, so no dialog waits for a user.
class QuietDesktop final : public ui::ContactsDesktop {
public:
	UnsavedEditsAnswer askUnsavedEdits(QWidget *, const QString &) override { return UnsavedEditsAnswer::discard; }
	bool confirmRemove(QWidget *, const QString &) override { return false; }
	void openFolder(const QString &) override {}
};

// Counts only the calling thread's CPU time, so both ends of a Phase have to be read on the same
// thread, and work on other threads shows up in the wall time alone.
double threadSeconds()
{
	timespec t{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
	return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Phase {
	std::string name;
	std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
	double cpu = threadSeconds();
	Phase(std::string n) : name(std::move(n)) { CALLGRIND_ZERO_STATS; }
	// Milliseconds of wall and CPU time since the start.
	std::pair<double, double> end()
	{
		// The dump comes before the clocks are read and the result is computed, so that arithmetic
		// stays out of the phase's counts. Outside valgrind these macros do next to nothing.
		CALLGRIND_DUMP_STATS_AT(name.c_str());
		const double w =
			std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count();
		return {w, (threadSeconds() - cpu) * 1000};
	}
};

// Cards named from a few first names and surnames, every third with an
// organisation, each with a number and every other with a SIP address.
void writeCards(const fs::path &dir, int count)
{
	static const char *const first[] = {"Anna", "Marek", "Lucia", "Tomas", "Maria", "Pavel", "Ines", "Jonas",
		"Sofia", "Karel", "Elena", "Mario", "Petra", "Oskar", "Marta", "Lukas", "Nina", "Filip", "Eva", "Adam"};
	static const char *const last[] = {"Novak", "Svoboda", "Dvorak", "Cerny", "Prochazka", "Kucera", "Vesely",
		"Horak", "Nemec", "Marek", "Pospisil", "Hajek", "Jelinek", "Kral", "Ruzicka", "Benes", "Fiala",
		"Sedlacek", "Dolezal", "Zeman", "Kolar", "Navratil", "Cermak", "Urban", "Vanek", "Blazek", "Kriz",
		"Kovar", "Bartos", "Vlcek", "Polak", "Musil", "Kopecky", "Simek", "Konecny", "Maly", "Holub", "Stastny",
		"Cervenka", "Kadlec"};
	fs::create_directories(dir);
	// Card 45 is Pavel Dvorak 45: 45 % 20 = 5 and 45 / 20 = 2. It has an organisation, since 45
	// divides by 3, and no SIP address, being odd. Name pairs repeat after 20 x 40 = 800 cards,
	// and the number at the end keeps the full names apart. The two moduli have to match the array
	// lengths.
	for (int i = 0; i < count; ++i) {
		const std::string n = std::to_string(i);
		std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:card-" + n + "\r\nFN:" + first[i % 20] + " " +
				   last[(i / 20) % 40] + " " + n + "\r\n";
		if (i % 3 == 0)
			card += "ORG:Company " + std::to_string(i % 97) + "\r\n";
		card += "TEL:+420 601 " + std::to_string(100000 + i) + "\r\n";
		if (i % 2 == 0)
			card += "IMPP:sip:user" + n + "@pbx.example\r\n";
		card += "END:VCARD\r\n";
		std::ofstream(dir / ("card-" + n + ".vcf"), std::ios::binary) << card;
	}
}

} // namespace

int main(int argc, char **argv)
{
	const int cards = argc > 1 ? std::atoi(argv[1]) : 3000;
	const std::string typed = argc > 2 ? argv[2] : "mar";
	// Set before QApplication is built, as the platform plugin is chosen there.
	qputenv("QT_QPA_PLATFORM", "offscreen");
	QApplication qapp(argc, argv);
	ui::applyAppearance();
	ui::applyWindowIcon();

	TempDir dir;
	private_files::registerPrivateRoot(dir.path());
	writeCards(dir.path() / "contacts", cards);
	StateHarness h;
	h.start("[accounts]\norder=a\n[account.a]\ndomain=a.example\nusername=ann\n");
	auto rebuild = std::make_shared<ManualSerialQueue>(std::string(ContactsStore::rebuildQueueName), *h.clock);
	auto store = ContactsStore::create({.main = h.main,
		.addressBook = std::make_shared<VCardFolderAddressBook>(dir.path() / "contacts"),
		.contactsURL = [p = dir.path() / "Rovuzo" / "contacts.json"] { return p; },
		.log = [](std::string_view) {},
		.clock = h.clock,
		.rebuildQueue = rebuild});
	const auto settle = [&] {
		// Moves the main queue on by the rebuild delay, so that a delayed rebuild comes due before
		// the rebuild queue gets its turn.
		h.main->advance(ContactsStore::rebuildDelay);
		rebuild->advance(std::chrono::nanoseconds(0));
		// Work on one queue may post to the other, so both are drained until a pass finds neither
		// with work. The sum makes both calls run in each pass; a short-circuiting || could skip
		// the second.
		while (rebuild->drain() + h.main->drain() > 0) {
		}
		QCoreApplication::processEvents();
	};

	Phase load("store-load");
	store->reload("probe");
	settle();
	const auto [loadWall, loadCpu] = load.end();
	std::printf("cards in the store: %zu\n", store->contacts.get().size());
	std::printf("store load (reading the folder): %.1f ms wall, %.1f ms CPU\n", loadWall, loadCpu);

	Phase open("open");
	auto window = std::make_unique<ui::ContactsWindow>(ui::ContactsWindow::Services{
		.store = store, .app = h.state, .desktop = std::make_shared<QuietDesktop>()});
	window->resize(980, 640);
	window->show();
	settle(); // the reload of the window's opening, then the first paint
	QCoreApplication::processEvents();
	const auto [openWall, openCpu] = open.end();
	std::printf(
		"open (window, its reload of the folder, first paint): %.1f ms wall, %.1f ms CPU\n", openWall, openCpu);

	auto *search = window->findChild<QLineEdit *>(QStringLiteral("contactsSearch"));
	std::vector<std::string> texts;
	for (std::size_t i = 1; i <= typed.size(); ++i)
		texts.push_back(typed.substr(0, i));
	// For "mar" the texts are m, ma, mar, then ma, m and the empty text: six steps, each replacing
	// the whole field at once.
	for (std::size_t i = typed.size(); i-- > 0;)
		texts.push_back(typed.substr(0, i));
	double most = 0, sum = 0, cpuSum = 0;
	for (const auto &t : texts) {
		Phase key("key");
		search->setText(QString::fromStdString(t));
		QCoreApplication::processEvents(); // the list painted again
		const auto [w, c] = key.end();
		most = std::max(most, w);
		sum += w;
		cpuSum += c;
	}
	std::printf("search keystrokes (%zu, typing \"%s\" and deleting it): mean %.1f ms wall (max %.1f), mean "
		    "%.1f ms CPU\n",
		texts.size(), typed.c_str(), sum / double(texts.size()), most, cpuSum / double(texts.size()));
	window.reset();
	return 0;
}
